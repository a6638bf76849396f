// The profile, options, device, listener and kick routes of the running
// program, byte for byte.
#include "routes_fixture.h"

#include "support/fakehttp.h"
#include "support/procs.h"
#include "support/pulse.h"

#include <algorithm>
#include <atomic>
#include <filesystem>

namespace fs = std::filesystem;

namespace {
// The value of Key= in an INI text (keys are unique across its sections here).
std::string IniValue(const std::string& Ini, const std::string& Key) {
    // Looks for Key at a line start, so a key on the very first line is not found. B skips the
    // newline, the key and "=". For "\r\nPassword=abc\r\n", P is at the newline and B = P + 8 + 2
    // is the "a"; the value ends at the next \r or \n, or at the end of the text. "<absent>" keeps
    // a missing key apart from the empty value that clearing stores.
    const size_t P = Ini.find("\n" + Key + "=");
    if (P == std::string::npos) return "<absent>";
    const size_t B = P + Key.size() + 2;
    return Ini.substr(B, Ini.find_first_of("\r\n", B) - B);
}

// Counts whole-line matches only, as LogTail yields one entry per log line with the time stripped.
size_t Count(const std::vector<std::string>& Lines, const std::string& Line) {
    return static_cast<size_t>(std::count(Lines.begin(), Lines.end(), Line));
}

// The exact GET /api/config body: "password" is always empty, and only passwordSet tells whether
// one is stored. Ffmpeg is spliced in without JSON escaping, so it matches only paths that need
// none.
std::string ProfileDocument(const std::string& Ffmpeg, bool PasswordSet) {
    return R"({"serverType":"Icecast2","host":"radio.example","port":8010,"username":"source","password":"",)"
           R"("mount":"/","streamId":1,"isPublic":true,"reconnect":true,"stationName":"Minha Web Davov",)"
           R"("description":"Transmissao ao vivo","genre":"Variado","website":"","device":"","bitrate":128,)"
           R"("sampleRate":48000,"channels":2,"codec":"MP3","testTone":false,"ffmpegPath":")" +
           Ffmpeg +
           R"(","audioSource":"device","fadeSec":2,"jingleIntervalMin":0,"jingleEveryTracks":0,)"
           R"("jingleAutoSlots":"","sendNowPlaying":true,"passwordSet":)" +
           (PasswordSet ? "true" : "false") + R"(,"cueOutput":""})";
}
} // namespace

TEST_F(RoutesTest, TheProfileDocumentNeverCarriesTheStoredPassword) {
    // The quote and backslash need escaping in JSON; "s3cr", the part before the quote, is also
    // searched for in the status.
    const std::string Secret = "s3cr\"et-\\pw";
    const std::string Ffmpeg = Data.File("my-ffmpeg");
    WriteFileText(Ffmpeg, "");
    // CRLF line ends and two sections. IniValue stops at \r, so the stored values compare without
    // it.
    WriteFileText(Data.File("ridizidaze.ini"),
                  "[Server]\r\nType=Icecast2\r\nHost=radio.example\r\nPort=8010\r\n"
                  "Password=" +
                      Secret + "\r\n[App]\r\nFFmpegPath=" + Ffmpeg + "\r\n");
    StartProgram();

    const THttpReply Read = Get("/api/config");
    ExpectJson(Read, 200, CUtf8, "GET /api/config");
    EXPECT_EQ(Read.Body, ProfileDocument(Ffmpeg, true));

    // Saving what the UI just read keeps the stored password.
    const THttpReply Saved = Post("/api/config", Read.Body);
    // Saving answers CPlain, while reading answers CUtf8.
    ExpectJson(Saved, 200, CPlain, "POST /api/config");
    EXPECT_EQ(Saved.Body, R"({"ok":true})");
    EXPECT_EQ(IniValue(Ini(), "Password"), Secret);
    // The round trip changes nothing in the document either.
    EXPECT_EQ(Get("/api/config").Body, Read.Body);

    // A password typed in replaces it; clearing empties it.
    struct TCase {
        // Stored is the expected INI value after the post, and Set the expected passwordSet. The
        // second case shows that an empty password alongside other fields keeps the stored one;
        // only clearPassword empties it.
        std::string Body, Stored;
        bool Set;
    } Cases[] = {
        {R"({"password":"n3w pass"})", "n3w pass", true},
        {R"({"password":"","host":"radio.example"})", "n3w pass", true},
        {R"({"clearPassword":true})", "", false},
    };
    for (const auto& C : Cases) {
        EXPECT_EQ(Post("/api/config", C.Body).Body, R"({"ok":true})") << C.Body;
        EXPECT_EQ(IniValue(Ini(), "Password"), C.Stored) << C.Body;
        EXPECT_EQ(Get("/api/config").Body, ProfileDocument(Ffmpeg, C.Set)) << C.Body;
    }

    // Four saves: the round trip plus the three cases.
    const auto Log = LogTail();
    EXPECT_EQ(Count(Log, "Perfil salvo via UI web."), 4u);
    const std::string Status = Get("/api/status").Body;
    for (const std::string& Pw : {Secret, std::string("n3w pass"), std::string("s3cr")})
        EXPECT_EQ(Status.find(Pw), std::string::npos) << Pw;
}

// With no profile file yet, even an empty POST writes one with the default type Shoutcast2.
TEST_F(RoutesTest, SavingTheProfileAppliesClampsAndWritesEvenAnEmptyBody) {
    StartProgram();
    ASSERT_FALSE(fs::exists(Data.File("ridizidaze.ini")));

    const THttpReply Empty = Post("/api/config");
    ExpectJson(Empty, 200, CPlain, "empty body");
    EXPECT_EQ(Empty.Body, R"({"ok":true})");
    ASSERT_TRUE(fs::is_regular_file(Data.File("ridizidaze.ini")));
    EXPECT_EQ(IniValue(Ini(), "Type"), "Shoutcast2");

    // The string "9000" is not taken as a port, which reads back 8000. Out-of-range numbers are
    // clamped: fadeSec 20 to 8, jingleEveryTracks -5 to 0, jingleIntervalMin 181 to 180. "Device"
    // and "mp3" are normalised to "device" and "MP3".
    EXPECT_EQ(Post("/api/config",
                   R"({"port":"9000","fadeSec":20,"jingleEveryTracks":-5,"jingleIntervalMin":181,)"
                   R"("audioSource":"Device","codec":"mp3","serverType":"Shoutcast1","streamId":3})")
                  .Body,
              R"({"ok":true})");
    const auto Doc = nlohmann::json::parse(Get("/api/config").Body);
    EXPECT_EQ(Doc["port"], 8000);
    EXPECT_EQ(Doc["fadeSec"], 8);
    EXPECT_EQ(Doc["jingleEveryTracks"], 0);
    EXPECT_EQ(Doc["jingleIntervalMin"], 180);
    EXPECT_EQ(Doc["audioSource"], "device");
    EXPECT_EQ(Doc["codec"], "MP3");
    EXPECT_EQ(Doc["serverType"], "Shoutcast1");
    EXPECT_EQ(Doc["streamId"], 3);
    // The clamped value, not the one posted, is what the INI holds.
    EXPECT_EQ(IniValue(Ini(), "FadeSec"), "8");
    EXPECT_EQ(IniValue(Ini(), "Type"), "Shoutcast1");

    // The player source with testTone set reads back as audioSource "test".
    EXPECT_EQ(Post("/api/config", R"({"audioSource":"player","testTone":true})").Body, R"({"ok":true})");
    const auto Tone = nlohmann::json::parse(Get("/api/config").Body);
    EXPECT_EQ(Tone["audioSource"], "test");
    EXPECT_EQ(Tone["testTone"], true);
}

TEST_F(RoutesTest, OptionsAreSavedAndReachTheHost) {
    StartProgram();
    const THttpReply Read = Get("/api/settings");
    ExpectJson(Read, 200, CUtf8, "GET /api/settings");
    EXPECT_EQ(Read.Body, R"({"language":"pt-BR","startWithWindows":false,"startMinimized":false,)"
                         R"("minimizeToTray":true,"autoStartStream":false})");

    // Unlike /api/config, saving answers with the whole options document.
    const THttpReply Saved =
        Post("/api/settings", R"({"language":"es","startWithWindows":true,"autoStartStream":true})");
    ExpectJson(Saved, 200, CUtf8, "POST /api/settings");
    EXPECT_EQ(Saved.Body, R"({"language":"es","startWithWindows":true,"startMinimized":false,)"
                          R"("minimizeToTray":true,"autoStartStream":true})");
    EXPECT_EQ(IniValue(Ini(), "Language"), "es");
    // Booleans are stored as "1".
    EXPECT_EQ(IniValue(Ini(), "StartWithWindows"), "1");
    // The host's line, with True/False, appears in the boot log, which is polled for up to 5000
    // ms.
    const std::string Applied = "Settings applied: lang=es startWin=True startMin=False autoStream=True";
    EXPECT_TRUE(WaitUntil([&] { return BootLog().find(Applied) != std::string::npos; }, 5000)) << BootLog();

    // An unknown language is ignored; "pt" means Brazilian Portuguese.
    EXPECT_EQ(nlohmann::json::parse(Post("/api/settings", R"({"language":"EN"})").Body)["language"], "es");
    // "pt" becomes "pt-BR", and the fields not sent keep their earlier values.
    EXPECT_EQ(nlohmann::json::parse(Post("/api/settings", R"({"language":"pt","startMinimized":true})").Body),
              nlohmann::json::parse(R"({"language":"pt-BR","startWithWindows":true,"startMinimized":true,)"
                                    R"("minimizeToTray":true,"autoStartStream":true})"));
    const std::string Last = "Settings applied: lang=pt-BR startWin=True startMin=True autoStream=True";
    EXPECT_TRUE(WaitUntil([&] { return BootLog().find(Last) != std::string::npos; }, 5000)) << BootLog();
    // Three saves logged, counting the one whose language was ignored.
    EXPECT_EQ(Count(LogTail(), "Opcoes do app salvas (idioma / inicializacao)."), 3u);
}

TEST_F(RoutesTest, AnErrorInsideARouteAnswers500AndReleasesTheLock) {
    // A folder where the profile file should be: saving fails.
    fs::create_directory(Data.File("ridizidaze.ini"));
    StartProgram();
    // The error text ends with the system's reason for the failed write.
    const std::string Why = "Nao foi possivel gravar o arquivo de configuracao " +
                            Data.File("ridizidaze.ini") + ": Is a directory";

    // Every route that saves the profile fails the same way.
    for (const std::string Path : {"/api/config", "/api/settings", "/api/start", "/api/wait-connect"}) {
        // One body carries both profile and options fields, so each route has something to apply
        // before its save fails.
        const THttpReply Failed = Post(Path, R"({"host":"changed.example","password":"pw","language":"en"})");
        // The failure answers 500 with CPlain and a JSON body.
        ExpectJson(Failed, 500, CPlain, "POST " + Path);
        EXPECT_EQ(nlohmann::json::parse(Failed.Body), nlohmann::json({{"ok", false}, {"error", Why}}));
        // The next requests, on other connections, take the lock again.
        ExpectJson(Get("/api/config"), 200, CUtf8, "GET /api/config after " + Path);
        ExpectJson(Get("/api/settings"), 200, CUtf8, "GET /api/settings after " + Path);
    }
    EXPECT_EQ(Post("/api/stop").Body, R"({"ok":true})");
    // What was applied before the failure stays in memory; nothing went on air.
    EXPECT_EQ(nlohmann::json::parse(Get("/api/config").Body)["host"], "changed.example");
    EXPECT_EQ(nlohmann::json::parse(Get("/api/settings").Body)["language"], "en");
    // The program is idle, not on air.
    EXPECT_EQ(nlohmann::json::parse(Get("/api/status").Body)["statusText"], "idle");
    // The options were not saved, so the host heard nothing.
    EXPECT_EQ(BootLog().find("Settings applied"), std::string::npos);
    // No save succeeded, so the UI log has no "Perfil salvo" line.
    EXPECT_EQ(Count(LogTail(), "Perfil salvo via UI web."), 0u);
}

TEST_F(RoutesTest, CaptureDevicesAndOutputsAsFFmpegListsThem) {
    {
        // The scope ends Pulse, taking the sound server away for the next step.
        TPulseServer Pulse("ridizidaze_routes");
        StartProgram();
        const THttpReply R = Get("/api/devices");
        ExpectJson(R, 200, CUtf8, "with a sound server");
        // The capture devices list the sink's monitor source, and the outputs list the sink
        // itself.
        EXPECT_EQ(R.Body, R"({"devices":["ridizidaze_routes.monitor"],"outputs":["ridizidaze_routes"]})");
    }
    // The sound server is gone: the listing, kept for a few seconds, follows.
    const std::string NoDevice = "{\"devices\":[\"(nenhum dispositivo de \xC3\xA1udio encontrado)\"],\"outputs\":[]}";
    // The listing is cached, so it is polled for up to 20 s until it shows the placeholder.
    EXPECT_TRUE(WaitUntil([&] { return Get("/api/devices").Body == NoDevice; }, 20000))
        << Get("/api/devices").Body;
    // No FFmpeg to ask: no devices.
    ASSERT_EQ(Post("/api/config", R"({"ffmpegPath":""})").Body, R"({"ok":true})");
    // An empty FFmpeg path gives empty arrays, not the placeholder.
    const THttpReply None = Get("/api/devices");
    ExpectJson(None, 200, CUtf8, "without FFmpeg");
    EXPECT_EQ(None.Body, R"({"devices":[],"outputs":[]})");
}

TEST_F(RoutesTest, ListenerFiguresFromTheStatisticsPage) {
    // Only /stats with sid=2 answers, so the figures come back only if the configured streamId is
    // sent.
    TFakeHttpServer Stats([](const httplib::Request& Req, httplib::Response& Res) {
        if (Req.path == "/stats" && Req.get_param_value("sid") == "2")
            Res.set_content("<SHOUTCASTSERVER><CURRENTLISTENERS>5</CURRENTLISTENERS>"
                            "<PEAKLISTENERS>9</PEAKLISTENERS><MAXLISTENERS>100</MAXLISTENERS>"
                            "<UNIQUELISTENERS>4</UNIQUELISTENERS><SONGTITLE>Banda \"X\" - Faixa</SONGTITLE>"
                            "<STREAMSTATUS>1</STREAMSTATUS><BITRATE>128</BITRATE></SHOUTCASTSERVER>",
                            "text/xml");
        else
            Res.status = 404;
    });
    StartProgram();

    // Before any host is saved, the route answers ok:false with status 200.
    const THttpReply Unset = Get("/api/listeners");
    ExpectJson(Unset, 200, CUtf8, "no host");
    EXPECT_EQ(Unset.Body, R"({"ok":false,"error":"Host/porta nao configurados"})");

    ASSERT_EQ(Post("/api/config",
                   R"({"host":"127.0.0.1","port":)" + std::to_string(Stats.Port()) + R"(,"streamId":2})")
                  .Body,
              R"({"ok":true})");
    // Only current, unique, peak, song and streamStatus are reported; the quotes in the song title
    // are escaped.
    const THttpReply R = Get("/api/listeners");
    ExpectJson(R, 200, CUtf8, "SHOUTcast statistics");
    EXPECT_EQ(R.Body,
              R"({"ok":true,"current":5,"unique":4,"peak":9,"song":"Banda \"X\" - Faixa","streamStatus":1})");
}

TEST_F(RoutesTest, KickThroughTheAdministrationPage) {
    const std::string Pass = "k1ck&me";
    std::atomic<bool> Accept{true};
    // The password holds "&", so it matches get_param_value only if the program encodes it in the
    // query.
    TFakeHttpServer Admin([&](const httplib::Request& Req, httplib::Response& Res) {
        if (Req.path != "/admin.cgi" || Req.get_param_value("pass") != Pass)
            Res.status = 404;
        else
            Res.set_content(Accept ? "<html>kicked</html>" : "<html>Error 401</html>", "text/html");
    });
    StartProgram();
    // The fake listens on Admin.Port() and the configured port is one above; the two requests
    // counted below show that a Shoutcast1 kick goes to the port just below the configured one.
    ASSERT_EQ(Post("/api/config", R"({"serverType":"Shoutcast1","host":"127.0.0.1","port":)" +
                                      std::to_string(Admin.Port() + 1) + R"(,"password":")" + Pass + R"("})")
                  .Body,
              R"({"ok":true})");

    const std::string Kicked =
        "Kick enviado (HTTP 200). Se o AutoDJ religar sozinho, desligue no painel web.";
    const THttpReply Ok = Post("/api/kick");
    ExpectJson(Ok, 200, CUtf8, "kick accepted");
    EXPECT_EQ(Ok.Body,
              R"({"ok":true,"detail":")" + Kicked + R"(","detailCode":"kick.sent","detailArg":"200"})");

    // The page still comes with HTTP 200, and only its body tells a refused kick.
    Accept = false;
    const THttpReply Refused = Post("/api/kick");
    ExpectJson(Refused, 200, CUtf8, "kick refused");
    const auto Doc = nlohmann::json::parse(Refused.Body);
    EXPECT_EQ(Doc["ok"], false);
    const std::string Detail = Doc["detail"];
    EXPECT_EQ(Detail.rfind("Servidor recusou kick (senha de admin diferente da senha source).", 0), 0u)
        << Detail;

    // Each answer is logged for the UI, without the password.
    const auto Log = LogTail();
    EXPECT_EQ(Count(Log, Kicked), 1u);
    EXPECT_EQ(Count(Log, Detail), 1u);
    // One request per kick, with no retry.
    ASSERT_EQ(Admin.Requests().size(), 2u);
    EXPECT_EQ(Get("/api/status").Body.find(Pass), std::string::npos);
}

// A wrong method, case or trailing slash on an API path falls through to the static files, which
// answer 404 text/plain with the path.
TEST_F(RoutesTest, ARouteCalledWithAnotherMethodReachesTheStaticFiles) {
    StartProgram();
    const std::pair<std::string, std::string> Cases[] = {
        {"GET", "/api/start"},      {"GET", "/api/stop"},       {"GET", "/api/wait-connect"},
        {"GET", "/api/open-url"},   {"GET", "/api/open-sound"}, {"POST", "/api/devices"},
        {"POST", "/api/listeners"}, {"POST", "/api/status"},    {"PUT", "/api/config"},
        {"GET", "/api/kick"},       {"GET", "/API/CONFIG"},     {"GET", "/api/config/"},
    };
    for (const auto& [Method, Path] : Cases) {
        // Non-GET requests carry a body so that a wrongly matched route would have something to
        // act on.
        const THttpReply R = HttpRequest(Port, Method, Path, Method == "GET" ? "" : R"({"url":"http://x/"})");
        EXPECT_EQ(R.Status, 404) << Method << " " << Path;
        EXPECT_EQ(R.Header("content-type"), "text/plain") << Method << " " << Path;
        EXPECT_EQ(R.Body, "404 not found: " + Path) << Method << " " << Path;
    }
    // Nothing was started or saved.
    EXPECT_EQ(nlohmann::json::parse(Get("/api/status").Body)["userWantLive"], false);
    // No profile file was written by any of these requests.
    EXPECT_FALSE(fs::exists(Data.File("ridizidaze.ini")));
}
