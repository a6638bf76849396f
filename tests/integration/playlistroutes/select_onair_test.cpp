// On air with the player as the source, selecting another playlist item
// switches the live stream: a listener on a real Icecast hears the chosen
// track and stays connected.
#include "../routes/routes_fixture.h"

#include "playlist/uplaylist.h"
#include "support/audio.h"
#include "support/icecast.h"
#include "support/pulse.h"
#include "support/streamlistener.h"

#include <thread>

TEST_F(RoutesTest, SelectOnAirSwitchesTheLiveStream) {
    TPulseServer Pulse; // the studio's monitor plays into it
    TTempDir Media;
    {
        TPlaylist List(Data.File("ridizidaze-playlist.json"));
        for (const auto& [Name, Hz] :
             std::vector<std::pair<std::string, int>>{{"a.wav", 880}, {"b.wav", 660}, {"c.wav", 440}}) {
            MakeTone(Media.File(Name), Hz, 30);
            ASSERT_GE(List.AddFile(Media.File(Name), true), 0);
        }
        List.SaveToFile();
    }
    TIcecastServer Ice("select-source-pw", "select-admin-pw");
    StartProgram(Pulse.Env());
    const THttpReply Started = Post(
        "/api/start", R"({"serverType":"Icecast2","host":"127.0.0.1","port":)" + std::to_string(Ice.Port()) +
                          R"(,"password":"select-source-pw","mount":"/select.mp3",)"
                          R"("audioSource":"player","codec":"MP3","bitrate":64,"sampleRate":44100})");
    ASSERT_EQ(Started.Body, "{\"ok\":true}") << BootLog();

    ASSERT_TRUE(Ice.WaitForMount("/select.mp3", 15000)) << Ice.Log();

    // One listener for the whole test, past the server's burst on connect
    // before the selection: from then on data reaches it as it is sent.
    TStreamListener Listener(Ice.Port(), "/select.mp3");
    ASSERT_TRUE(Listener.WaitFlowing(2.5, 15000)) << Ice.Log();
    const auto Asked = TStreamListener::TClock::now();
    const THttpReply Sel = Post("/api/playlist/select", "{\"index\":2}");
    EXPECT_EQ(Sel.Body, "{\"ok\":true}");
    EXPECT_EQ(Sel.Header("content-type"), CPlain);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // Not dropped: one connection, still open, whose data kept coming.
    EXPECT_TRUE(Listener.JoinStillConnected());
    const std::vector<TStreamListener::TWindow> Heard = Listener.Windows(0.25);
    ASSERT_FALSE(Heard.empty());
    EXPECT_GE(std::chrono::duration<double>(Heard.back().Arrived - Asked).count(), 3.5);
    EXPECT_NEAR(HeardBy(Heard, Asked), 880, 15) << "the first track until the selection";
    const std::optional<double> After = SecondsUntilHeard(Heard, Asked, 440);
    ASSERT_TRUE(After) << "the chosen track never reached the listener\n" << BootLog();
    EXPECT_LE(*After, 2.0) << "the chosen track reached the listener late";
    RecordProperty("heardAfterSelectSec", std::to_string(*After));
    EXPECT_NEAR(Heard.back().Hz, 440, 15) << "the chosen track goes on";
    EXPECT_EQ(nlohmann::json::parse(Get("/api/playlist").Body)["index"], 2);
    EXPECT_EQ(Post("/api/stop").Body, "{\"ok\":true}");
}
