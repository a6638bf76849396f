// The real program with its window on a private desktop (Xvfb, a session bus,
// openbox and a StatusNotifier watcher where a test needs them): the embedded
// browser shows the UI, the fallback panel, hiding to the tray while the
// station stays on air, quitting, starting hidden, the tray menu, the start
// with the desktop session, and the native file dialog. Also the program
// without a window: no display, no desktop module.
#include "support/desktop.h"
#include "support/http.h"
#include "support/icecast.h"
#include "support/listener.h"
#include "support/procs.h"
#include "support/program.h"
#include "support/spawn.h"
#include "support/tempdir.h"

#include <csignal>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace {
const std::string CCaption = "Ruvia Davov 0.9.2 (Beta)";

// All processes below Root (children, grandchildren, ...).
std::vector<pid_t> Descendants(pid_t Root) {
    std::vector<pid_t> Out;
    std::set<pid_t> Tree{Root};
    bool Grew = true;
    while (Grew) {
        Grew = false;
        for (const auto& E : fs::directory_iterator("/proc")) {
            const std::string Name = E.path().filename();
            if (Name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t P = std::stoi(Name);
            if (!Tree.count(P) && Tree.count(ProcessParent(P))) {
                Tree.insert(P);
                Out.push_back(P);
                Grew = true;
            }
        }
    }
    return Out;
}

std::string ExeName(pid_t P) {
    return fs::path(ProcessExe(P)).filename();
}

// Words of the page's own visible text (outside scripts and styles), read
// from the UI folder the program serves.
std::vector<std::string> PageWords() {
    std::string Html = ReadFileText(std::string(RIDIZIDAZE_SOURCE_DIR) + "/ui/index.html");
    Html = std::regex_replace(Html, std::regex(R"(<(script|style|title)[^>]*>[\s\S]*?</\1>)"), " ");
    Html = std::regex_replace(Html, std::regex(R"(<[^>]*>)"), " ");
    std::vector<std::string> Words;
    std::istringstream In(Html);
    for (std::string W; In >> W;)
        if (W.size() >= 5 && std::all_of(W.begin(), W.end(), [](unsigned char C) { return std::isalpha(C); }))
            Words.push_back(W);
    return Words;
}

// Two different words of the page in Text; words that the window's caption
// or the fallback panel also show do not count.
bool ShowsThePage(const std::string& Text, const std::vector<std::string>& Words) {
    static const std::set<std::string> NotThePage{"Ruvia", "Davov", "Abrir", "navegador", "Sair"};
    std::set<std::string> Seen;
    for (const auto& W : Words)
        if (!NotThePage.count(W) && Text.find(W) != std::string::npos) Seen.insert(W);
    return Seen.size() >= 2;
}

class DesktopTest : public ::testing::Test {
  protected:
    void SetUp() override { Port = FreeLoopbackPort(11); }
    void TearDown() override {
        if (Prog && Prog->Running()) {
            Prog->Signal(SIGTERM);
            Prog->WaitExit(10000);
        }
        Prog.reset();
    }

    void StartDesktop(TDesktopSession::TOptions O) { Desk = std::make_unique<TDesktopSession>(O); }

    // The program with its window on the private desktop; a fake xdg-open
    // first in PATH records what it was asked to open.
    void StartProgram(std::vector<std::string> Extra = {}) {
        fs::create_directories(Bin.Path());
        WriteFileText(Bin.File("xdg-open"),
                      "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + Bin.File("opened") + "'\n");
        fs::permissions(Bin.File("xdg-open"), fs::perms::owner_all);
        std::vector<std::string> Args{"--data-dir", Data.Path(), "--port", std::to_string(Port)};
        Args.insert(Args.end(), Extra.begin(), Extra.end());
        auto Env = Desk->Env();
        Env.push_back("PATH=" + Bin.Path() + ":" + std::getenv("PATH"));
        Prog = std::make_unique<TProgram>(RIDIZIDAZE_BINARY, Args, Env);
        ASSERT_TRUE(WaitBoot("Server ready after", 30000)) << Diagnostics();
    }

    bool WaitBoot(const std::string& Text, int TimeoutMs) {
        return WaitUntil([&] { return BootLog().find(Text) != std::string::npos || !Prog->Running(); },
                         TimeoutMs) &&
               BootLog().find(Text) != std::string::npos;
    }

    std::string BootLog() const { return ReadFileText(Data.File("ridizidaze-boot.log")); }
    std::string Diagnostics() const {
        return "boot log:\n" + BootLog() + "\nstderr:\n" + (Prog ? Prog->Stderr() : "");
    }

    // How the window manager and X see a window (for a failure's message).
    std::string WindowState(const std::string& Id) const {
        std::string Out;
        Desk->Run("xprop", {"-id", Id, "WM_STATE", "_NET_WM_STATE", "_NET_WM_DESKTOP"}, &Out);
        return "window " + Id + ":\n" + Out;
    }

    bool WindowVisible() const { return !Desk->FindWindows(CCaption, true).empty(); }
    bool WaitVisible(bool Visible, int TimeoutMs = 30000) const {
        return WaitUntil([&] { return WindowVisible() == Visible; }, TimeoutMs);
    }

    void SaveOptions(const std::string& Body, const std::string& LogLine) {
        const size_t Before = BootLog().size();
        THttpReply R = HttpRequest(Port, "POST", "/api/settings", Body);
        ASSERT_EQ(R.Status, 200) << R.Body;
        ASSERT_TRUE(WaitUntil([&] { return BootLog().find(LogLine, Before) != std::string::npos; }, 10000))
            << "missing: " << LogLine << "\n"
            << BootLog().substr(Before);
    }

    // The test tone on air to Ice's Mount (source password "desk-source-pw").
    void OnAirWithTheTone(const TIcecastServer& Ice, const std::string& Mount) {
        const std::string Body = R"({"serverType":"Icecast2","host":"127.0.0.1","port":)" +
                                 std::to_string(Ice.Port()) + R"(,"password":"desk-source-pw","mount":")" +
                                 Mount +
                                 R"(","audioSource":"test","codec":"MP3","bitrate":64,"sampleRate":44100})";
        ASSERT_EQ(HttpRequest(Port, "POST", "/api/start", Body, {}, 30000).Body, R"({"ok":true})");
        ASSERT_TRUE(Ice.WaitForMount(Mount, 20000)) << Ice.Log();
    }

    // A property of the tray's item as a StatusNotifier host reads it (the
    // gdbus form of its value).
    std::string TrayItemProperty(const std::string& Name) {
        std::string Service, ItemPath, Out;
        FindTrayItem(Service, ItemPath);
        if (Service.empty() || ItemPath.empty()) return "";
        Desk->Run("gdbus",
                  {"call", "--session", "--dest", Service, "--object-path", ItemPath, "--method",
                   "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", Name},
                  &Out);
        return Out;
    }

    // The bus name of the one item registered with the watcher, and the
    // object that carries the item's interface.
    void FindTrayItem(std::string& Service, std::string& ItemPath) {
        std::string Items;
        ASSERT_TRUE(WaitUntil(
            [&] {
                Desk->Run("gdbus",
                          {"call", "--session", "--dest", "org.kde.StatusNotifierWatcher", "--object-path",
                           "/StatusNotifierWatcher", "--method", "org.freedesktop.DBus.Properties.Get",
                           "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"},
                          &Items);
                return Items.find("['") != std::string::npos; // one item at least
            },
            15000))
            << Items;
        // The one item registered: its bus name, and the object that carries
        // the item's interface.
        std::smatch M;
        ASSERT_TRUE(std::regex_search(Items, M, std::regex(R"('([^'/]+)(/[^']*)?')"))) << Items;
        Service = M[1];
        ItemPath = M[2];
        std::string Tree;
        if (ItemPath.empty()) {
            ASSERT_EQ(Desk->Run("gdbus",
                                {"introspect", "--session", "--dest", Service, "--object-path", "/",
                                 "--recurse", "--only-properties"},
                                &Tree),
                      0)
                << Tree;
            std::istringstream In(Tree);
            std::string Node;
            for (std::string L; std::getline(In, L) && ItemPath.empty();) {
                if (std::regex_search(L, M, std::regex(R"(node (/\S*) \{)"))) Node = M[1];
                if (L.find("interface org.kde.StatusNotifierItem ") != std::string::npos) ItemPath = Node;
            }
        }
        ASSERT_FALSE(ItemPath.empty()) << Tree;
    }

    // Clicks an item of the tray menu the way a StatusNotifier host does:
    // through the menu the indicator exports on the session bus.
    void TrayMenuClick(const std::string& Label) {
        std::string Service, ItemPath;
        FindTrayItem(Service, ItemPath);
        ASSERT_FALSE(ItemPath.empty());
        std::smatch M;
        std::string MenuProp;
        ASSERT_EQ(Desk->Run("gdbus",
                            {"call", "--session", "--dest", Service, "--object-path", ItemPath, "--method",
                             "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu"},
                            &MenuProp),
                  0)
            << MenuProp;
        ASSERT_TRUE(std::regex_search(MenuProp, M, std::regex(R"(objectpath '([^']+)')"))) << MenuProp;
        const std::string MenuPath = M[1];
        std::string Layout;
        ASSERT_EQ(Desk->Run("gdbus",
                            {"call", "--session", "--dest", Service, "--object-path", MenuPath, "--method",
                             "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"},
                            &Layout),
                  0)
            << Layout;
        const std::regex Item(R"(\((\d+), \{[^}]*'label': <'([^']*)'>)");
        std::string Id;
        for (std::sregex_iterator I(Layout.begin(), Layout.end(), Item), E; I != E; ++I)
            if ((*I)[2] == Label) Id = (*I)[1];
        ASSERT_FALSE(Id.empty()) << Label << " not in " << Layout;
        std::string Out;
        ASSERT_EQ(Desk->Run("gdbus",
                            {"call", "--session", "--dest", Service, "--object-path", MenuPath, "--method",
                             "com.canonical.dbusmenu.Event", "--", Id, "clicked", "<0>", "0"},
                            &Out),
                  0)
            << Out;
    }

    // The screenshot shows the page's own text once it has loaded, and is
    // not blank.
    void ExpectPageShown(const std::string& Name) {
        const auto Words = PageWords();
        ASSERT_FALSE(Words.empty());
        const std::string Shot = Data.File(Name);
        std::string Text;
        ASSERT_TRUE(WaitUntil(
            [&] {
                if (!Desk->Screenshot(Shot)) return false;
                Text = TDesktopSession::ReadText(Shot);
                return ShowsThePage(Text, Words);
            },
            30000))
            << "read: " << Text << "\nexpected two of the page's words\n"
            << Diagnostics();
        EXPECT_GT(TDesktopSession::ColourCount(Shot), 16);
    }

    int Port = 0;
    TTempDir Data, Bin;
    std::unique_ptr<TDesktopSession> Desk;
    std::unique_ptr<TProgram> Prog;
};
} // namespace

TEST_F(DesktopTest, TheWindowShowsTheUiFromTheControlServer) {
    StartDesktop({});
    StartProgram();
    ASSERT_TRUE(WaitBoot("WebView AfterCreated", 30000)) << Diagnostics();
    ASSERT_TRUE(WaitVisible(true)) << Diagnostics();
    const std::string Log = BootLog();
    EXPECT_NE(Log.find("CreateBrowser attempt 1 handle="), std::string::npos) << Log;
    EXPECT_NE(Log.find("CreateBrowser returned True (waiting AfterCreated)"), std::string::npos) << Log;
    // Without an icon file the built-in one stays, and nothing is said about it.
    EXPECT_EQ(Log.find("Icon"), std::string::npos) << Log;
    // The browser keeps its data in the private XDG data folder.
    EXPECT_TRUE(fs::is_directory(Desk->Home() + ".data/RidizIdaze/webview"));

    ExpectPageShown("shot.png");

    // Without a window manager there is no close button: SIGTERM quits.
    Prog->Signal(SIGTERM);
    auto Rc = Prog->WaitExit(15000);
    ASSERT_TRUE(Rc.has_value());
    EXPECT_EQ(*Rc, 0) << Diagnostics();
}

TEST_F(DesktopTest, WithAnAccessTokenTheWindowStillShowsTheUi) {
    StartDesktop({});
    auto Env = Desk->Env();
    Env.push_back("RIDIZIDAZE_TOKEN=desk-t0ken-7f3a9c2e51");
    Prog = std::make_unique<TProgram>(RIDIZIDAZE_BINARY,
                                      std::vector<std::string>{"--data-dir", Data.Path(), "--port",
                                                               std::to_string(Port), "--listen", "0.0.0.0"},
                                      Env);
    ASSERT_TRUE(WaitBoot("WebView AfterCreated", 30000)) << Diagnostics();
    ExpectPageShown("token.png");
    EXPECT_EQ(BootLog().find("desk-t0ken-7f3a9c2e51"), std::string::npos);
}

TEST_F(DesktopTest, WhenTheBrowserDiesTheFallbackPanelOpensTheUiElsewhere) {
    StartDesktop({});
    StartProgram();
    ASSERT_TRUE(WaitBoot("WebView AfterCreated", 30000)) << Diagnostics();
    // Once the page is up (WebKit itself gives up on a page process that
    // dies while it is being launched).
    ExpectPageShown("page.png");
    // The browser's page process goes away.
    pid_t Web = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (pid_t P : Descendants(Prog->Pid()))
                if (ExeName(P) == "WebKitWebProcess") Web = P;
            return Web != 0;
        },
        15000));
    ASSERT_EQ(kill(Web, SIGKILL), 0);
    ASSERT_TRUE(WaitBoot("FALLBACK: O navegador embutido (WebKitGTK) nao iniciou.", 15000)) << Diagnostics();
    EXPECT_NE(
        BootLog().find("Ou use \"Abrir no navegador\" abaixo.\r\nhttp://127.0.0.1:" + std::to_string(Port)),
        std::string::npos)
        << BootLog();

    // The panel is what the screen shows.
    const std::string Shot = Data.File("fallback.png");
    std::string Text;
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Desk->Screenshot(Shot) &&
                   (Text = TDesktopSession::ReadText(Shot)).find("Abrir no navegador") != std::string::npos;
        },
        20000))
        << Text;

    // "Abrir no navegador" (left 24, top 140, 160 x 32) hands the address, with
    // the access token that opens it, to xdg-open.
    const auto Ids = Desk->FindWindows(CCaption, true);
    ASSERT_FALSE(Ids.empty());
    ASSERT_EQ(Desk->Run("xdotool", {"mousemove", "--window", Ids[0], "100", "156", "click", "1"}), 0);
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(Bin.File("opened")); }, 10000));
    EXPECT_EQ(ReadFileText(Bin.File("opened")),
              "http://127.0.0.1:" + std::to_string(Port) + "/?token=" + TestAccessToken() + "\n");

    // "Sair" (left 200) quits.
    ASSERT_EQ(Desk->Run("xdotool", {"mousemove", "--window", Ids[0], "250", "156", "click", "1"}), 0);
    auto Rc = Prog->WaitExit(15000);
    ASSERT_TRUE(Rc.has_value()) << Diagnostics();
    EXPECT_EQ(*Rc, 0);
}

TEST_F(DesktopTest, ClosingHidesToTheTrayWhileTheStationStaysOnAirAndSairQuits) {
    TIcecastServer Ice("desk-source-pw", "desk-admin-pw");
    StartDesktop({.WindowManager = true, .TrayWatcher = true});
    StartProgram();
    ASSERT_TRUE(WaitVisible(true)) << Diagnostics();

    const std::string Mount = "/desk.mp3";
    OnAirWithTheTone(Ice, Mount);
    auto Heard = std::async(std::launch::async, [&] { return RecordListener(Ice.ListenerUrl(Mount), 8); });
    ASSERT_TRUE(Ice.WaitForListeners(Mount, 1, 10000)) << Ice.Log();

    // The close button hides the window; the program and the stream go on.
    ASSERT_EQ(Desk->Run("wmctrl", {"-c", CCaption}), 0);
    ASSERT_TRUE(WaitVisible(false)) << Diagnostics();
    EXPECT_TRUE(Prog->Running());
    EXPECT_EQ(BootLog().find("Form.Destroy"), std::string::npos);
    const auto Samples = Heard.get();
    EXPECT_GE(Samples.size(), size_t(7 * 16000)) << "the listener was cut off";
    EXPECT_NEAR(DominantFrequency(Samples, 16000), 440.0, 10.0);
    EXPECT_TRUE(Ice.MountLive(Mount));

    // "Sair" in the tray menu quits: off air, and nothing of ours left running.
    std::vector<pid_t> Helpers = Descendants(Prog->Pid());
    ASSERT_TRUE(std::any_of(Helpers.begin(), Helpers.end(), [](pid_t P) { return ExeName(P) == "ffmpeg"; }));
    TrayMenuClick("Sair");
    auto Rc = Prog->WaitExit(20000);
    ASSERT_TRUE(Rc.has_value()) << Diagnostics();
    EXPECT_EQ(*Rc, 0);
    for (pid_t P : Helpers)
        EXPECT_TRUE(WaitProcessGone(P, 10000)) << P << " " << ExeName(P) << " outlived the program";
    EXPECT_TRUE(WaitUntil([&] { return !Ice.MountLive(Mount); }, 10000));
}

// A desktop without any tray: closing and minimising only minimise the
// window (hidden, nothing could bring it back); a second copy started on the
// same data folder brings it back to the front and ends.
TEST_F(DesktopTest, WithoutATrayClosingMinimisesAndASecondLaunchShowsTheWindow) {
    StartDesktop({.WindowManager = true});
    StartProgram();
    ASSERT_TRUE(WaitVisible(true)) << Diagnostics();
    const auto Ids = Desk->FindWindows(CCaption, true);
    ASSERT_FALSE(Ids.empty());
    ASSERT_EQ(Desk->Run("wmctrl", {"-c", CCaption}), 0);
    ASSERT_TRUE(WaitBoot("janela minimizada", 20000)) << Diagnostics();
    ASSERT_TRUE(WaitVisible(false)) << Diagnostics();
    std::string State;
    ASSERT_TRUE(WaitUntil(
        [&] {
            Desk->Run("xprop", {"-id", Ids[0], "WM_STATE", "_NET_WM_STATE"}, &State);
            return State.find("Iconic") != std::string::npos;
        },
        10000))
        << WindowState(Ids[0]);
    // Still in the task bar, where the operator finds it.
    EXPECT_EQ(State.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << State;
    EXPECT_TRUE(Prog->Running());

    auto Env = Desk->Env();
    TProgram Second(RIDIZIDAZE_BINARY, {"--data-dir", Data.Path(), "--port", std::to_string(Port + 5)}, Env);
    auto Rc = Second.WaitExit(30000);
    ASSERT_TRUE(Rc.has_value());
    EXPECT_EQ(*Rc, 1);
    EXPECT_NE(Second.Stderr().find("Ruvia Davov ja esta em execucao."), std::string::npos) << Second.Stderr();
    ASSERT_TRUE(WaitVisible(true)) << Diagnostics() << "\n" << WindowState(Ids[0]);
    EXPECT_NE(BootLog().find("Outra copia pediu a janela"), std::string::npos);
    EXPECT_TRUE(Prog->Running());
}

// The tray's item says whether the station is on air: its status asks for
// attention and its title carries the state, in the profile's language; the
// menu follows that language too.
TEST_F(DesktopTest, TheTrayIconShowsWhenTheStationIsOnAir) {
    TIcecastServer Ice("desk-source-pw", "desk-admin-pw");
    StartDesktop({.TrayWatcher = true});
    StartProgram();
    ASSERT_TRUE(WaitBoot("Tray: StatusNotifier conectado", 30000)) << Diagnostics();
    EXPECT_TRUE(
        WaitUntil([&] { return TrayItemProperty("Status").find("'Active'") != std::string::npos; }, 10000))
        << TrayItemProperty("Status");
    EXPECT_NE(TrayItemProperty("Title").find("fora do ar"), std::string::npos) << TrayItemProperty("Title");

    OnAirWithTheTone(Ice, "/tray.mp3");
    EXPECT_TRUE(WaitUntil(
        [&] { return TrayItemProperty("Status").find("'NeedsAttention'") != std::string::npos; }, 15000))
        << TrayItemProperty("Status");
    EXPECT_NE(TrayItemProperty("Title").find("NO AR"), std::string::npos) << TrayItemProperty("Title");

    // In English: the hint and the menu.
    SaveOptions(R"({"language":"en"})", "Settings applied: lang=en");
    EXPECT_TRUE(
        WaitUntil([&] { return TrayItemProperty("Title").find("ON AIR") != std::string::npos; }, 10000))
        << TrayItemProperty("Title");
    ASSERT_EQ(HttpRequest(Port, "POST", "/api/stop", "").Status, 200);
    EXPECT_TRUE(
        WaitUntil([&] { return TrayItemProperty("Status").find("'Active'") != std::string::npos; }, 15000))
        << TrayItemProperty("Status");
    EXPECT_NE(TrayItemProperty("Title").find("off air"), std::string::npos) << TrayItemProperty("Title");
    TrayMenuClick("Quit");
    auto Rc = Prog->WaitExit(20000);
    ASSERT_TRUE(Rc.has_value()) << Diagnostics();
    EXPECT_EQ(*Rc, 0);
}

TEST_F(DesktopTest, WithoutMinimizeToTrayClosingQuits) {
    WriteFileText(Data.File("ridizidaze.ini"), "[App]\nMinimizeToTray=0\n");
    StartDesktop({.WindowManager = true});
    StartProgram({"--minimized"}); // impossible without the tray: the window appears
    ASSERT_TRUE(WaitVisible(true)) << Diagnostics();
    ASSERT_EQ(Desk->Run("wmctrl", {"-c", CCaption}), 0);
    auto Rc = Prog->WaitExit(20000);
    ASSERT_TRUE(Rc.has_value()) << Diagnostics();
    EXPECT_EQ(*Rc, 0);
}

TEST_F(DesktopTest, StartingMinimizedStaysInTheTrayAndTheMenuBringsItBack) {
    StartDesktop({.WindowManager = true, .TrayWatcher = true});
    StartProgram({"/MINIMIZED"});
    ASSERT_TRUE(WaitBoot("WebView AfterCreated", 30000)) << Diagnostics();
    EXPECT_NE(BootLog().find(" startHidden=True"), std::string::npos);
    EXPECT_FALSE(WindowVisible());
    EXPECT_NE(BootLog().find("Tray: StatusNotifier conectado"), std::string::npos) << BootLog();

    TrayMenuClick("Abrir Ruvia Davov");
    ASSERT_TRUE(WaitVisible(true)) << Diagnostics();
    // Minimising goes to the tray too.
    const auto Ids = Desk->FindWindows(CCaption, true);
    ASSERT_FALSE(Ids.empty());
    ASSERT_EQ(Desk->Run("xdotool", {"windowminimize", Ids[0]}), 0);
    ASSERT_TRUE(WaitVisible(false)) << Diagnostics();
    TrayMenuClick("Opcoes...");
    ASSERT_TRUE(WaitVisible(true)) << Diagnostics();
    // ... on the UI's options screen.
    const std::string Shot = Data.File("options.png");
    std::string Text;
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Desk->Screenshot(Shot) && ShowsThePage(Text = TDesktopSession::ReadText(Shot),
                                                          {"bandeja", "minimizado", "Idioma", "sessão"});
        },
        30000))
        << Text << "\n"
        << WindowState(Ids[0]);
    TrayMenuClick("Sair");
    auto Rc = Prog->WaitExit(20000);
    ASSERT_TRUE(Rc.has_value()) << Diagnostics();
    EXPECT_EQ(*Rc, 0);
}

TEST_F(DesktopTest, TheOptionsWriteRewriteAndRemoveTheSessionStartEntry) {
    StartDesktop({});
    StartProgram();
    EXPECT_NE(BootLog().find("Autostart entry already absent (startWin=off)"), std::string::npos)
        << BootLog();
    const std::string Entry = Desk->Home() + ".config/autostart/ridizidaze.desktop";
    std::string Dir = Data.Path();
    Dir.pop_back();
    const std::string Exec = "\"" + fs::canonical(RIDIZIDAZE_BINARY).string() + "\" --data-dir \"" + Dir +
                             "\" --port \"" + std::to_string(Port) + "\"";

    SaveOptions(R"({"startWithWindows":true,"startMinimized":false})",
                "Autostart entry set OK: " + Exec + "\r\n");
    EXPECT_NE(ReadFileText(Entry).find("\nExec=" + Exec + "\n"), std::string::npos) << ReadFileText(Entry);

    SaveOptions(R"({"startWithWindows":true,"startMinimized":true})",
                "Autostart entry set OK: " + Exec + " --minimized\r\n");
    EXPECT_NE(ReadFileText(Entry).find("\nExec=" + Exec + " --minimized\n"), std::string::npos);

    SaveOptions(R"({"startWithWindows":false})", "Autostart entry removed\r\n");
    EXPECT_FALSE(fs::exists(Entry));
    SaveOptions(R"({"startWithWindows":false})", "Autostart entry already absent (startWin=off)\r\n");
    EXPECT_NE(BootLog().find("Settings applied: lang=pt-BR startWin=False startMin=True autoStream=False"),
              std::string::npos);
}

TEST_F(DesktopTest, PickFilesOpensTheNativeDialogAndAnswersWhatWasChosen) {
    WriteFileText(Data.File("musica um.mp3"), "x");
    StartDesktop({.WindowManager = true});
    StartProgram();
    ASSERT_TRUE(WaitVisible(true)) << Diagnostics();

    // The dialog opens while the request waits; the test types a path into it.
    auto Pick = [&](const std::string& Route, const std::string& Title,
                    const std::vector<std::string>& Keys) {
        auto Reply =
            std::async(std::launch::async, [&] { return HttpRequest(Port, "POST", Route, "", {}, 60000); });
        std::vector<std::string> Ids;
        EXPECT_TRUE(WaitUntil([&] { return !(Ids = Desk->FindWindows(Title, true)).empty(); }, 20000))
            << Title << " did not open\n"
            << Diagnostics();
        if (!Ids.empty()) {
            Desk->Run("xdotool", {"windowactivate", "--sync", Ids[0]});
            for (const auto& K : Keys) {
                if (K.rfind("type:", 0) == 0)
                    Desk->Run("xdotool", {"type", "--delay", "20", K.substr(5)});
                else
                    Desk->Run("xdotool", {"key", K});
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
        }
        return Reply.get();
    };
    const std::string File = Data.File("musica um.mp3");
    THttpReply Chosen = Pick("/api/fs/pick-files", "adicionar musicas", {"ctrl+l", "type:" + File, "Return"});
    EXPECT_EQ(Chosen.Body, R"({"ok":true,"cancelled":false,"paths":[")" + File + R"("]})") << Diagnostics();

    THttpReply Cancelled = Pick("/api/fs/pick-files", "adicionar musicas", {"Escape"});
    EXPECT_EQ(Cancelled.Body, R"({"ok":false,"cancelled":true,"paths":[]})");

    std::string Dir = Data.Path();
    THttpReply Folder = Pick("/api/fs/pick-folder", "escolher pasta", {"ctrl+l", "type:" + Dir, "Return"});
    Dir.pop_back();
    EXPECT_EQ(Folder.Body, R"({"ok":true,"path":")" + Dir + R"("})") << Diagnostics();

    // Quitting while a dialog is open closes it: the program does not wait
    // for the user (it is gone within 5 s), and the request is answered.
    auto Open = std::async(std::launch::async,
                           [&] { return HttpRequest(Port, "POST", "/api/fs/pick-folder", "", {}, 60000); });
    ASSERT_TRUE(WaitUntil([&] { return !Desk->FindWindows("escolher pasta", true).empty(); }, 20000));
    Prog->Signal(SIGTERM);
    auto Rc = Prog->WaitExit(5000);
    ASSERT_TRUE(Rc.has_value()) << Diagnostics();
    EXPECT_EQ(*Rc, 0);
    EXPECT_EQ(Open.get().Body, R"({"ok":false,"cancelled":true})");
}

TEST_F(DesktopTest, TheApplicationIconComesFromTheProgramFolder) {
    // A copy of the program with its module, and an icon beside it.
    TTempDir Copy;
    const std::string Exe = fs::canonical(RIDIZIDAZE_BINARY).string();
    CopyExecutable(Exe, Copy.File("ridizidaze"));
    CopyExecutable(fs::path(Exe).parent_path() / "ridizidaze-desktop.so", Copy.File("ridizidaze-desktop.so"));
    ASSERT_EQ(RunToEnd(FindInPath("convert"), {"-size", "32x32", "xc:red", Copy.File("ridizidaze.ico")}), 0);
    StartDesktop({});
    auto Run = [&] {
        Prog = std::make_unique<TProgram>(
            Copy.File("ridizidaze"),
            std::vector<std::string>{"--data-dir", Data.Path(), "--port", std::to_string(Port)}, Desk->Env());
        ASSERT_TRUE(WaitBoot("Server ready after", 30000)) << Diagnostics();
        Prog->Signal(SIGTERM);
        EXPECT_EQ(Prog->WaitExit(15000).value_or(-1), 0);
    };
    Run();
    // Once before and once after the tray is set up.
    const std::string Loaded = "Icon loaded: " + Copy.File("ridizidaze.ico") + "\r\n";
    const std::string Log = BootLog();
    ASSERT_NE(Log.find(Loaded), std::string::npos) << Log;
    EXPECT_NE(Log.find(Loaded, Log.find(Loaded) + 1), std::string::npos) << Log;

    // A file that is no icon is logged and the built-in icon stays.
    WriteFileText(Copy.File("ridizidaze.ico"), "not an icon");
    fs::remove(Data.File("ridizidaze-boot.log"));
    Run();
    EXPECT_NE(BootLog().find("Icon load fail: "), std::string::npos) << BootLog();
    EXPECT_EQ(BootLog().find("Icon loaded"), std::string::npos);
}

TEST(DesktopFallbacks, WithoutADisplayOrTheModuleTheProgramRunsHeadless) {
    const int Port = FreeLoopbackPort(11);
    TTempDir Data, Copy;
    // No display at all.
    {
        TProgram P(RIDIZIDAZE_BINARY, {"--data-dir", Data.Path(), "--port", std::to_string(Port)},
                   {"DISPLAY=", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"});
        ASSERT_TRUE(P.WaitForStdout("interface em http://127.0.0.1:" + std::to_string(Port) + "/", 20000))
            << P.Stderr();
        EXPECT_NE(P.Stderr().find("Sem janela"), std::string::npos) << P.Stderr();
        P.Signal(SIGTERM);
        EXPECT_EQ(P.WaitExit(10000).value_or(-1), 0);
    }
    // A copy of the program without the desktop module beside it.
    CopyExecutable(RIDIZIDAZE_BINARY, Copy.File("ridizidaze"));
    TProgram P(Copy.File("ridizidaze"), {"--data-dir", Data.Path(), "--port", std::to_string(Port)},
               {"DISPLAY=:99999"});
    ASSERT_TRUE(P.WaitForStdout("interface em", 20000)) << P.Stderr();
    EXPECT_NE(P.Stderr().find("ridizidaze-desktop.so"), std::string::npos) << P.Stderr();
    P.Signal(SIGTERM);
    EXPECT_EQ(P.WaitExit(10000).value_or(-1), 0);
}
