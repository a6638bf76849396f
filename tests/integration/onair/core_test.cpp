// A whole broadcast on the on-air core against a real icecast2: the player's
// items heard in order on one connection with an effect pressed over the
// third, and the test tone.
#include "engine/uonaircore.h"
#include "onair_profile.h"
#include "support/audio.h"
#include "support/enginewatch.h"
#include "support/icecast.h"
#include "support/listener.h"
#include "support/program.h"
#include "support/streamlistener.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

// The server and the profile take the same password, so the source login succeeds; the
// refused-password test changes only the profile's copy.
const char* const Password = OnAirCorePassword;

// Every broadcast here is Icecast2 on loopback in the profile's fixed format. Only the port, the
// mount and the audio source vary between tests.
TStreamProfile Profile(int Port, const std::string& Mount, const std::string& Source) {
    return OnAirCoreProfile(stIcecast2, Port, Mount, Source);
}

// Saves the listener's raw stream bytes to a file and decodes that file. The callers read the
// returned samples at 16000 Hz.
std::vector<int16_t> Decoded(const TTempDir& Dir, const TStreamListener& L) {
    WriteFileText(Dir.File("heard.mp3"), L.Bytes);
    return RecordListener(Dir.File("heard.mp3"), 120);
}

} // namespace

namespace {

// The player's side of a broadcast for a list of files of 2 s each: every
// item in turn, the items heard recorded by their place in the list.
struct TListPlayer {
    // Files is held by reference, so the vector passed in must outlive the player and the
    // callbacks it attaches to the core.
    explicit TListPlayer(const std::vector<std::string>& AFiles) : Files(AFiles) {}
    const std::vector<std::string>& Files;
    // The core's callbacks and the test thread share this state: Heard is guarded by Lock and Idle
    // is atomic. The tests bind the members in declaration order, so reordering them breaks those
    // bindings.
    struct TState {
        std::mutex Lock;
        std::vector<uint64_t> Heard;
        std::atomic<bool> Idle{false};
    } State;
    void Attach(TOnAirCore& Core) {
        Core.Player.NextItem = [this](const TDeckItem* After) -> std::optional<TDeckItem> {
            // Items are chained by Tag: a null After starts at index 0, and after tag N comes
            // Files[N+1]. With four files, the item after tag 3 would be index 4, which equals the
            // size, so the list ends with nullopt.
            const size_t I = After ? After->Tag + 1 : 0;
            if (I >= Files.size()) return std::nullopt;
            return TDeckItem{Files[I], 0, 2.0, I};
        };
        // The second argument is ignored; only the order of the tags is checked.
        Core.Player.OnHeard = [this](const TDeckItem& It, uint64_t) {
            std::lock_guard<std::mutex> L(State.Lock);
            State.Heard.push_back(It.Tag);
        };
        Core.Player.OnIdle = [this] { State.Idle = true; };
    }
};

} // namespace

TEST(OnAirCore, ThePlayersItemsAndAnEffectAreHeardInOrderOnOneConnection) {
    TTempDir Dir;
    std::vector<std::string> Files;
    // Each item gets its own frequency, so the order of items can be read back from the decoded
    // stream.
    for (int Hz : {300, 500, 700, 900}) {
        Files.push_back(Dir.File(std::to_string(Hz) + ".mp3"));
        MakeTone(Files.back(), Hz, 2);
    }
    // The effect is 1500 Hz, a frequency no item uses, so its run stands apart from the items'.
    MakeTone(Dir.File("pad.wav"), 1500, 0.5);
    TIcecastServer Server(TIcecastOptions{Password, "admin-pw"});
    TStreamListener Listener(Server.Port(), "/player.mp3", true);

    TOnAirCore Core;
    TListPlayer List{Files};
    List.Attach(Core);
    auto& [Lock, Heard, Idle] = List.State;
    std::string Err;
    ASSERT_TRUE(Core.Start(Profile(Server.Port(), "/player.mp3", "player"), "ffmpeg", {}, Err)) << Err;
    // Three reports mean the third item (700 Hz) has started.
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::lock_guard<std::mutex> L(Lock);
            return Heard.size() >= 3;
        },
        20000));
    // Waiting puts the effect inside the third item rather than at its start, so 700 Hz is heard
    // on both sides of 1500.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(Core.PlayEffect(Dir.File("pad.wav"), nullptr)) << "decoded on demand";
    ASSERT_TRUE(WaitUntil([&] { return Idle.load(); }, 20000));
    // Gives the end of the last item time on air before Stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_FALSE(Core.Failed()) << Core.Error();
    Core.Stop();
    EXPECT_TRUE(ChildFFmpegs().empty()) << "the broadcast's end leaves no helper";
    ASSERT_TRUE(WaitUntil([&] { return Listener.Ended(); }, 10000));
    Listener.Join();
    // One connection means the stream was never dropped and rejoined.
    EXPECT_EQ(Listener.Connections, 1);
    {
        std::lock_guard<std::mutex> L(Lock);
        EXPECT_EQ(Heard, (std::vector<uint64_t>{0, 1, 2, 3}));
    }
    const auto Runs = ToneRuns(Decoded(Dir, Listener), 16000, {300, 500, 700, 900, 1500}, 0.05);
    // The third item goes on after the effect: 300, 500, 700, then 1500, then 700 again, then 900.
    EXPECT_EQ(ToneOrder(Runs), (std::vector<int>{300, 500, 700, 1500, 700, 900}));
}

TEST(OnAirCore, TheTestToneGoesOnAir) {
    TTempDir Dir;
    TIcecastServer Server(TIcecastOptions{Password, "admin-pw"});
    TStreamListener Listener(Server.Port(), "/tone.mp3", true);
    TOnAirCore Core;
    std::string Err;
    ASSERT_TRUE(Core.Start(Profile(Server.Port(), "/tone.mp3", "test"), "ffmpeg", {}, Err)) << Err;
    ASSERT_TRUE(Listener.WaitFlowing(2.0, 20000));
    Core.Stop();
    ASSERT_TRUE(WaitUntil([&] { return Listener.Ended(); }, 10000));
    Listener.Join();
    // Only the 440 Hz test tone may be found in what the listener heard.
    EXPECT_EQ(ToneOrder(ToneRuns(Decoded(Dir, Listener), 16000, {440}, 0.05)), (std::vector<int>{440}));
}

TEST(OnAirCore, ARefusedPasswordIsTheServersAnswerAndNothingRuns) {
    TIcecastServer Server(TIcecastOptions{Password, "admin-pw"});
    TStreamProfile P = Profile(Server.Port(), "/x.mp3", "test");
    P.Password = "wrong-one";
    TOnAirCore Core;
    std::string Err;
    EXPECT_FALSE(Core.Start(P, "ffmpeg", {}, Err));
    // The server's refusal reaches the caller as its status code.
    EXPECT_NE(Err.find("401"), std::string::npos) << Err;
    EXPECT_FALSE(Core.Running());
}

TEST(OnAirCore, AfterTheServerIsGoneANewConnectionCarriesOnWhereTheItemsAre) {
    TTempDir Dir;
    const std::vector<int> Tones{300, 400, 500, 600, 700, 800};
    std::vector<std::string> Files;
    for (int Hz : Tones) {
        Files.push_back(Dir.File(std::to_string(Hz) + ".mp3"));
        MakeTone(Files.back(), Hz, 2);
    }
    // Held by pointer so the server can be destroyed and a new one made on the same port.
    auto Server = std::make_unique<TIcecastServer>(TIcecastOptions{Password, "admin-pw"});
    const int Port = Server->Port();
    TOnAirCore Core;
    TListPlayer List{Files};
    List.Attach(Core);
    auto& [Lock, Heard, Idle] = List.State;
    std::string Err;
    ASSERT_TRUE(Core.Start(Profile(Port, "/back.mp3", "player"), "ffmpeg", {}, Err)) << Err;
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::lock_guard<std::mutex> L(Lock);
            return Heard.size() >= 2;
        },
        20000));
    Server.reset();
    ASSERT_TRUE(WaitUntil([&] { return Core.Failed(); }, 10000)) << "the lost connection is told";
    Server = std::make_unique<TIcecastServer>(TIcecastOptions{Password, "admin-pw", false, Port});
    // Retried until the new server accepts the source.
    ASSERT_TRUE(WaitUntil([&] { return Core.ReconnectOutput({}, Err); }, 10000)) << Err;
    EXPECT_FALSE(Core.Failed());
    // The listener joins only after the reconnect, so it hears only what follows it.
    TStreamListener Listener(Port, "/back.mp3", true);
    ASSERT_TRUE(WaitUntil([&] { return Idle.load(); }, 30000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    Core.Stop();
    ASSERT_TRUE(WaitUntil([&] { return Listener.Ended(); }, 10000));
    Listener.Join();
    {
        std::lock_guard<std::mutex> L(Lock);
        // All six items were reported heard, so the items kept advancing while the server was
        // down.
        EXPECT_EQ(Heard, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5})) << "the items kept their time meanwhile";
    }
    // The new connection carries the items from where they had got to, in order, to the last.
    const auto Order = ToneOrder(ToneRuns(Decoded(Dir, Listener), 16000, Tones, 0.05));
    // The tones ascend in list order, so a sorted result means the order was kept. Items played
    // during the outage may be missing, but the last one, 800 Hz, must be there.
    ASSERT_GE(Order.size(), 2u);
    EXPECT_EQ(Order.back(), 800);
    EXPECT_TRUE(std::is_sorted(Order.begin(), Order.end())) << ::testing::PrintToString(Order);
}
