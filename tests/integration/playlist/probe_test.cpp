// Duration measuring with the real FFmpeg tools: both modes, tags, files that
// cannot be measured, the background worker and its saves, and measurements
// that arrive after the list was edited.
#include "playlist/uplaylist.h"
#include "playlist_support.h"
#include "support/procs.h"
#include "support/program.h"
#include "support/spawn.h"
#include "support/tempdir.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The tool's path from PATH (it must be installed).
std::string Which(const std::string& Name) {
    const std::string P = FindInPath(Name);
    EXPECT_FALSE(P.empty()) << Name << " is not installed";
    return P;
}

void WriteScript(const std::string& Path, const std::string& Body) {
    WriteFileText(Path, "#!/bin/sh\n" + Body);
    ASSERT_EQ(chmod(Path.c_str(), 0755), 0);
}

int CountLines(const std::string& Path) {
    const std::string T = fs::exists(Path) ? ReadFileText(Path) : std::string();
    return static_cast<int>(std::count(T.begin(), T.end(), '\n'));
}

class Probe : public ::testing::Test {
  protected:
    static inline TTempDir* Files = nullptr;
    static std::string F(const std::string& Name) { return Files->File(Name); }

    static void SetUpTestSuite() {
        Files = new TTempDir;
        MakeToneFile(F("tone.mp3"), 3.5, {"-c:a", "libmp3lame", "-b:a", "128k"});
        MakeToneFile(F("tone.wav"), 2);
        MakeToneFile(F("short.wav"), 0.1);
        MakeToneFile(
            F("tagged.mp3"), 2,
            {"-c:a", "libmp3lame", "-metadata", "title=Canção & 'Aspas'", "-metadata", "artist=Zé Ninguém"});
        MakeToneFile(F("tagged.flac"), 2,
                     {"-metadata", "TITLE=Vorbis Title", "-metadata", "ARTIST=Vorbis Artist"});
        WriteFileText(F("damaged.mp3"), std::string(4096, '\x5a'));
        // Ogg and Opus keep their tags with the audio stream.
        MakeToneFile(F("tagged.ogg"), 2,
                     {"-c:a", "libvorbis", "-metadata:s:a:0", "title=Ogg Title", "-metadata:s:a:0",
                      "artist=Ogg Artist"});
        MakeToneFile(F("tagged.opus"), 2,
                     {"-c:a", "libopus", "-metadata:s:a:0", "title=Opus Title", "-metadata:s:a:0",
                      "artist=Opus Artist"});
        WriteFileText(F("empty.mp3"), "");
    }
    static void TearDownTestSuite() {
        delete Files;
        Files = nullptr;
    }

    TTempDir Tools; // the folder where the measuring tool is looked for
    void SetUp() override { TPlaylist::SetProbeToolFolder(Tools.Path()); }
    void TearDown() override { TPlaylist::SetProbeToolFolder(""); }

    // A tool in the tool folder that notes each start in Log, then runs Real.
    void LoggingTool(const std::string& Name, const std::string& Real, const std::string& Log) {
        WriteScript(Tools.File(Name), "echo \"$@\" >> '" + Log + "'\nexec " + Real + " \"$@\"\n");
    }
};

TEST_F(Probe, BothModesMeasureKnownDurations) {
    struct {
        const char* Mode;
        const char* Tool; // placed in the tool folder; none: the ffmpeg of PATH
    } Modes[] = {{"PATH ffmpeg", nullptr}, {"ffmpeg", "ffmpeg"}, {"ffprobe", "ffprobe"}};
    for (const auto& M : Modes) {
        SCOPED_TRACE(M.Mode);
        for (const char* T : {"ffmpeg", "ffprobe"})
            fs::remove(Tools.File(T));
        if (M.Tool) fs::create_symlink(Which(M.Tool), Tools.File(M.Tool));
        EXPECT_NEAR(TPlaylist::ProbeDuration(F("tone.mp3")), 3.5, 0.08);
        EXPECT_NEAR(TPlaylist::ProbeDuration(F("tone.wav")), 2.0, 0.01);
        EXPECT_EQ(TPlaylist::ProbeDuration(F("short.wav")), 0); // 0.1 s counts as not measured
        EXPECT_EQ(TPlaylist::ProbeDuration(F("damaged.mp3")), 0);
        EXPECT_EQ(TPlaylist::ProbeDuration(F("missing.mp3")), 0);
        EXPECT_EQ(TPlaylist::ProbeDuration(""), 0);
        EXPECT_NEAR(TPlaylist::ProbeFileDuration(F("tone.wav")), 2.0, 0.01);

        const TProbeInfo Tagged = TPlaylist::ProbeFile(F("tagged.mp3"));
        EXPECT_NEAR(Tagged.DurationSec, 2.0, 0.08);
        EXPECT_EQ(Tagged.Title, "Canção & 'Aspas'");
        EXPECT_EQ(Tagged.Artist, "Zé Ninguém");
        const TProbeInfo Vorbis = TPlaylist::ProbeFile(F("tagged.flac"));
        EXPECT_EQ(Vorbis.Title, "Vorbis Title");
        EXPECT_EQ(Vorbis.Artist, "Vorbis Artist");
        for (const char* Name : {"tagged.ogg", "tagged.opus"}) {
            const TProbeInfo Stream = TPlaylist::ProbeFile(F(Name));
            const std::string Kind = std::string(Name) == "tagged.ogg" ? "Ogg" : "Opus";
            EXPECT_NEAR(Stream.DurationSec, 2.0, 0.05) << Name;
            EXPECT_EQ(Stream.Title, Kind + " Title");
            EXPECT_EQ(Stream.Artist, Kind + " Artist");
        }
        // Files with nothing to play: a conclusive measurement with its reason.
        const TProbeInfo Empty = TPlaylist::ProbeFile(F("empty.mp3"));
        EXPECT_TRUE(Empty.Conclusive);
        EXPECT_EQ(Empty.Problem, "arquivo vazio");
        const TProbeInfo Damaged = TPlaylist::ProbeFile(F("damaged.mp3"));
        EXPECT_TRUE(Damaged.Conclusive);
        EXPECT_EQ(Damaged.Problem, "formato nao reconhecido");
        const TProbeInfo Short = TPlaylist::ProbeFile(F("short.wav"));
        EXPECT_TRUE(Short.Conclusive);
        EXPECT_EQ(Short.Problem, "curto demais");
        const TProbeInfo Plain = TPlaylist::ProbeFile(F("tone.wav"));
        EXPECT_EQ(Plain.Title, "");
        EXPECT_EQ(Plain.Artist, "");
    }
}

TEST_F(Probe, WithoutAnyToolNothingIsMeasured) {
    WriteScript(Tools.File("ffmpeg"), "exit 1\n"); // a tool that prints nothing
    EXPECT_EQ(TPlaylist::ProbeDuration(F("tone.wav")), 0);
    fs::remove(Tools.File("ffmpeg"));
    WriteFileText(Tools.File("ffprobe"), "not a program"); // cannot be started
    EXPECT_EQ(TPlaylist::ProbeDuration(F("tone.wav")), 0);
}

TEST_F(Probe, AToolThatDoesNotEndIsEndedAndSaysNothingAboutTheFile) {
    // A tool that prints its banner and would then run for a minute.
    const std::string PidFile = Tools.File("pid");
    WriteScript(Tools.File("ffmpeg"),
                "echo $$ > '" + PidFile +
                    "'\n"
                    "printf 'Input #0, mp3, from \"x\":\\n  Metadata:\\n    title           : "
                    "Duration: fake\\n  Duration: 00:03:35.50, start: 0.025057, bitrate: 128 "
                    "kb/s\\n' >&2\n"
                    "exec sleep 60\n");
    const TProbeInfo Info = TPlaylist::ProbeFile(F("tone.wav"));
    EXPECT_DOUBLE_EQ(Info.DurationSec, 215.5);
    EXPECT_EQ(Info.Title, "Duration: fake");
    EXPECT_FALSE(Info.Conclusive);
    const pid_t Pid = static_cast<pid_t>(std::stol(ReadFileText(PidFile)));
    EXPECT_FALSE(ProcessAlive(Pid)) << "the measuring process was left running";
    EXPECT_TRUE(ZombieChildren(getpid()).empty());

    // A tool that ends without a word about the file: nothing is concluded.
    WriteScript(Tools.File("ffmpeg"), "exit 1\n");
    TTempDir Data;
    TPlaylist List(Data.File("list.json"));
    List.AddFile(F("tone.wav"), true);
    EXPECT_EQ(List.GetItem(0).State, TItemState::Pending) << "the tool's failure is not the file's";
}

TEST_F(Probe, AddFileWithProbingAndEnsureDuration) {
    TTempDir Data;
    TPlaylist List(Data.File("list.json"));
    EXPECT_EQ(List.AddFile(F("tagged.mp3"), true), 0);
    TPlaylistItem I = List.GetItem(0);
    EXPECT_NEAR(I.DurationSec, 2.0, 0.08);
    EXPECT_EQ(I.Title, "Canção & 'Aspas'");
    EXPECT_EQ(I.Artist, "Zé Ninguém");

    EXPECT_EQ(List.AddFile(F("tone.wav"), false), 1);
    EXPECT_EQ(List.GetItem(1).DurationSec, 0);
    EXPECT_NEAR(List.EnsureDuration(1), 2.0, 0.01);
    EXPECT_NEAR(List.GetItem(1).DurationSec, 2.0, 0.01);
    EXPECT_EQ(List.GetItem(1).Title, "tone"); // no tags: the file name's title

    // The one-shot probe of the player.
    EXPECT_EQ(List.AddFile(F("tone.mp3"), false), 2);
    TDurationProbeThread::Start(List, 2, F("tone.mp3"));
    EXPECT_TRUE(WaitUntil([&] { return List.GetItem(2).DurationSec > 3; }, 20000));
}

TEST_F(Probe, AMeasurementThatArrivesAfterAnEditIsNotStoredOnAnotherItem) {
    // A tool that says when it has started and then waits for a go.
    const std::string Started = Tools.File("started"), Go = Tools.File("go");
    WriteScript(Tools.File("ffmpeg"), "touch '" + Started + "'\nwhile [ ! -e '" + Go +
                                          "' ]; do sleep 0.05; done\nexec " + Which("ffmpeg") + " \"$@\"\n");
    TTempDir Data;
    TPlaylist List(Data.File("list.json"));
    List.AddFile(F("tone.mp3"), false);
    List.AddFile(F("tone.wav"), false);
    double Measured = -1;
    std::thread T([&] { Measured = List.EnsureDuration(0); });
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(Started); }, 20000));
    List.Remove(0); // tone.wav is item 0 now
    WriteFileText(Go, "");
    T.join();
    EXPECT_NEAR(Measured, 3.5, 0.08);
    EXPECT_EQ(List.GetItem(0).DurationSec, 0);
    EXPECT_EQ(List.GetItem(0).Title, "tone");
}

TEST_F(Probe, AnUnplayableFileIsMeasuredAgainOnlyOnceItChanges) {
    const std::string Log = Tools.File("starts.log");
    LoggingTool("ffmpeg", Which("ffmpeg"), Log);
    TTempDir Data;
    const std::string Damaged = Data.File("damaged.mp3");
    fs::copy_file(F("damaged.mp3"), Damaged);
    TPlaylist List(Data.File("list.json"));
    List.AddFile(Damaged, false);
    List.AddFile(F("tone.wav"), false);

    EXPECT_EQ(List.ProbeNextMissing(2), 1);
    EXPECT_EQ(CountLines(Log), 2);
    EXPECT_EQ(List.GetItem(0).State, TItemState::Unplayable);
    EXPECT_FALSE(List.GetItem(0).Problem.empty());
    for (int Step = 0; Step < 5; ++Step)
        EXPECT_EQ(List.ProbeNextMissing(2), 0);
    EXPECT_EQ(CountLines(Log), 2) << "the damaged file was measured again";

    // Neither an edit of the list, nor the end of the back-off, nor removing
    // and adding it again: it is the same file.
    List.AddFile(F("tone.mp3"), false);
    EXPECT_EQ(List.ProbeNextMissing(2), 1);
    EXPECT_EQ(CountLines(Log), 3);
    List.SetProbeBackoffMs(0);
    List.Remove(0);
    List.AddFile(Damaged, false);
    EXPECT_EQ(List.ProbeNextMissing(2), 0);
    EXPECT_EQ(CountLines(Log), 3);
    EXPECT_EQ(List.GetItem(2).State, TItemState::Unplayable)
        << "known to be unplayable without a measurement";

    // Once it changes, it is measured again: now it plays.
    fs::remove(Damaged);
    fs::copy_file(F("tone.wav"), Damaged);
    EXPECT_EQ(List.ProbeNextMissing(2), 1);
    EXPECT_EQ(CountLines(Log), 4);
    EXPECT_EQ(List.GetItem(2).State, TItemState::Measured);
    EXPECT_NEAR(List.GetItem(2).DurationSec, 2.0, 0.01);
}

TEST_F(Probe, FiftyUnplayableFilesStartFiftyMeasurementsInThreeMinutes) {
    const std::string Log = Tools.File("starts.log");
    LoggingTool("ffmpeg", Which("ffmpeg"), Log);
    TTempDir Data;
    const auto Bad = [&](int I) { return Data.File("bad " + std::to_string(I) + ".mp3"); };
    for (int I = 0; I < 50; ++I)
        WriteFileText(Bad(I), "not audio " + std::to_string(I) + "\n");
    TPlaylist List(Data.File("list.json"));
    ASSERT_EQ(List.AddFolder(Data.Path(), false), 50);
    const auto Unplayable = [&] {
        int32_t Known = 0, Total = 0, Count = 0;
        double Sum = 0, Est = 0;
        List.DurationStats(Known, Total, Sum, Est, Count);
        return Count;
    };
    const auto Started = std::chrono::steady_clock::now();
    List.EnsureDurWorker();
    ASSERT_TRUE(WaitUntil([&] { return Unplayable() == 50; }, 150000)) << CountLines(Log) << " measurements";

    // The rest of three minutes, with edits of the list now and then: no
    // file is measured again.
    int Edits = 0;
    while (std::chrono::steady_clock::now() - Started < std::chrono::minutes(3)) {
        std::this_thread::sleep_for(std::chrono::seconds(10));
        List.MoveDown(Edits % 49);
        const std::string Last = List.GetItem(49).Path;
        List.Remove(49);
        List.AddFile(Last, false); // removed and added again
        List.MoveUp(49);
        ++Edits;
    }
    EXPECT_EQ(CountLines(Log), 50);
    EXPECT_EQ(Unplayable(), 50);

    // One of them changes: it alone is measured again (once the worker looks
    // at its files again, within its back-off of a minute).
    WriteFileText(Bad(7), "still not audio, but another file now\n");
    EXPECT_TRUE(WaitUntil([&] { return CountLines(Log) >= 51; }, 150000));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_EQ(CountLines(Log), 51);
    EXPECT_EQ(Unplayable(), 50);
}

TEST_F(Probe, TheWorkerFillsTwentyItemsAndSavesAfterTheEighthAndTheSixteenth) {
    TTempDir Data;
    const std::string File = Data.File("list.json");
    for (int I = 0; I < 20; ++I)
        fs::copy_file(F("tone.wav"), Data.File("t" + std::to_string(I) + ".wav"));
    {
        TPlaylist Maker(File);
        EXPECT_EQ(Maker.AddFolder(Data.Path(), false), 20);
        Maker.SaveToFile();
    }
    ASSERT_EQ(KnownInFile(File), 0);

    std::vector<int> Seen; // every distinct count of measured items seen in the file
    {
        TPlaylist List(File);
        List.LoadFromFile(); // starts the worker
        EXPECT_TRUE(WaitUntil(
            [&] {
                const int K = KnownInFile(File);
                if (Seen.empty() || Seen.back() != K) Seen.push_back(K);
                int32_t Known = 0, Total = 0;
                double Sum = 0, Est = 0;
                List.DurationStats(Known, Total, Sum, Est);
                return Known == 20;
            },
            60000));
        EXPECT_NEAR(List.GetItem(19).DurationSec, 2.0, 0.01);
        EXPECT_EQ(KnownInFile(File), 16); // the last four are not saved yet
    }
    EXPECT_EQ(Seen, (std::vector<int>{0, 8, 16}));
    EXPECT_EQ(KnownInFile(File), 20) << "the playlist saves what the worker measured when it goes";
}

TEST_F(Probe, DestroyingThePlaylistEndsAMeasurementInProgress) {
    // A tool that hangs: each measurement would wait out its time limit.
    const std::string PidFile = Tools.File("pid");
    WriteScript(Tools.File("ffmpeg"), "echo $$ >> '" + PidFile + "'\nexec sleep 60\n");
    TTempDir Data;
    for (int I = 0; I < 6; ++I)
        fs::copy_file(F("tone.wav"), Data.File(std::to_string(I) + ".wav"));
    auto List = std::make_unique<TPlaylist>(Data.File("list.json"));
    ASSERT_EQ(List->AddFolder(Data.Path(), false), 6);
    List->EnsureDurWorker();
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(PidFile); }, 20000));
    const auto T0 = std::chrono::steady_clock::now();
    List.reset();
    // Six measurements of three seconds each would hold it for 18 s.
    EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(8));
    const std::string Pids = ReadFileText(PidFile);
    EXPECT_EQ(std::count(Pids.begin(), Pids.end(), '\n'), 1);
    EXPECT_FALSE(ProcessAlive(static_cast<pid_t>(std::stol(Pids))));
}

} // namespace
