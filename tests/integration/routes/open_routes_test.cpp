// Opening the desktop's sound settings and web addresses: which program the
// running program starts, with exactly which arguments, and what it answers.
#include "routes_fixture.h"

#include "support/procs.h"

#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {
// A folder that is the program's whole PATH, with stand-ins for the desktop
// tools that write each call's arguments, one "[arg]" a line, to NAME.calls.
class TFakeDesktop {
  public:
    // Each tool becomes a shell script that appends one bracketed line per argument and then,
    // through echo, an empty line that closes the call. chmod 0755 makes it runnable, so the
    // program can find it through PATH.
    explicit TFakeDesktop(const std::vector<std::string>& Tools) {
        fs::create_directory(Bin());
        for (const std::string& T : Tools) {
            WriteFileText(Bin() + T,
                          "#!/bin/sh\n{ for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; echo; } >> '" +
                              Dir.File(T + ".calls") + "'\n");
            chmod((Bin() + T).c_str(), 0755);
        }
    }
    // The PATH entry holds nothing but the fake bin folder, so a tool left out of the list cannot
    // be found; TFakeDesktop({}) models a desktop with none of them.
    std::vector<std::string> Env() const { return {"PATH=" + Bin()}; }
    // Every call so far, each as its argument lines.
    std::vector<std::string> Calls(const std::string& Tool) const {
        std::vector<std::string> Out;
        const std::string Text = ReadFileText(Dir.File(Tool + ".calls"));
        size_t P = 0;
        // Splits the text at each empty line. For "[--tab=4]\n\n[--tab=4]\n\n", the first find
        // gives E = 9, the piece is substr(0, 10) = "[--tab=4]\n", and P becomes 11 for the second
        // identical piece. A call whose closing empty line is not yet written is not counted, and
        // an empty text gives no calls.
        for (size_t E; (E = Text.find("\n\n", P)) != std::string::npos; P = E + 2)
            Out.push_back(Text.substr(P, E + 1 - P));
        return Out;
    }
    // The reply can arrive before a script has written its lines, so the count is polled for up to
    // 5000 ms instead of read once.
    bool WaitCalls(const std::string& Tool, size_t N) const {
        return WaitUntil([&] { return Calls(Tool).size() >= N; }, 5000);
    }

  private:
    std::string Bin() const { return Dir.Path() + "bin/"; }
    TTempDir Dir;
};
} // namespace

// With all three tools on PATH, both routes must run pavucontrol with --tab=4 and leave the other
// two unused.
TEST_F(RoutesTest, SoundSettingsOpenTheInputDevicesOfTheMixer) {
    TFakeDesktop Desk({"pavucontrol", "gnome-control-center", "xdg-open"});
    StartProgram(Desk.Env());
    // These routes answer with CPlain, without a charset, unlike open-url, which answers with
    // CUtf8.
    for (const std::string Path : {"/api/open-sound", "/api/open-privacy"}) {
        const THttpReply R = Post(Path);
        ExpectJson(R, 200, CPlain, Path);
        EXPECT_EQ(R.Body, R"({"ok":true})");
    }
    // Two calls, one per route, before comparing, so the check does not race the second script.
    ASSERT_TRUE(Desk.WaitCalls("pavucontrol", 2));
    EXPECT_EQ(Desk.Calls("pavucontrol"), (std::vector<std::string>{"[--tab=4]\n", "[--tab=4]\n"}));
    EXPECT_TRUE(Desk.Calls("gnome-control-center").empty());
    EXPECT_TRUE(Desk.Calls("xdg-open").empty());
    // Nothing started is left for the program to reap.
    EXPECT_EQ(ZombieChildren(Prog->Pid()), std::vector<pid_t>{});
}

// With only gnome-control-center present, it gets "sound". With no tools at all, both routes still
// answer ok.
TEST_F(RoutesTest, SoundSettingsFallBackToTheDesktopSettingsOrDoNothing) {
    {
        TFakeDesktop Desk({"gnome-control-center"});
        StartProgram(Desk.Env());
        EXPECT_EQ(Post("/api/open-sound").Body, R"({"ok":true})");
        ASSERT_TRUE(Desk.WaitCalls("gnome-control-center", 1));
        EXPECT_EQ(Desk.Calls("gnome-control-center"), std::vector<std::string>{"[sound]\n"});
        // Stops the program inside the scope, while Desk's folder, its PATH, still exists, and
        // before the next StartProgram reuses the same port.
        StopProgram();
    }
    TFakeDesktop None({});
    StartProgram(None.Env());
    for (const std::string Path : {"/api/open-sound", "/api/open-privacy"})
        EXPECT_EQ(Post(Path).Body, R"({"ok":true})") << Path;
}

// Anything but an http or https address is refused with a fixed body, and an accepted address
// reaches xdg-open as one argument.
TEST_F(RoutesTest, OnlyWebAddressesAreOpened) {
    TFakeDesktop Desk({"xdg-open"});
    StartProgram(Desk.Env());
    const std::string Refused = R"({"ok":false,"error":"url invalida","errorCode":"url.invalid"})";
    struct TCase {
        std::string Body, Answer;
    } Refusals[] = {
        {"", Refused}, // no address and no host in the profile
        {R"({"url":""})", Refused},
        {R"({"url":"ftp://example.test/"})", Refused},
        {R"({"url":"file:///etc/passwd"})", Refused},
        {R"j({"url":"javascript:alert(1)"})j", Refused},
        {R"({"url":"--help"})", Refused},
        {R"({"url":"-http://example.test/"})", Refused},
        {R"({"url":"http:/example.test/"})", Refused},
        {R"({"url":"/etc/passwd"})", Refused},
    };
    // A refusal is still status 200; only the body tells it apart.
    for (const auto& C : Refusals) {
        const THttpReply R = Post("/api/open-url", C.Body);
        ExpectJson(R, 200, CUtf8, C.Body);
        EXPECT_EQ(R.Body, C.Answer) << C.Body;
    }

    // The surrounding spaces are trimmed, while the scheme's case and the quotes are kept, both in
    // the answer and in the argument xdg-open receives.
    const THttpReply Web = Post("/api/open-url", R"({"url":"  HTTPS://Example.test/a?b=1&c=\"2\"  "})");
    ExpectJson(Web, 200, CUtf8, "https");
    EXPECT_EQ(Web.Body, R"({"ok":true,"url":"HTTPS://Example.test/a?b=1&c=\"2\""})");
    ASSERT_TRUE(Desk.WaitCalls("xdg-open", 1));

    // Without an address: the station's server page.
    ASSERT_EQ(Post("/api/config", R"({"host":" radio.example ","port":8010})").Body, R"({"ok":true})");
    EXPECT_EQ(Post("/api/open-url").Body, R"({"ok":true,"url":"http://radio.example:8010/"})");
    ASSERT_TRUE(Desk.WaitCalls("xdg-open", 2));
    // Exactly two calls, so none of the nine refusals reached xdg-open.
    EXPECT_EQ(Desk.Calls("xdg-open"), (std::vector<std::string>{"[HTTPS://Example.test/a?b=1&c=\"2\"]\n",
                                                                "[http://radio.example:8010/]\n"}));
    EXPECT_EQ(ZombieChildren(Prog->Pid()), std::vector<pid_t>{});
}
