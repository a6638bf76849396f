// The local monitor on a real PulseAudio whose only (default) sink is a null
// sink: what the studio would hear is captured from the sink's monitor.
#include "player/umonitor.h"
#include "profile/uconfig.h"
#include "support/audio.h"
#include "support/listener.h"
#include "support/procs.h"
#include "support/program.h"
#include "support/pulse.h"
#include "support/tempdir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {
// Children of this test whose executable is named Name.
int ChildrenNamed(const std::string& Name) {
    int N = 0;
    for (const auto& E : std::filesystem::directory_iterator("/proc")) {
        const std::string Id = E.path().filename();
        if (Id.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t Pid = std::stoi(Id);
        if (ProcessParent(Pid) != getpid() || !ProcessAlive(Pid)) continue;
        if (std::filesystem::path(ProcessExe(Pid)).filename() == Name) ++N;
    }
    return N;
}

class Monitor : public ::testing::Test {
  protected:
    void SetUp() override {
        Config.Update([](TStreamProfile& P) { P.FfmpegPath = "/usr/bin/ffmpeg"; });
    }
    TPulseServer Pulse;
    TTempDir Dir;
    TStreamConfig Config;
    TLocalMonitor Mon{Config};
};
} // namespace

TEST_F(Monitor, PlaysTheFileOnTheDefaultOutput) {
    const std::string Song = Dir.File("a880.wav");
    MakeTone(Song, 880, 6);
    ASSERT_TRUE(Mon.StartLocalPlay(Song, 0, 100));
    EXPECT_TRUE(Mon.PlayOk());
    EXPECT_EQ(Mon.LocalPath(), Song);
    EXPECT_NEAR(DominantFrequency(CaptureSink(Pulse, 1.5), 8000), 880, 15);

    // Two starts in a row: one monitor.
    ASSERT_TRUE(Mon.StartLocalPlay(Song, 1, 100));
    ASSERT_TRUE(Mon.StartLocalPlay(Song, 2, 100));
    EXPECT_EQ(ChildrenNamed("ffplay"), 1);

    const pid_t Pid = Mon.Pid();
    Mon.KillProcess();
    EXPECT_TRUE(WaitProcessGone(Pid, 2000));
    EXPECT_FALSE(Mon.PlayOk());
    EXPECT_EQ(Mon.LocalPath(), "");
    EXPECT_EQ(ChildrenNamed("ffplay"), 0);
    EXPECT_LT(Rms(CaptureSink(Pulse, 1)), 50);
}

TEST_F(Monitor, VolumeScalesWhatIsHeard) {
    const std::string Song = Dir.File("a440.wav");
    MakeTone(Song, 440, 8);
    ASSERT_TRUE(Mon.StartLocalPlay(Song, 0, 100));
    // Levels of what sounds: on a busy machine a start may come late in a capture.
    const double Full = SoundingRms(CaptureSink(Pulse, 1.5));
    ASSERT_TRUE(Mon.StartLocalPlay(Song, 2, 50));
    const double Half = SoundingRms(CaptureSink(Pulse, 1.5));
    ASSERT_GT(Full, 1000);
    EXPECT_NEAR(Half / Full, 0.5, 0.075);
}

TEST_F(Monitor, SeekStartsWhereAsked) {
    const std::string Song = Dir.File("two.wav");
    MakeTones(Song, {{440, 3}, {660, 3}});
    ASSERT_TRUE(Mon.StartLocalPlay(Song, 3.5, 100));
    EXPECT_NEAR(DominantFrequency(CaptureSink(Pulse, 1), 8000), 660, 15);
}

TEST_F(Monitor, AToolThatEndsAtOnceLeavesNothingRunning) {
    // A tool that gives up at once, as ffplay does on a file it cannot
    // decode (the real one may take longer than the confirmation on a busy
    // machine; the player's own tests cover that case).
    std::filesystem::create_directory(Dir.File("bin"));
    WriteFileText(Dir.File("bin/ffmpeg"), "#!/bin/sh\nexit 1\n");
    WriteFileText(Dir.File("bin/ffplay"), "#!/bin/sh\nexit 1\n");
    std::filesystem::permissions(Dir.File("bin/ffplay"), std::filesystem::perms::owner_all);
    Config.Update([&](TStreamProfile& P) { P.FfmpegPath = Dir.File("bin/ffmpeg"); });
    const std::string Song = Dir.File("song.mp3");
    WriteFileText(Song, std::string(4096, 'z'));
    EXPECT_FALSE(Mon.StartLocalPlay(Song, 0, 100));
    EXPECT_TRUE(Mon.EndedAtStart());
    EXPECT_FALSE(Mon.PlayOk());
    EXPECT_EQ(Mon.LocalPath(), "");
    EXPECT_EQ(Mon.Pid(), 0);
    EXPECT_TRUE(ZombieChildren(getpid()).empty());
}

TEST_F(Monitor, WithoutFFplayFFmpegPlays) {
    // FFmpeg alone in its folder: the monitor falls back to it.
    std::filesystem::create_directory(Dir.File("bin"));
    std::filesystem::create_symlink("/usr/bin/ffmpeg", Dir.File("bin/ffmpeg"));
    Config.Update([&](TStreamProfile& P) { P.FfmpegPath = Dir.File("bin/ffmpeg"); });
    ASSERT_EQ(Mon.FFplayExe(), "");
    const std::string Song = Dir.File("a660.wav");
    MakeTone(Song, 660, 6);
    ASSERT_TRUE(Mon.StartLocalPlay(Song, 0, 50));
    EXPECT_NEAR(DominantFrequency(CaptureSink(Pulse, 1.5), 8000), 660, 15);
    EXPECT_EQ(ChildrenNamed("ffmpeg"), 1);
    Mon.KillProcess();
    EXPECT_TRUE(WaitUntil([] { return ChildrenNamed("ffmpeg") == 0; }, 2000));
}
