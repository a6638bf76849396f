// Request dispatch over real sockets: routes, preflight, the error document,
// static files and the access checks.
#include "server_fixture.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {
void ExpectFrameHeaders(const THttpReply& R, const std::string& What) {
    EXPECT_EQ(R.Header("access-control-allow-methods"), "GET,POST,OPTIONS") << What;
    EXPECT_EQ(R.Header("access-control-allow-headers"), "Content-Type") << What;
    EXPECT_FALSE(R.HasHeader("access-control-allow-origin")) << What;
}
} // namespace

TEST_F(ServerTest, DispatchesByExactPathAndMethodThenFallsThroughToStaticFiles) {
    // A later route with a path already taken never wins; one for another method does.
    Srv->AddRoute(
        {"/api/status", "GET", CJsonPlain, [](const TWebRequest&, TWebResponse& R) { R.Body = "late"; }});
    Srv->AddRoute({"/api/echo", "POST", CJsonUtf8, [](const TWebRequest& Q, TWebResponse& R) {
                       R.Body = "{\"path\":\"" + JsonEscape(Q.Path) + "\",\"q\":\"" +
                                JsonEscape(Q.QueryValue("q")) + "\",\"body\":\"" + JsonEscape(Q.Body) + "\"}";
                   }});
    StartServer();

    struct TCase {
        std::string Method, Path, Body;
        int Status;
        std::string ContentType, Answer; // Answer empty: not checked
    } Cases[] = {
        {"GET", "/api/status?x=1", "", 200, CJsonUtf8, ""},
        {"GET", "/API/STATUS", "", 404, "text/plain", "404 not found: /API/STATUS"},
        {"POST", "/api/status", "", 404, "text/plain", "404 not found: /api/status"},
        {"PUT", "/api/config", "{}", 404, "text/plain", "404 not found: /api/config"},
        {"DELETE", "/api/echo", "", 404, "text/plain", "404 not found: /api/echo"},
        {"GET", "/api/nothing", "", 404, "text/plain", "404 not found: /api/nothing"},
        {"GET", "/api/status/", "", 404, "text/plain", "404 not found: /api/status/"},
        {"POST", "/api/echo?q=a%20b", "{\"k\":1}", 200, CJsonUtf8,
         R"({"path":"/api/echo","q":"a b","body":"{\"k\":1}"})"},
        {"GET", "/", "", 200, "text/html; charset=utf-8", "<html>index</html>"},
        {"GET", "/?v=2", "", 200, "text/html; charset=utf-8", "<html>index</html>"},
        {"GET", "/index.html", "", 200, "text/html; charset=utf-8", "<html>index</html>"},
        {"OPTIONS", "/api/start", "", 204, "", ""},
        {"OPTIONS", "/no/such/path", "", 204, "", ""},
        {"OPTIONS", "*", "", 204, "", ""},
    };
    for (const auto& C : Cases) {
        const std::string What = C.Method + " " + C.Path;
        THttpReply R = HttpRequest(Port, C.Method, C.Path, C.Body);
        ASSERT_TRUE(R.Ok) << What;
        EXPECT_EQ(R.Status, C.Status) << What;
        EXPECT_EQ(R.Header("content-type"), C.ContentType) << What;
        if (!C.Answer.empty()) {
            EXPECT_EQ(R.Body, C.Answer) << What;
        }
        if (C.Status == 204) {
            EXPECT_EQ(R.Body, "") << What;
        }
        ExpectFrameHeaders(R, What);
    }
    EXPECT_EQ(HttpGet(Port, "/api/status").Body.substr(0, 9), "{\"live\":f");
    // A long target, with decoded line breaks in it.
    const std::string Long = "/" + std::string(7000, 'a') + "%0A%0D" + std::string(100, 'b');
    EXPECT_EQ(HttpGet(Port, Long).Body, "404 not found: " + Long);
    EXPECT_EQ(HttpGet(Port, "/api/status").Status, 200);
}

TEST_F(ServerTest, AnErrorInARouteAnswers500WithTheErrorDocument) {
    Srv->AddRoute({"/api/fail", "POST", CJsonUtf8, [](const TWebRequest&, TWebResponse& R) {
                       R.SetHeader("X-Step", "1");
                       throw std::runtime_error("disco cheio: \"ridizidaze.ini\"\n");
                   }});
    Srv->AddRoute({"/api/odd", "POST", CJsonUtf8, [](const TWebRequest&, TWebResponse&) { throw 42; }});
    StartServer();

    THttpReply R = HttpRequest(Port, "POST", "/api/fail", "{}");
    EXPECT_EQ(R.Status, 500);
    EXPECT_EQ(R.Header("content-type"), "application/json");
    EXPECT_EQ(R.Body, R"({"ok":false,"error":"disco cheio: \"ridizidaze.ini\"\n"})");
    EXPECT_EQ(R.Header("x-step"), "1"); // what the route did before failing stays
    ExpectFrameHeaders(R, "500");
    EXPECT_EQ(nlohmann::json::parse(R.Body)["error"], "disco cheio: \"ridizidaze.ini\"\n");

    R = HttpRequest(Port, "POST", "/api/odd", "");
    EXPECT_EQ(R.Status, 500);
    EXPECT_EQ(nlohmann::json::parse(R.Body)["ok"], false);
    // The server goes on answering.
    EXPECT_EQ(HttpGet(Port, "/api/status").Status, 200);
}

TEST_F(ServerTest, EveryConnectionIsServedOnAThreadOfItsOwn) {
    std::mutex M;
    std::condition_variable Cv;
    bool Release = false;
    std::atomic<int> Inside{0};
    Srv->AddRoute({"/api/block", "POST", CJsonUtf8, [&](const TWebRequest&, TWebResponse& R) {
                       ++Inside;
                       std::unique_lock<std::mutex> L(M);
                       Cv.wait(L, [&] { return Release; });
                       R.Body = "{}";
                   }});
    StartServer();

    const int Blocked = 12; // more than any fixed pool of the library would hold
    std::vector<std::future<THttpReply>> Calls;
    for (int I = 0; I < Blocked; ++I)
        Calls.push_back(
            std::async(std::launch::async, [&] { return HttpRequest(Port, "POST", "/api/block"); }));
    ASSERT_TRUE(WaitUntil([&] { return Inside == Blocked; }, 10000)) << Inside;
    // Still answering while all of them wait.
    EXPECT_EQ(HttpGet(Port, "/api/status").Status, 200);
    {
        std::lock_guard<std::mutex> L(M);
        Release = true;
    }
    Cv.notify_all();
    for (auto& C : Calls)
        EXPECT_EQ(C.get().Status, 200);
}

// ---- Static files --------------------------------------------------------------

TEST_F(ServerTest, StaticFilesNeverComeFromOutsideTheUIFolder) {
    const std::string Root = Dir.Path();
    WriteFileText(Root + "secret.txt", "secret");
    fs::create_directories(Root + "ui-private");
    WriteFileText(Root + "ui-private/x.txt", "private");
    fs::create_directories(UIDir() + "%2e%2e");
    WriteFileText(UIDir() + "%2e%2e/literal.txt", "literal");
    fs::create_symlink(Root + "secret.txt", UIDir() + "out.txt");
    fs::create_symlink(Root, UIDir() + "outdir");
    fs::create_symlink("css/app.css", UIDir() + "in.css");
    fs::create_symlink("../..", UIDir() + "css/up");
    StartServer();

    struct TCase {
        std::string Path;
        int Status;
        std::string Body;
    } Cases[] = {
        {"/css/app.css", 200, "body{}"},
        {"/in.css", 200, "body{}"},              // a link that stays inside
        {"/%2e%2e/literal.txt", 200, "literal"}, // not decoded: a plain folder name
        {"/../secret.txt", 404, ""},
        {"/css/../../secret.txt", 404, ""},
        {"/css/../index.html", 200, "<html>index</html>"},
        {"/%2e%2e/secret.txt", 404, ""},
        {"/%2E%2E/%2E%2E/secret.txt", 404, ""},
        {"/..%2fsecret.txt", 404, ""},
        {"/..%2F..%2Fsecret.txt", 404, ""},
        {"/..\\secret.txt", 404, ""},
        {"//" + Root.substr(1) + "secret.txt", 404, ""},      // an absolute path after the slash
        {"/../ui-private/x.txt", 404, ""},                    // a sibling whose name starts like the root
        {"/out.txt", 404, ""},                                // link to a file outside
        {"/outdir/secret.txt", 404, ""},                      // link to a folder outside
        {"/css/up/secret.txt", 404, ""},                      // relative link climbing out
        {"/css/up/ui/index.html", 200, "<html>index</html>"}, // ... unless it leads back in
        {"/css", 404, ""},                                    // folders are not files
        {"/css/", 404, ""},
        {"/..", 404, ""},
        {"/.", 404, ""},
        {"/index.html%00.png", 404, ""},
        {"/nothing.js", 404, ""},
    };
    for (const auto& C : Cases) {
        THttpReply R = HttpGet(Port, C.Path);
        ASSERT_TRUE(R.Ok) << C.Path;
        EXPECT_EQ(R.Status, C.Status) << C.Path;
        if (C.Status == 404) {
            EXPECT_EQ(R.Body, "404 not found: " + C.Path) << C.Path;
            EXPECT_EQ(R.Header("content-type"), "text/plain") << C.Path;
        } else {
            EXPECT_EQ(R.Body, C.Body) << C.Path;
        }
    }
    EXPECT_EQ(HttpGet(Port, "/in.css").Header("content-type"), "text/css; charset=utf-8");
}

TEST_F(ServerTest, ServeFileReadsTheUIFolderDirectly) {
    TWebResponse R;
    Srv->ServeFile("", R);
    EXPECT_EQ(R.Status, 200);
    EXPECT_EQ(R.Body, "<html>index</html>");
    EXPECT_EQ(R.ContentType, "text/html; charset=utf-8");

    // A NUL in the name would cut it short when the file is opened.
    TWebResponse N;
    Srv->ServeFile(std::string("/index.html\0/../../x", 20), N);
    EXPECT_EQ(N.Status, 404);
}

TEST_F(ServerTest, AMissingLogoFallsBackToTheProgramFolder) {
    WriteFileText(UIDir() + "here.png", "ui-png");
    StartServer();
    EXPECT_EQ(HttpGet(Port, "/img/LOGO.PNG").Status, 404);

    WriteFileText(ExeDir() + "logo-ui.png", "logo-ui");
    THttpReply R = HttpGet(Port, "/img/LOGO.PNG");
    EXPECT_EQ(R.Status, 200);
    EXPECT_EQ(R.Body, "logo-ui");
    EXPECT_EQ(R.Header("content-type"), "image/png");

    WriteFileText(ExeDir() + "logo.png", "logo");
    EXPECT_EQ(HttpGet(Port, "/logo.png").Body, "logo");
    EXPECT_EQ(HttpGet(Port, "/../../logo.png").Body, "logo");
    // An existing logo of the UI folder comes first; other names never fall back.
    WriteFileText(UIDir() + "logo.png", "ui-logo");
    EXPECT_EQ(HttpGet(Port, "/logo.png").Body, "ui-logo");
    EXPECT_EQ(HttpGet(Port, "/logo.png.bak").Status, 404);
    EXPECT_EQ(HttpGet(Port, "/mylogo.png").Status, 404);
}

// ---- Access ----------------------------------------------------------------------

TEST_F(ServerTest, OnlyRequestsAddressedToThisMachineAndFromItsOwnPagesPass) {
    StartServer();
    const std::string P = std::to_string(Port);
    struct TCase {
        std::string Method;
        THeaderList Headers;
        int Status;
        std::string Error; // empty: allowed
    } Cases[] = {
        {"GET", {{"Host", "127.0.0.1:" + P}}, 200, ""},
        {"GET", {{"Host", "127.0.0.1"}}, 200, ""},
        {"GET", {{"Host", "localhost:" + P}}, 200, ""},
        {"GET", {{"Host", "LocalHost:" + P}}, 200, ""},
        {"GET", {{"Host", "[::1]:" + P}}, 200, ""},
        {"GET", {{"Host", "evil.example"}}, 403, "acesso negado: host nao permitido"},
        {"GET", {{"Host", "evil.example:" + P}}, 403, "acesso negado: host nao permitido"},
        {"GET", {{"Host", "127.0.0.1.evil.example:" + P}}, 403, "acesso negado: host nao permitido"},
        {"GET", {{"Host", "127.0.0.1:1" + P}}, 403, "acesso negado: host nao permitido"},
        {"GET", {{"Host", ""}}, 403, "acesso negado: host nao permitido"},
        {"OPTIONS", {{"Host", "evil.example"}}, 403, "acesso negado: host nao permitido"},
        // Reading is allowed from anywhere on this machine; changing only from our pages.
        {"GET", {{"Origin", "http://evil.example"}}, 200, ""},
        {"POST", {{"Origin", "http://evil.example"}}, 403, "acesso negado: origem nao permitida"},
        {"POST", {{"Origin", "null"}}, 403, "acesso negado: origem nao permitida"},
        {"POST", {{"Origin", "http://127.0.0.1:1"}}, 403, "acesso negado: origem nao permitida"},
        {"POST", {{"Origin", "https://127.0.0.1:" + P}}, 403, "acesso negado: origem nao permitida"},
        {"PUT", {{"Origin", "http://evil.example"}}, 403, "acesso negado: origem nao permitida"},
        {"POST", {{"Origin", "http://127.0.0.1:" + P}}, 404, ""},
        {"POST", {{"Origin", "http://localhost:" + P}}, 404, ""},
        {"POST", {}, 404, ""},
        {"OPTIONS", {{"Origin", "http://evil.example"}}, 204, ""},
    };
    for (const auto& C : Cases) {
        std::string What = C.Method;
        for (const auto& H : C.Headers)
            What += " " + H.first + "=" + H.second;
        THttpReply R = HttpRequest(Port, C.Method, "/api/status", "", C.Headers);
        ASSERT_TRUE(R.Ok) << What;
        EXPECT_EQ(R.Status, C.Status) << What;
        ExpectFrameHeaders(R, What);
        if (!C.Error.empty()) {
            EXPECT_EQ(R.Header("content-type"), "application/json") << What;
            EXPECT_EQ(R.Body, "{\"ok\":false,\"error\":\"" + C.Error + "\"}") << What;
        }
    }
}

TEST_F(ServerTest, WithATokenEveryRequestMustCarryIt) {
    Srv = MakeServer(0, {"127.0.0.1", "Tok-3n.value-0123456789"});
    StartServer();
    const std::string Denied = R"({"ok":false,"error":"acesso negado: token ausente ou invalido"})";
    struct TCase {
        std::string Method, Path;
        THeaderList Headers;
        int Status;
    } Cases[] = {
        {"GET", "/api/status", {}, 403},
        {"OPTIONS", "/api/status", {}, 403},
        {"GET", "/api/status", {{"Authorization", "Bearer wrong"}}, 403},
        {"GET", "/api/status", {{"Authorization", "Bearer Tok-3n.valu"}}, 403},
        {"GET", "/api/status", {{"Authorization", "Bearer Tok-3n.value-0123456789"}}, 200},
        {"GET", "/api/status", {{"Authorization", "bearer Tok-3n.value-0123456789"}}, 200},
        {"GET",
         "/api/status",
         {{"Cookie", "a=1; ridizidaze_token_" + std::to_string(Port) + "=Tok-3n.value-0123456789; b=2"}},
         200},
        {"GET", "/api/status", {{"Cookie", "ridizidaze_token_" + std::to_string(Port) + "=Tok-3n"}}, 403},
        {"GET", "/api/status?token=Tok-3n.value-0123456789", {}, 200},
        {"GET", "/api/status?token=nope", {}, 403},
        {"POST", "/api/status?token=Tok-3n.value-0123456789", {}, 403}, // the query only opens the UI
        // On loopback the names of this machine only, token or not.
        {"GET",
         "/api/status",
         {{"Host", "studio.lan:" + std::to_string(Port)},
          {"Authorization", "Bearer Tok-3n.value-0123456789"}},
         403},
        {"POST",
         "/api/x",
         {{"Authorization", "Bearer Tok-3n.value-0123456789"}, {"Origin", "http://evil.example"}},
         403},
        {"POST",
         "/api/x",
         {{"Authorization", "Bearer Tok-3n.value-0123456789"},
          {"Origin", "http://127.0.0.1:" + std::to_string(Port)}},
         404},
    };
    for (const auto& C : Cases) {
        THttpReply R = HttpRequest(Port, C.Method, C.Path, "", C.Headers);
        const std::string What =
            C.Method + " " + C.Path + (C.Headers.empty() ? "" : " " + C.Headers.back().second);
        ASSERT_TRUE(R.Ok) << What;
        EXPECT_EQ(R.Status, C.Status) << What;
        if (C.Status == 403 && C.Headers.size() < 2) {
            EXPECT_EQ(R.Body, Denied) << What;
        }
    }
    THttpReply Login = HttpGet(Port, "/?token=Tok-3n.value-0123456789");
    EXPECT_EQ(Login.Status, 200);
    EXPECT_EQ(Login.Header("set-cookie"), "ridizidaze_token_" + std::to_string(Port) +
                                              "=Tok-3n.value-0123456789; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_FALSE(HttpGet(Port, "/api/status", {{"Authorization", "Bearer Tok-3n.value-0123456789"}})
                     .HasHeader("set-cookie"));
}

TEST_F(ServerTest, ListeningBeyondLoopbackNeedsAToken) {
    // Without a token of its own the server takes the station's secret.
    Srv = MakeServer(0, {"0.0.0.0", ""});
    StartServer();
    EXPECT_EQ(HttpGet(Port, "/api/status", {{"Authorization", ""}}).Status, 403);
    EXPECT_EQ(HttpGet(Port, "/api/status", {{"Authorization", "Bearer " + TestAccessToken()}}).Status, 200);
    Srv->Stop();

    // A token that could be guessed is refused too.
    Srv = MakeServer(0, {"0.0.0.0", "abc123-01234567"});
    Srv->Start();
    ASSERT_TRUE(WaitUntil([&] { return !Srv->StartError().empty(); }, 5000));
    EXPECT_EQ(Srv->StartError(), "EAccessError: token de acesso curto demais (minimo 16 caracteres)");
    Srv->Stop();

    Srv = MakeServer(0, {"0.0.0.0", "abc123-0123456789"});
    StartServer();
    EXPECT_EQ(HttpGet(Port, "/api/status").Status, 403);
    EXPECT_EQ(HttpGet(Port, "/api/status", {{"Authorization", "Bearer abc123-0123456789"}}).Status, 200);

    struct TCase {
        const char* Address;
        bool Loopback;
    } Cases[] = {{"127.0.0.1", true}, {"127.1.2.3", true},     {"localhost", true},  {"::1", true},
                 {"0.0.0.0", false},  {"192.168.0.10", false}, {"128.0.0.1", false}, {"", false}};
    for (const auto& C : Cases)
        EXPECT_EQ(IsLoopbackAddress(C.Address), C.Loopback) << C.Address;
    EXPECT_TRUE(IsValidAccessToken("aZ09-._~+/="));
    EXPECT_FALSE(IsValidAccessToken(""));
    EXPECT_FALSE(IsValidAccessToken("a b"));
    EXPECT_FALSE(IsValidAccessToken("a;b"));
}
