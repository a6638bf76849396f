/*
 * Tests the statistics fetcher: first the tag extractor on its own, then whole fetches against
 * fake HTTP servers on loopback ports. Each test starts a TFakeStatsServer, sets per-path answers
 * with Answer before fetching, and then checks both the TStreamStats it gets back and the requests
 * the server logged. The cases follow the order the fetcher is expected to keep. It asks /stats
 * first and asks /status-json.xsl only after /stats gets an HTTP error. It follows redirects, and
 * it refuses at once when host or port cannot be used.
 */
#include "engine/ustats.h"
#include "support/tempdir.h"

#include <chrono>
#include <gtest/gtest.h>
#include <httplib.h>
#include <map>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <vector>

// ---------------------------------------------------------------------------
// ExtractTagSafe

TEST(ExtractTagSafe, Table) {
    // One row of the table: the XML text, the tag asked for, and the raw text expected between the
    // tags.
    struct Case {
        const char* Xml;
        const char* Tag;
        const char* Want;
    };
    // An exact-case match is looked for first and a case-insensitive one only as a fallback. So
    // the upper-case A wins over an earlier lower-case a. An exact opening tag with a differently
    // cased closing tag gives "" instead of falling back. Mixed-case pairs match when no exact one
    // exists, and an empty tag name gives "".
    const Case cases[] = {
        {"<A>1</A>", "A", "1"},
        {"<X><A>first</A><A>second</A></X>", "A", "first"},
        {"<A> 12 </A>", "A", " 12 "},                       // not trimmed
        {"<T>Rock &amp; Roll</T>", "T", "Rock &amp; Roll"}, // no entity decoding
        {"<A><B>x</B></A>", "A", "<B>x</B>"},               // nested tags kept raw
        {"<A>open only", "A", ""},                          // no closing tag
        {"<A></A>", "A", ""},
        {"none here", "A", ""},
        {"<currentlisteners>7</currentlisteners>", "CURRENTLISTENERS", "7"}, // case-insensitive fallback
        {"<CurrentListeners>8</CURRENTLISTENERS>", "currentlisteners", "8"},
        {"<a>lower</a><A>exact</A>", "A", "exact"},         // exact case wins
        {"<A>exact but</a> closed in lower case", "A", ""}, // exact opening needs exact closing
        {"<ab>no</ab><A>yes</A>", "A", "yes"},              // whole tag names only
        {"<A>x</A>", "", ""},
    };
    // The XML and the tag are streamed on failure, so the failing row can be found in the output.
    for (const Case& c : cases)
        EXPECT_EQ(ExtractTagSafe(c.Xml, c.Tag), c.Want) << c.Xml << " / " << c.Tag;
}

// Empty() is the failure value: Ok is false and every count and text is zero or empty.
TEST(StatsFetcher, Empty) {
    TStreamStats e = TStatsFetcher::Empty();
    EXPECT_FALSE(e.Ok);
    EXPECT_EQ(e.CurrentListeners, 0);
    EXPECT_EQ(e.UniqueListeners, 0);
    EXPECT_EQ(e.PeakListeners, 0);
    EXPECT_EQ(e.MaxListeners, 0);
    EXPECT_EQ(e.StreamStatus, 0);
    // The four strings are joined, so the sum is "" only if each one is empty.
    EXPECT_EQ(e.SongTitle + e.ServerTitle + e.Bitrate + e.ErrorMsg, "");
}

// ---------------------------------------------------------------------------
// Against a fake statistics server on a loopback port

namespace {

// An HTTP server on 127.0.0.1 that answers /stats and /status-json.xsl with
// what the test gives (404 for a path without an answer; for a 3xx status the
// body is the Location) and records the requests it sees.
class TFakeStatsServer {
  public:
    // One logged request: the path, the query rebuilt from the parsed parameters, and the
    // User-Agent header.
    struct TRequest {
        std::string Path, Query, UserAgent;
    };

    TFakeStatsServer() {
        // SO_REUSEADDR only: a port that is taken must fail to bind.
        FServer.set_socket_options([](socket_t S) {
            int one = 1;
            setsockopt(S, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        });
        // The ".*" pattern sends every GET path to this one handler, so a path with no answer
        // reaches the 404 branch below.
        FServer.Get(".*", [this](const httplib::Request& Req, httplib::Response& Res) {
            std::lock_guard<std::mutex> L(FLock);
            std::string query;
            // Parameters are joined with & in the container's order; the fetcher sends a single
            // one, giving for example sid=1.
            for (const auto& [k, v] : Req.params)
                query += (query.empty() ? "" : "&") + k + "=" + v;
            // The request is logged before the answer lookup, so a 404 is counted too;
            // IcecastFallback relies on this when it expects two requests.
            FRequests.push_back({Req.path, query, Req.get_header_value("User-Agent")});
            auto it = FAnswers.find(Req.path);
            if (it == FAnswers.end()) {
                Res.status = 404;
                Res.set_content("not found", "text/plain");
                return;
            }
            Res.status = it->second.first;
            if (Res.status >= 300 && Res.status < 400)
                Res.set_header("Location", it->second.second); // a redirect's body is its target
            else
                Res.set_content(it->second.second, "text/xml");
        });
        // Another process can take the port between FreeLoopbackPort's check and this bind, and
        // with SO_REUSEADDR alone the bind then fails, so up to five ports are tried.
        for (int attempt = 0; attempt < 5 && FPort == 0; ++attempt) {
            int port = FreeLoopbackPort();
            if (FServer.bind_to_port("127.0.0.1", port)) FPort = port;
        }
        // This throw happens before the listening thread is started, so no thread is left to join.
        if (FPort == 0) throw std::runtime_error("fake statistics server: no port");
        // listen_after_bind runs the accept loop on this thread until stop is called.
        FThread = std::thread([this] { FServer.listen_after_bind(); });
        // The socket listens from bind_to_port on; wait for the accept loop too.
        for (int i = 0; i < 5000 && !FServer.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // stop must come before join: the thread only returns once the accept loop ends.
    ~TFakeStatsServer() {
        FServer.stop();
        FThread.join();
    }

    // A new answer replaces the old one for that path. The handler reads the map under the same
    // lock, so answers can change between fetches while the server keeps running.
    void Answer(const std::string& Path, int Status, const std::string& Body) {
        std::lock_guard<std::mutex> L(FLock);
        FAnswers[Path] = {Status, Body};
    }
    // Returns a copy taken under the lock, so the caller can inspect it while requests may still
    // arrive.
    std::vector<TRequest> Requests() {
        std::lock_guard<std::mutex> L(FLock);
        return FRequests;
    }
    int Port() const { return FPort; }
    // The host is padded with spaces so every fetch also checks that the fetcher trims it.
    TStreamProfile Profile(int32_t StreamID = 1) const {
        TStreamProfile p;
        p.Host = " 127.0.0.1 ";
        p.Port = FPort;
        p.StreamID = StreamID;
        return p;
    }

  private:
    httplib::Server FServer;
    std::thread FThread;
    int FPort = 0;
    std::mutex FLock;
    std::map<std::string, std::pair<int, std::string>> FAnswers;
    std::vector<TRequest> FRequests;
};

// A complete SHOUTcast statistics document whose song title holds an escaped ampersand.
const char* const ShoutcastStats = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>"
                                   "<SHOUTCASTSERVER><CURRENTLISTENERS>5</CURRENTLISTENERS>"
                                   "<PEAKLISTENERS>9</PEAKLISTENERS><MAXLISTENERS>100</MAXLISTENERS>"
                                   "<UNIQUELISTENERS>4</UNIQUELISTENERS><AVERAGETIME>61</AVERAGETIME>"
                                   "<SERVERGENRE>Samba</SERVERGENRE><SERVERTITLE>Radio Teste</SERVERTITLE>"
                                   "<SONGTITLE>Artista &amp; Banda - Musica</SONGTITLE>"
                                   "<STREAMHITS>12</STREAMHITS><STREAMSTATUS>1</STREAMSTATUS>"
                                   "<BITRATE>128</BITRATE><CONTENT>audio/mpeg</CONTENT>"
                                   "</SHOUTCASTSERVER>";

} // namespace

TEST(StatsFetcher, ShoutcastDocument) {
    TFakeStatsServer srv;
    srv.Answer("/stats", 200, ShoutcastStats);
    // Stream 0 is given here, and the logged query below shows it is sent as sid=1.
    TStreamStats s = TStatsFetcher::Fetch(srv.Profile(0));
    EXPECT_TRUE(s.Ok) << s.ErrorMsg;
    EXPECT_EQ(s.CurrentListeners, 5);
    EXPECT_EQ(s.UniqueListeners, 4);
    EXPECT_EQ(s.PeakListeners, 9);
    EXPECT_EQ(s.MaxListeners, 100);
    EXPECT_EQ(s.StreamStatus, 1);
    // The entity stays escaped because ExtractTagSafe does no decoding.
    EXPECT_EQ(s.SongTitle, "Artista &amp; Banda - Musica");
    EXPECT_EQ(s.ServerTitle, "Radio Teste");
    EXPECT_EQ(s.Bitrate, "128");
    EXPECT_EQ(s.ErrorMsg, "");

    // One request: stream 0 asks for stream 1, with the program's user agent.
    auto reqs = srv.Requests();
    // ASSERT stops the test before reqs[0] is read from an empty vector.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Path, "/stats");
    EXPECT_EQ(reqs[0].Query, "sid=1");
    EXPECT_EQ(reqs[0].UserAgent, "RidizIdaze/1.0");
}

TEST(StatsFetcher, ShoutcastStreamNumbersAndTagForms) {
    struct Case {
        int32_t StreamID;
        const char* Body;
        const char* WantQuery;
        int32_t WantListeners;
        int32_t WantPeak;
        const char* WantSong;
    };
    // The cases below show several rules. Non-positive stream ids (-4) are sent as sid=1. Lower-
    // and mixed-case tags are still read, and a non-numeric peak (x) reads as 0. A 200 answer with
    // a non-empty body is Ok even when it holds no statistics tags at all.
    const Case cases[] = {
        {3, ShoutcastStats, "sid=3", 5, 9, "Artista &amp; Banda - Musica"},
        {-4, ShoutcastStats, "sid=1", 5, 9, "Artista &amp; Banda - Musica"},
        {2,
         "<shoutcastserver><currentlisteners>17</currentlisteners><peaklisteners>20</peaklisteners>"
         "<songtitle>baixa</songtitle></shoutcastserver>",
         "sid=2", 17, 20, "baixa"},
        {1, "<CurrentListeners>3</CurrentListeners><PEAKLISTENERS>x</PEAKLISTENERS>", "sid=1", 3, 0, ""},
        {1, "<html>not statistics</html>", "sid=1", 0, 0, ""},
    };
    // Each case gets a fresh server, so its log holds exactly this fetch's requests.
    for (const Case& c : cases) {
        TFakeStatsServer srv;
        srv.Answer("/stats", 200, c.Body);
        TStreamStats s = TStatsFetcher::Fetch(srv.Profile(c.StreamID));
        EXPECT_TRUE(s.Ok) << c.Body << ": " << s.ErrorMsg;
        EXPECT_EQ(s.CurrentListeners, c.WantListeners) << c.Body;
        EXPECT_EQ(s.PeakListeners, c.WantPeak) << c.Body;
        EXPECT_EQ(s.SongTitle, c.WantSong) << c.Body;
        auto reqs = srv.Requests();
        ASSERT_EQ(reqs.size(), 1u) << c.Body;
        EXPECT_EQ(reqs[0].Query, c.WantQuery);
    }
}

// An empty 200 body is an error that ends the fetch; the Icecast answer set up here is never
// requested.
TEST(StatsFetcher, EmptyShoutcastBody) {
    TFakeStatsServer srv;
    srv.Answer("/stats", 200, "");
    srv.Answer("/status-json.xsl", 200, "{\"icestats\":{\"source\":{\"listeners\":3,\"x\":1}}}");
    TStreamStats s = TStatsFetcher::Fetch(srv.Profile());
    EXPECT_FALSE(s.Ok);
    EXPECT_EQ(s.ErrorMsg, "Resposta vazia");
    EXPECT_EQ(srv.Requests().size(), 1u); // no second request after an answer
}

// front answers /stats with a 302 pointing at srv, and srv's log of one request shows the redirect
// was followed to it.
TEST(StatsFetcher, RedirectsAreFollowed) {
    TFakeStatsServer srv;
    srv.Answer("/stats", 200, ShoutcastStats);
    TFakeStatsServer front;
    front.Answer("/stats", 302, "http://127.0.0.1:" + std::to_string(srv.Port()) + "/stats?sid=1");
    TStreamStats s = TStatsFetcher::Fetch(front.Profile());
    EXPECT_TRUE(s.Ok) << s.ErrorMsg;
    EXPECT_EQ(s.CurrentListeners, 5);
    EXPECT_EQ(srv.Requests().size(), 1u);
}

TEST(StatsFetcher, IcecastFallback) {
    struct Case {
        int StatusJsonCode;
        const char* StatusJson;
        bool WantOk;
        int32_t WantListeners;
    };
    // A listeners key with surrounding spaces, in the last position, inside an array, or as the
    // first of several mounts is read. A key whose value is null or 1.5 still counts as Ok with 0.
    // No key, or a 500 answer, is a failure.
    const Case cases[] = {
        {200, "{\"icestats\":{\"source\":{\"genre\":\"x\",\"listeners\":12,\"listenurl\":\"u\"}}}", true, 12},
        {200, "{\"icestats\":{\"source\":{\"listeners\": 7 ,\"x\":1}}}", true, 7},
        // The count is the last key of its object, or in an array.
        {200, "{\"icestats\":{\"source\":{\"genre\":\"x\",\"listeners\":12}}}", true, 12},
        {200, "{\"a\":[{\"listeners\":4}]}", true, 4},
        // Several mounts: the first count in the document.
        {200, "{\"icestats\":{\"source\":[{\"listeners\":2,\"m\":\"/a\"},{\"listeners\":9,\"m\":\"/b\"}]}}",
         true, 2},
        // The key without a readable number.
        {200, "{\"icestats\":{\"source\":{\"listeners\":null,\"x\":1}}}", true, 0},
        {200, "{\"icestats\":{\"source\":{\"listeners\" : 5}}}", true, 5},
        {200, "{\"icestats\":{\"source\":{\"listeners\":1.5,\"x\":1}}}", true, 0},
        // No count at all, or the second request fails too: the first request's error.
        {200, "{\"icestats\":{\"host\":\"127.0.0.1\"}}", false, 0},
        {500, "{\"listeners\":3,}", false, 0},
    };
    // /stats has no answer here, so it gets a 404 and the fetcher moves on to /status-json.xsl.
    for (const Case& c : cases) {
        TFakeStatsServer srv;
        srv.Answer("/status-json.xsl", c.StatusJsonCode, c.StatusJson);
        TStreamStats s = TStatsFetcher::Fetch(srv.Profile());
        EXPECT_EQ(s.Ok, c.WantOk) << c.StatusJson;
        EXPECT_EQ(s.CurrentListeners, c.WantListeners) << c.StatusJson;
        // On failure the error reported is the one from the /stats request, not from the second
        // request.
        EXPECT_EQ(s.ErrorMsg, c.WantOk ? "" : "HTTP 404 Not Found") << c.StatusJson;
        // The Icecast path fills only the current count; the SHOUTcast-only numbers stay zero.
        EXPECT_EQ(s.PeakListeners + s.UniqueListeners + s.MaxListeners + s.StreamStatus, 0);
        auto reqs = srv.Requests();
        ASSERT_EQ(reqs.size(), 2u) << c.StatusJson;
        EXPECT_EQ(reqs[0].Path, "/stats");
        EXPECT_EQ(reqs[1].Path, "/status-json.xsl");
        EXPECT_EQ(reqs[1].UserAgent, "RidizIdaze/1.0");
    }
}

// Several stations on one server: the count of the profile's own mount.
TEST(StatsFetcher, IcecastCountOfTheProfilesMount) {
    // Two mounts in one source array. The first mount has a string value holding a brace and an
    // escaped quote, which the scan for the mount's object must skip over.
    const std::string two = "{\"icestats\":{\"admin\":\"x\",\"source\":["
                            "{\"listeners\":0,\"listenurl\":\"http://127.0.0.1:8000/a\",\"n\":\"{\\\"}\"},"
                            "{\"genre\":\"g\",\"listeners\":1,\"listenurl\":\"http://127.0.0.1:8000/b\"}]}}";
    struct Case {
        const char* Mount;
        int32_t Want;
    };
    // The mount is matched with or without its leading slash and after trimming. "/", "" and an
    // unknown mount all fall back to the first count, which is 0 from /a.
    const Case cases[] = {
        {"/b", 1},
        {"b", 1},
        {" /b ", 1},
        {"/a", 0},
        // No mount, or one the server does not name: the first count.
        {"/", 0},
        {"", 0},
        {"/c", 0},
    };
    // One server serves every case because the answer is the same each time; each fetch builds a
    // new profile.
    TFakeStatsServer srv;
    srv.Answer("/status-json.xsl", 200, two);
    for (const Case& c : cases) {
        TStreamProfile p = srv.Profile();
        p.Mount = c.Mount;
        TStreamStats s = TStatsFetcher::Fetch(p);
        EXPECT_TRUE(s.Ok) << c.Mount;
        EXPECT_EQ(s.CurrentListeners, c.Want) << '"' << c.Mount << '"';
    }
    // The count stands after the address, or the mount's object holds another object.
    srv.Answer("/status-json.xsl", 200,
               "{\"source\":[{\"listenurl\":\"http://h/a\",\"listeners\":7},"
               "{\"listenurl\":\"http://h/b\",\"meta\":{\"x\":[1,2]},\"listeners\":3}]}");
    TStreamProfile p = srv.Profile();
    p.Mount = "/b";
    // /b gives 3, so the nested meta object does not end the search in /b early.
    EXPECT_EQ(TStatsFetcher::Fetch(p).CurrentListeners, 3);
    p.Mount = "/";
    // "/" names no mount, so the first count in the document, 7, is taken.
    EXPECT_EQ(TStatsFetcher::Fetch(p).CurrentListeners, 7);
}

// A SHOUTcast v1 server takes its source on the base port + 1 (the profile's
// port) and serves its pages on the base port.
TEST(StatsFetcher, ShoutcastV1AsksTheBasePort) {
    TFakeStatsServer srv;
    srv.Answer("/stats", 200, ShoutcastStats);
    TStreamProfile p = srv.Profile();
    // For this server type the fetcher asks the profile's port minus one.
    p.ServerType = stShoutcast1;
    // srv listens on the base port, so the profile gets the port one above it.
    p.Port = srv.Port() + 1;
    TStreamStats s = TStatsFetcher::Fetch(p);
    EXPECT_TRUE(s.Ok) << s.ErrorMsg;
    EXPECT_EQ(s.CurrentListeners, 5);
    // Port 1 gives a base port of 0, which is refused the same way as a missing port.
    p.Port = 1;
    EXPECT_EQ(TStatsFetcher::Fetch(p).ErrorMsg, "Host/porta nao configurados");
}

TEST(StatsFetcher, NoHostOrPort) {
    struct Case {
        const char* Host;
        int32_t Port;
    };
    // An empty or blank host, and a zero or negative port, are all refused before any request is
    // made.
    const Case cases[] = {{"", 8000}, {"   ", 8000}, {"127.0.0.1", 0}, {"127.0.0.1", -1}};
    for (const Case& c : cases) {
        TStreamProfile p;
        p.Host = c.Host;
        p.Port = c.Port;
        TStreamStats s = TStatsFetcher::Fetch(p);
        EXPECT_FALSE(s.Ok);
        EXPECT_EQ(s.ErrorMsg, "Host/porta nao configurados") << '"' << c.Host << "\" " << c.Port;
    }
    // A null configuration pointer gives the same error instead of a fetch.
    EXPECT_EQ(TStatsFetcher::Fetch(static_cast<const TStreamConfig*>(nullptr)).ErrorMsg,
              "Host/porta nao configurados");
}

TEST(StatsFetcher, ServerDownGivesTheFirstRequestsError) {
    TStreamConfig cfg;
    // The port was only checked as free to bind, and nothing listens there, so the connection is
    // refused.
    int port = FreeLoopbackPort(); // nothing listens there
    // Update hands the callback the profile to change in place.
    cfg.Update([&](TStreamProfile& P) {
        P.Host = "127.0.0.1";
        P.Port = port;
    });
    TStreamStats s = TStatsFetcher::Fetch(&cfg);
    EXPECT_FALSE(s.Ok);
    // The message names the host and port of the /stats request, even though the fallback request
    // fails as well.
    EXPECT_EQ(s.ErrorMsg, "Falha ao conectar em 127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(s.CurrentListeners, 0);
}
