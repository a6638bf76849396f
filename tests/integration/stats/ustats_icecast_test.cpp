#include "engine/ustats.h"
#include "support/icecast.h"
#include "support/listener.h"
#include "support/spawn.h"

#include <future>
#include <gtest/gtest.h>

namespace {
TStreamProfile ProfileFor(const TIcecastServer& Ice, TServerType Type) {
    TStreamProfile p;
    p.ServerType = Type;
    p.Host = "127.0.0.1";
    // A SHOUTcast v1 profile holds the source port, one above the listener port.
    p.Port = Type == stShoutcast1 ? Ice.Port() + 1 : Ice.Port();
    p.Password = Ice.SourcePassword();
    return p;
}
} // namespace

// A real Icecast has no SHOUTcast statistics page: the count comes from its
// status-json.xsl, whatever server type the profile names.
TEST(StatsIcecast, ListenerCountOfALiveMount) {
    TIcecastServer ice("stats-source", "stats-admin");

    // Nothing on air: the status document has no listener count, so the
    // answer is the first request's error.
    TStreamStats idle = TStatsFetcher::Fetch(ProfileFor(ice, stIcecast2));
    EXPECT_FALSE(idle.Ok);
    EXPECT_EQ(idle.ErrorMsg.rfind("HTTP 404", 0), 0u) << idle.ErrorMsg;

    TTestProcess source;
    source.Start({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                  "sine=frequency=440", "-t", "8", "-c:a", "libmp3lame", "-f", "mp3",
                  ice.SourceUrl("/live.mp3")});
    ASSERT_TRUE(ice.WaitForMount("/live.mp3", 8000)) << ice.Log();

    TStreamStats none = TStatsFetcher::Fetch(ProfileFor(ice, stIcecast2));
    EXPECT_TRUE(none.Ok) << none.ErrorMsg;
    EXPECT_EQ(none.CurrentListeners, 0);

    // Two listeners.
    auto a = std::async(std::launch::async, [&] { return RecordListener(ice.ListenerUrl("/live.mp3"), 3); });
    auto b = std::async(std::launch::async, [&] { return RecordListener(ice.ListenerUrl("/live.mp3"), 3); });
    ASSERT_TRUE(ice.WaitForListeners("/live.mp3", 2, 8000)) << ice.Log();
    for (TServerType type : {stIcecast2, stShoutcast2, stShoutcast1}) {
        TStreamStats s = TStatsFetcher::Fetch(ProfileFor(ice, type));
        EXPECT_TRUE(s.Ok) << s.ErrorMsg;
        EXPECT_EQ(s.CurrentListeners, ice.Listeners("/live.mp3"));
        EXPECT_EQ(s.CurrentListeners, 2);
        EXPECT_EQ(s.ErrorMsg, "");
        EXPECT_EQ(s.SongTitle + s.ServerTitle + s.Bitrate, ""); // SHOUTcast-only fields stay empty
    }
    EXPECT_FALSE(a.get().empty());
    EXPECT_FALSE(b.get().empty());
}

TEST(StatsIcecast, StoppedServer) {
    TStreamProfile p;
    {
        TIcecastServer ice("s", "a");
        p = ProfileFor(ice, stShoutcast2);
    }
    TStreamStats s = TStatsFetcher::Fetch(p);
    EXPECT_FALSE(s.Ok);
    EXPECT_EQ(s.ErrorMsg, "Falha ao conectar em 127.0.0.1:" + std::to_string(p.Port));
}
