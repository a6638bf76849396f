// On air with the player as the source, selecting another playlist item
// switches the live stream: a listener on a real Icecast hears the chosen
// track and stays connected.
#include "../routes/routes_fixture.h"

#include "playlist/uplaylist.h"
#include "support/audio.h"
#include "support/icecast.h"
#include "support/listener.h"
#include "support/pulse.h"

#include <future>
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

    // One listener for the whole test.
    constexpr int Rate = 8000;
    constexpr double Seconds = 12;
    auto Heard = std::async(std::launch::async,
                            [&] { return RecordListener(Ice.ListenerUrl("/select.mp3"), Seconds, Rate); });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const THttpReply Sel = Post("/api/playlist/select", "{\"index\":2}");
    EXPECT_EQ(Sel.Body, "{\"ok\":true}");
    EXPECT_EQ(Sel.Header("content-type"), CPlain);
    const std::vector<int16_t> S = Heard.get();
    // Not dropped: the whole recording arrived.
    ASSERT_GE(S.size(), static_cast<size_t>(Seconds * Rate * 0.9));
    const auto Window = [&](double From, double To) {
        return DominantFrequency(std::vector<int16_t>(S.begin() + static_cast<long>(From * Rate),
                                                      S.begin() + static_cast<long>(To * Rate)),
                                 Rate);
    };
    EXPECT_NEAR(Window(0.5, 2.0), 880, 15);                     // before the selection
    EXPECT_NEAR(Window(Seconds - 3.5, Seconds - 0.5), 440, 15); // the chosen track
    EXPECT_EQ(nlohmann::json::parse(Get("/api/playlist").Body)["index"], 2);
    EXPECT_EQ(Post("/api/stop").Body, "{\"ok\":true}");
}
