// The now-playing sender against a recording fake HTTP server: the request
// each server type gets, the answers it reads as taken or refused, and the
// sender's thread (newest title wins, one log line per title, reset).
#include "engine/umetadata.h"

#include "base/ucharset.h"

#include "engine/ustreamer.h"
#include "platform/upaths.h"
#include "support/fakehttp.h"
#include "support/program.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

// The @, & and space in the password must be escaped wherever it goes into a query.
const char* const Pass = "p@ss&w rd";
// Accents, an ampersand, quotes and a plus: every one must reach the server unchanged.
const char* const Song = "João Gilberto - Café & 'Chá' + 100%";

TStreamProfile ProfileFor(TServerType Type, int Port) {
    TStreamProfile P;
    P.ServerType = Type;
    P.Host = "127.0.0.1";
    P.Port = Port;
    P.Username = "source";
    P.Password = Pass;
    P.Mount = "live.mp3";
    P.StreamID = 0;
    return P;
}

// Both parts are trimmed, and " - " joins them only when both are non-empty.
TEST(NowPlayingText, ArtistAndTitle) {
    struct TCase {
        const char* Artist;
        const char* Title;
        const char* Want;
    } Cases[] = {
        {"Artista", "Titulo", "Artista - Titulo"},
        {"", "Titulo", "Titulo"},
        {"  ", " Titulo ", "Titulo"},
        {"Artista", "", "Artista"},
        {"", "", ""},
        {"Zé & Cia", "Ação 'x'", "Zé & Cia - Ação 'x'"},
    };
    for (const TCase& C : Cases)
        EXPECT_EQ(NowPlayingText(C.Artist, C.Title), C.Want) << C.Artist << "|" << C.Title;
}

TEST(MetadataRequest, PathAndPortForEachServerType) {
    // UrlEncode leaves only unreserved characters and % escapes, so the encoded song cannot add an
    // & or an = to the query.
    const std::string Enc = UrlEncode(Song);
    // Nothing of the song can end its value or add a parameter.
    EXPECT_EQ(Enc.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%"),
              std::string::npos)
        << Enc;
    struct TCase {
        TServerType Type;
        const char* Mount;
        int32_t StreamID;
        std::string Path;
        int32_t AdminPort;
    } Cases[] = {
        {stIcecast2, "live.mp3", 0,
         "/admin/metadata?mount=%2Flive.mp3&mode=updinfo&charset=UTF-8&song=" + Enc, 8000},
        {stIcecast1, " /a b ", 0, "/admin/metadata?mount=%2Fa%20b&mode=updinfo&charset=UTF-8&song=" + Enc,
         8000},
        {stIcecast2, "", 0, "/admin/metadata?mount=%2F&mode=updinfo&charset=UTF-8&song=" + Enc, 8000},
        {stShoutcast1, "/", 0,
         "/admin.cgi?pass=p%40ss%26w%20rd&mode=updinfo&song=" + UrlEncode(Utf8ToLatin1(Song)), 7999},
        {stShoutcast2, "/", 0, "/admin.cgi?sid=1&pass=p%40ss%26w%20rd&mode=updinfo&song=" + Enc, 8000},
        {stShoutcast2, "/", 7, "/admin.cgi?sid=7&pass=p%40ss%26w%20rd&mode=updinfo&song=" + Enc, 8000},
    };
    for (const TCase& C : Cases) {
        TStreamProfile P = ProfileFor(C.Type, 8000);
        P.Mount = C.Mount;
        P.StreamID = C.StreamID;
        EXPECT_EQ(MetadataRequestPath(P, Song), C.Path) << P.ServerTypeToStr();
        EXPECT_EQ(P.ListenerPort(), C.AdminPort) << P.ServerTypeToStr();
    }
}

// A SHOUTcast v1 server gets ISO-8859-1 unless the profile says it shows
// UTF-8; every other kind always gets UTF-8.
TEST(MetadataRequest, ShoutcastV1TitlesInItsCharacterSet) {
    const std::string Accented = "Zé do Teste - Canção";
    const std::string Latin1 = "Z\xE9 do Teste - Can\xE7\xE3o";
    struct TCase {
        TServerType Type;
        bool TitleUtf8;
        std::string Sent;
    } Cases[] = {
        {stShoutcast1, false, Latin1}, {stShoutcast1, true, Accented}, {stShoutcast2, false, Accented},
        {stIcecast2, false, Accented}, {stIcecast1, false, Accented},
    };
    for (const TCase& C : Cases) {
        TStreamProfile P = ProfileFor(C.Type, 8000);
        P.TitleUtf8 = C.TitleUtf8;
        const std::string Path = MetadataRequestPath(P, Accented);
        // Everything after "&song=" is taken, because the song is the last parameter of every
        // path.
        EXPECT_EQ(Path.substr(Path.find("&song=") + 6), UrlEncode(C.Sent))
            << P.ServerTypeToStr() << " " << C.TitleUtf8;
    }
}

TEST(MetadataRequest, EachServerTypeGetsItsRequest) {
    TFakeHttpServer Server([](const httplib::Request&, httplib::Response& Res) {
        Res.set_content("<iceresponse><message>ok</message><return>1</return></iceresponse>", "text/xml");
    });
    for (TServerType Type : {stIcecast2, stIcecast1, stShoutcast1, stShoutcast2}) {
        // A SHOUTcast v1 profile is given the fake server's port plus one, since its port is one
        // below the profile's, as ListenerPort showed. That way its request still reaches the fake
        // server.
        TStreamProfile P = ProfileFor(Type, Type == stShoutcast1 ? Server.Port() + 1 : Server.Port());
        SCOPED_TRACE(P.ServerTypeToStr());
        std::string Err;
        EXPECT_EQ(SendMetadataUpdate(P, Song, Err), TMetadataAnswer::Taken) << Err;
        const TSeenRequest R = Server.Requests().back();
        EXPECT_EQ(R.Method, "GET");
        EXPECT_EQ(R.Param("song"), Type == stShoutcast1 ? Utf8ToLatin1(Song) : Song);
        EXPECT_EQ(R.Param("mode"), "updinfo");
        EXPECT_NE(R.Header("User-Agent").find("Mozilla"), std::string::npos);
        // SHOUTcast gets the password as the pass parameter with no basic credentials. Icecast
        // gets basic credentials "source:password" and no pass parameter.
        if (P.IsShoutcast()) {
            EXPECT_EQ(R.Path, "/admin.cgi");
            EXPECT_EQ(R.Param("pass"), Pass);
            EXPECT_EQ(R.Param("sid"), Type == stShoutcast2 ? "1" : "");
            EXPECT_EQ(R.BasicCredentials(), "");
        } else {
            EXPECT_EQ(R.Path, "/admin/metadata");
            EXPECT_EQ(R.Param("mount"), "/live.mp3");
            EXPECT_EQ(R.Param("charset"), "UTF-8");
            EXPECT_EQ(R.Param("pass"), "");
            EXPECT_EQ(R.BasicCredentials(), std::string("source:") + Pass);
        }
    }
    // Each of the four types made exactly one request.
    EXPECT_EQ(Server.Requests().size(), 4u);
}

TEST(MetadataRequest, AnswersThatSayNo) {
    struct TCase {
        int Status;
        std::string Body;
        TMetadataAnswer Want;
        std::string ErrStart;
    } Cases[] = {
        {401, "", TMetadataAnswer::Refused, "senha recusada (HTTP 401)"},
        {403, "", TMetadataAnswer::Refused, "senha recusada (HTTP 403)"},
        {200, "<iceresponse><return>0</return></iceresponse>", TMetadataAnswer::Refused,
         "o servidor recusou o titulo"},
        {200, "<html>Invalid Password</html>", TMetadataAnswer::Refused, "o servidor recusou o titulo"},
        {400, "Source does not exist", TMetadataAnswer::Failed, "HTTP 400"},
        {500, "", TMetadataAnswer::Failed, "HTTP 500"},
        // A redirect is not followed: the request carries the password.
        {302, "", TMetadataAnswer::Failed, "HTTP 302"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Status);
        TFakeHttpServer Server([&](const httplib::Request&, httplib::Response& Res) {
            Res.status = C.Status;
            if (C.Status == 302) Res.set_header("Location", "http://127.0.0.1:1/elsewhere");
            Res.set_content(C.Body, "text/html");
        });
        std::string Err;
        EXPECT_EQ(SendMetadataUpdate(ProfileFor(stShoutcast2, Server.Port()), Song, Err), C.Want);
        // rfind with position 0 matches only at the start, so this checks that Err begins with
        // ErrStart.
        EXPECT_EQ(Err.rfind(C.ErrStart, 0), 0u) << Err;
        // No error text may contain the password.
        EXPECT_EQ(Err.find(Pass), std::string::npos) << Err;
        // A single request per send means there is no retry inside SendMetadataUpdate and the
        // redirect is not followed.
        EXPECT_EQ(Server.Requests().size(), 1u);
    }
}

TEST(MetadataRequest, NoServerOrNoPassword) {
    std::string Err;
    // Nobody listens on a free loopback port, so the send fails with the message for a server that
    // does not answer.
    EXPECT_EQ(SendMetadataUpdate(ProfileFor(stIcecast2, FreeLoopbackPort()), Song, Err),
              TMetadataAnswer::Failed);
    EXPECT_EQ(Err, "servidor nao atende");
    TStreamProfile P = ProfileFor(stIcecast2, 8000);
    // A blank password counts as empty and is refused with its own message.
    P.Password = "  ";
    EXPECT_EQ(SendMetadataUpdate(P, Song, Err), TMetadataAnswer::Refused);
    EXPECT_EQ(Err, "host ou senha vazios");
}

// ---- The sender's thread ------------------------------------------------------------

struct TLogLines {
    // The sender calls the log from its own thread, so the lines are guarded by a mutex.
    std::mutex Lock;
    std::vector<std::string> Lines;
    void Add(const std::string& S) {
        std::lock_guard<std::mutex> L(Lock);
        Lines.push_back(S);
    }
    std::vector<std::string> Get() {
        std::lock_guard<std::mutex> L(Lock);
        return Lines;
    }
};

// Paths resolve to their song through a table; unknown paths to "".
std::string SongOf(const std::string& Path) {
    if (Path == "/m/a.mp3") return "Artista A - Faixa A";
    if (Path == "/m/b.mp3") return "Artista B - Faixa B";
    if (Path == "/m/c.mp3") return "Artista C - Faixa C";
    return "";
}

TEST(NowPlayingSender, TheNewestTitleWinsAndEachIsLoggedOnce) {
    std::atomic<bool> Hold{true};
    TFakeHttpServer Server([&](const httplib::Request&, httplib::Response& Res) {
        // The first answer is slow: titles pile up meanwhile.
        WaitUntil([&] { return !Hold.load(); }, 2000);
        Res.set_content("<iceresponse><return>1</return></iceresponse>", "text/xml");
    });
    TLogLines Log;
    TNowPlayingSender Sender([&](const std::string& M) { Log.Add(M); }, SongOf);
    const TStreamProfile P = ProfileFor(stIcecast2, Server.Port());
    Sender.Announce(P, "/m/a.mp3");
    // The test waits until a's request has reached the server, so that b and c come while a is
    // still under way.
    ASSERT_TRUE(WaitUntil([&] { return Server.Requests().size() == 1; }, 3000));
    Sender.Announce(P, "/m/b.mp3");
    Sender.Announce(P, "/m/c.mp3");
    Hold.store(false);
    ASSERT_TRUE(Sender.WaitIdle(5000));

    std::vector<std::string> Sent;
    for (const TSeenRequest& R : Server.Requests())
        Sent.push_back(R.Param("song"));
    // Of b and c, which arrived while a was waiting, only the newest, c, is sent.
    EXPECT_EQ(Sent, (std::vector<std::string>{"Artista A - Faixa A", "Artista C - Faixa C"}));
    EXPECT_EQ(Log.Get(), (std::vector<std::string>{"Titulo enviado ao servidor: Artista A - Faixa A",
                                                   "Titulo enviado ao servidor: Artista C - Faixa C"}));
    EXPECT_EQ(Sender.LastSent(), "Artista C - Faixa C");
}

TEST(NowPlayingSender, AFileWithoutTagsIsAnnouncedByItsFileName) {
    TFakeHttpServer Server(
        [](const httplib::Request&, httplib::Response& Res) { Res.set_content("ok", "text/plain"); });
    // The log callback is empty here. SongOf gives "" for this path, so the title sent is the file
    // name without its folder and extension.
    TNowPlayingSender Sender({}, SongOf);
    Sender.Announce(ProfileFor(stShoutcast2, Server.Port()), "/music/Sem Tags - 01.mp3");
    ASSERT_TRUE(Sender.WaitIdle(5000));
    ASSERT_EQ(Server.Requests().size(), 1u);
    EXPECT_EQ(Server.Requests()[0].Param("song"), "Sem Tags - 01");
    EXPECT_EQ(Sender.LastSent(), "Sem Tags - 01");
}

TEST(NowPlayingSender, RefusedOrAbsentAdminGivesOneLinePerTitle) {
    struct TCase {
        const char* Name;
        bool Listening;
        int Status;
        const char* Reason;
        size_t Requests; // per title
    } Cases[] = {
        {"wrong password", true, 401, "senha recusada (HTTP 401)", 1},
        {"no admin interface", false, 0, "servidor nao atende", 3},
        {"no such mount yet", true, 400, "HTTP 400 Bad Request", 3},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TFakeHttpServer Server(
            [&](const httplib::Request&, httplib::Response& Res) { Res.status = C.Status; });
        TLogLines Log;
        // The 50 is passed through as the sender's third argument for these failing cases.
        TNowPlayingSender Sender([&](const std::string& M) { Log.Add(M); }, SongOf, 50);
        const TStreamProfile P = ProfileFor(stIcecast2, C.Listening ? Server.Port() : FreeLoopbackPort());
        for (const char* Path : {"/m/a.mp3", "/m/b.mp3"}) {
            Sender.Announce(P, Path);
            ASSERT_TRUE(Sender.WaitIdle(10000));
        }
        const std::string Why = std::string("(") + C.Reason + "): ";
        // Whatever the reason, each title gives one log line, which carries the reason in
        // parentheses.
        EXPECT_EQ(Log.Get(), (std::vector<std::string>{
                                 "Titulo nao enviado ao servidor " + Why + "Artista A - Faixa A",
                                 "Titulo nao enviado ao servidor " + Why + "Artista B - Faixa B"}));
        // The Requests column shows that a refusal (401) is asked once per title while a failure
        // (400) is asked three times. With nobody listening, the fake server sees no request at
        // all.
        EXPECT_EQ(Server.Requests().size(), C.Listening ? 2 * C.Requests : 0u);
        // No title was taken, so LastSent stays empty.
        EXPECT_EQ(Sender.LastSent(), "");
    }
}

TEST(NowPlayingSender, ResetForgetsTheTitleAndAnAnswerStillUnderWay) {
    std::atomic<bool> Hold{false};
    TFakeHttpServer Server([&](const httplib::Request&, httplib::Response& Res) {
        WaitUntil([&] { return !Hold.load(); }, 2000);
        Res.set_content("ok", "text/plain");
    });
    TNowPlayingSender Sender({}, SongOf);
    const TStreamProfile P = ProfileFor(stIcecast2, Server.Port());
    Sender.Announce(P, "/m/a.mp3");
    ASSERT_TRUE(Sender.WaitIdle(5000));
    EXPECT_EQ(Sender.LastSent(), "Artista A - Faixa A");
    // Reset clears the title that was last sent.
    Sender.Reset();
    EXPECT_EQ(Sender.LastSent(), "");

    Hold.store(true);
    Sender.Announce(P, "/m/b.mp3");
    ASSERT_TRUE(WaitUntil([&] { return Server.Requests().size() == 2; }, 3000));
    // Reset comes while b's request is still held at the server. The answer that arrives after
    // Hold is released must not set LastSent.
    Sender.Reset(); // off air while the server still thinks
    Hold.store(false);
    ASSERT_TRUE(Sender.WaitIdle(5000));
    EXPECT_EQ(Sender.LastSent(), "");
}

TEST(NowPlayingSender, DestructionDoesNotWaitForWaitingTitles) {
    TFakeHttpServer Server([](const httplib::Request&, httplib::Response& Res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Res.set_content("ok", "text/plain");
    });
    const auto Begin = std::chrono::steady_clock::now();
    {
        TNowPlayingSender Sender({}, SongOf);
        const TStreamProfile P = ProfileFor(stIcecast2, Server.Port());
        Sender.Announce(P, "/m/a.mp3");
        WaitUntil([&] { return Server.Requests().size() == 1; }, 3000);
        // b is announced while a's 300 ms reply is still under way, so b is still waiting when the
        // sender is destroyed.
        Sender.Announce(P, "/m/b.mp3");
    }
    // Destruction finishes well within 5 s, and b never reaches the server.
    EXPECT_LT(std::chrono::steady_clock::now() - Begin, std::chrono::seconds(5));
    EXPECT_EQ(Server.Requests().size(), 1u) << "the waiting title is dropped";
}

// ---- The engine's part ------------------------------------------------------------------

TEST(EngineNowPlaying, OnlyThePlayerSourceWithTheOptionOnSendsTitles) {
    TTempDir Data;
    // The engine writes its log into this data folder, and the test reads it back below.
    SetDataFolder(Data.Path());
    TFakeHttpServer Server(
        [](const httplib::Request&, httplib::Response& Res) { Res.set_content("ok", "text/plain"); });
    TStreamConfig Config;
    Config.Set(ProfileFor(stIcecast2, Server.Port()));
    TStreamEngine Engine(Config);
    Engine.OnGetPlayerFile = [](TStreamEngine*) { return std::string("/music/Minha Faixa.mp3"); };
    struct TCase {
        const char* Source;
        bool TestTone;
        bool Send;
        size_t Requests;
    } Cases[] = {
        {"player", false, false, 0}, {"test", true, true, 0},
        {"device", false, true, 0},  {"player", true, true, 0}, // the test tone wins over the player
        {"player", false, true, 1},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(std::string(C.Source) + (C.Send ? " on" : " off") + (C.TestTone ? " tone" : ""));
        Config.Update([&](TStreamProfile& P) {
            P.AudioSource = C.Source;
            P.TestTone = C.TestTone;
            P.SendNowPlaying = C.Send;
        });
        Engine.AnnounceOnAir();
        // When no request is expected, 200 ms pass first so that an unwanted request has time to
        // arrive before the count is checked.
        if (C.Requests == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_TRUE(WaitUntil([&] { return Server.Requests().size() == C.Requests; }, 5000));
    }
    // Without the host's answer the file-name title goes out.
    EXPECT_EQ(Server.Requests()[0].Param("song"), "Minha Faixa");
    // The engine's NowPlaying shows the title it sent.
    EXPECT_TRUE(WaitUntil([&] { return Engine.NowPlaying() == "Minha Faixa"; }, 5000));
    EXPECT_NE(ReadFileText(Data.File("ridizidaze-log.txt")).find("Titulo enviado ao servidor: Minha Faixa"),
              std::string::npos);
    Engine.Stop();
    // Stop clears the now-playing title.
    EXPECT_EQ(Engine.NowPlaying(), "");
}

} // namespace
