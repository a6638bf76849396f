// The program keeps its playlist across restarts on the same data folder: it
// loads the file at start-up, measures the missing durations in the
// background, and saves the list when it goes.
#include "playlist/uplaylist.h"
#include "playlist_support.h"
#include "support/procs.h"
#include "support/program.h"
#include "support/tempdir.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

namespace {

std::unique_ptr<TProgram> StartProgram(const std::string& DataDir, int Port) {
    auto P = std::make_unique<TProgram>(
        RIDIZIDAZE_BINARY,
        std::vector<std::string>{"--headless", "--data-dir", DataDir, "--port", std::to_string(Port)});
    EXPECT_TRUE(P->WaitForStdout("interface em http://127.0.0.1:", 15000)) << P->Stderr();
    return P;
}

void Stop(TProgram& P) {
    P.Signal(SIGTERM);
    const auto Rc = P.WaitExit(10000);
    ASSERT_TRUE(Rc.has_value());
    EXPECT_EQ(*Rc, 0);
}

TEST(PlaylistRestart, TheSamePlaylistIndexAndTitlesAfterARestart) {
    TTempDir Data, Music;
    const std::string Tone = Music.File("tone.wav");
    ASSERT_EQ(RunToEnd("ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                  "sine=frequency=440", "-t", "1", "-y", Tone}),
              0);
    // Nine items: the worker saves by itself after the eighth measurement.
    std::vector<std::string> Paths;
    for (const char* Name : {"Um", "Dois \"2\"", "Tres\\3", "Quatro ção", "5", "6", "7", "8", "9"}) {
        Paths.push_back(Music.File(std::string(Name) + ".wav"));
        std::filesystem::copy_file(Tone, Paths.back());
    }
    const std::string File = Data.File("ridizidaze-playlist.json");
    {
        TPlaylist Seed(File);
        for (const auto& P : Paths)
            ASSERT_GE(Seed.AddFile(P, false), 0);
        Seed.SetIndex(2);
        Seed.SaveToFile();
    }
    const int Port = FreeLoopbackPort(11);
    for (int Run = 0; Run < 2; ++Run) {
        SCOPED_TRACE(Run);
        auto P = StartProgram(Data.Path(), Port);
        if (Run == 0) { // the worker measures in the background and saves after the eighth
            EXPECT_TRUE(WaitUntil([&] { return KnownInFile(File) >= 8; }, 60000)) << ReadFileText(File);
        }
        struct stat St {};
        ASSERT_EQ(stat(File.c_str(), &St), 0);
        const timespec Written = St.st_mtim;
        Stop(*P);
        // The program saved the list when it went.
        ASSERT_EQ(stat(File.c_str(), &St), 0);
        EXPECT_TRUE(St.st_mtim.tv_sec != Written.tv_sec || St.st_mtim.tv_nsec != Written.tv_nsec);
        if (Run == 0) {
            EXPECT_GE(KnownInFile(File), 8);
        }

        TPlaylist After(File);
        After.LoadFromFile();
        ASSERT_EQ(After.GetCount(), 9);
        EXPECT_EQ(After.CurrentIndex(), 2);
        for (int I = 0; I < 9; ++I) {
            EXPECT_EQ(After.GetItem(I).Path, Paths[static_cast<size_t>(I)]);
            EXPECT_EQ(After.GetItem(I).Title, TPlaylist::TitleFromPath(Paths[static_cast<size_t>(I)]));
        }
    }
}

} // namespace
