// Child processes on Windows: arguments arrive as given, pipes carry data both
// ways, kills end them, and the audio job ends every helper with the program,
// also when the program is killed.
#include "platform/uaudiojob.h"
#include "platform/upaths.h"
#include "platform/uprocess.h"
#include "platform/uprocutil.h"

#include <windows.h>

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace {
std::string Child() {
    // The helper program must sit beside the test executable; its first argument picks what it
    // does.
    return ExeFolder() + "wchild.exe";
}

// Everything the pipe gives until end of file (or 30 s).
std::string ReadAll(TChildProcess& P, TPipe Which) {
    std::string Text;
    char Buf[512];
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < Deadline) {
        // Waiting in 1-second slices lets the deadline be checked even when nothing arrives.
        if (!P.WaitReadable(Which, 1000)) continue;
        const long N = P.ReadSome(Which, Buf, sizeof Buf);
        // 0 is end of file; a negative result is skipped and the loop tries again until the
        // deadline.
        if (N == 0) break;
        if (N > 0) Text.append(Buf, static_cast<size_t>(N));
    }
    return Text;
}

// Whether the process with this id ends within 30 s (or is gone already).
bool EndsSoon(DWORD Pid) {
    HANDLE H = OpenProcess(SYNCHRONIZE, FALSE, Pid);
    // Opening fails once the process is gone, which counts as ended.
    if (!H) return true;
    const bool Ended = WaitForSingleObject(H, 30000) == WAIT_OBJECT_0;
    CloseHandle(H);
    return Ended;
}
} // namespace

TEST(WindowsProcess, PipesCarryDataBothWays) {
    TProcessOptions O;
    O.In = TStdio::Pipe;
    O.Out = TStdio::Pipe;
    std::string Err;
    TChildProcess P = TChildProcess::Start(Child(), {"echo"}, O, &Err);
    ASSERT_TRUE(P.Valid()) << Err;
    EXPECT_GT(P.Pid(), 0);
    // Writing on its own thread is needed because the child echoes as it reads: writing all 200000
    // bytes before reading would stall once both pipes are full.
    const std::string Big(200000, 'x'); // more than the pipe holds at once
    std::thread Writer([&] {
        EXPECT_TRUE(P.WriteAll("hello ", 6));
        EXPECT_TRUE(P.WriteAll(Big.data(), Big.size()));
        // Closing stdin gives the child end of file, so it stops echoing and closes stdout, which
        // ends ReadAll.
        P.CloseStdin();
    });
    const std::string Got = ReadAll(P, TPipe::Stdout);
    Writer.join();
    EXPECT_EQ(Got, "hello " + Big);
    ASSERT_TRUE(P.WaitExit(30000));
    EXPECT_FALSE(P.Running());
    // The echo command exits with 3, so a real exit code is told apart from 0.
    EXPECT_EQ(P.ExitCode(), 3);
    EXPECT_FALSE(P.WriteAll("x", 1)); // its input is closed
}

TEST(WindowsProcess, ArgumentsArriveAsGivenOnSeparateOrMergedStreams) {
    struct Case {
        std::string A, B;
    };
    const Case Cases[] = {
        {"plain", "x"}, {"two words", "a\"quote"}, {"trailing\\", "c:\\dir with blank\\"}, {"", "canção ♪"}};
    for (const Case& C : Cases) {
        TProcessOptions O;
        O.Out = TStdio::Pipe;
        O.Err = TStdio::Pipe;
        TChildProcess P = TChildProcess::Start(Child(), {"print", C.A, C.B}, O);
        ASSERT_TRUE(P.Valid());
        EXPECT_EQ(ReadAll(P, TPipe::Stdout), "out:" + C.A);
        EXPECT_EQ(ReadAll(P, TPipe::Stderr), "err:" + C.B);
        O.Err = TStdio::MergeIntoStdout;
        TChildProcess M = TChildProcess::Start(Child(), {"print", C.A, C.B}, O);
        ASSERT_TRUE(M.Valid());
        const std::string Both = ReadAll(M, TPipe::Stdout);
        // Merged output has no fixed order between the two streams, so each part is searched for
        // rather than compared.
        EXPECT_NE(Both.find("out:" + C.A), std::string::npos) << Both;
        EXPECT_NE(Both.find("err:" + C.B), std::string::npos) << Both;
    }
}

TEST(WindowsProcess, EnvironmentAndStartErrors) {
    TProcessOptions O;
    O.Out = TStdio::Pipe;
    // Each entry has the form NAME=value; the child prints the value of the name it is given.
    O.Env = {"RIDIZIDAZE_TEST_VALUE=olá mundo"};
    TChildProcess P = TChildProcess::Start(Child(), {"env", "RIDIZIDAZE_TEST_VALUE"}, O);
    ASSERT_TRUE(P.Valid());
    EXPECT_EQ(ReadAll(P, TPipe::Stdout), "olá mundo");

    std::string Err;
    TChildProcess Missing = TChildProcess::Start(ExeFolder() + "no-such-program.exe", {}, O, &Err);
    EXPECT_FALSE(Missing.Valid());
    EXPECT_NE(Err.find("no-such-program"), std::string::npos) << Err;
    TProcessOptions Merged;
    Merged.In = TStdio::MergeIntoStdout; // only standard error can be merged
    // Start refuses the bad options and returns an invalid child instead of starting one.
    TChildProcess Bad = TChildProcess::Start(Child(), {}, Merged, &Err);
    EXPECT_FALSE(Bad.Valid());
}

TEST(WindowsProcess, KillsEndChildrenThroughTheirHandles) {
    TChildProcess A = TChildProcess::Start(Child(), {"sleep"}, {});
    TChildProcess B = TChildProcess::Start(Child(), {"sleep"}, {});
    ASSERT_TRUE(A.Valid() && B.Valid());
    EXPECT_TRUE(A.Running());
    EXPECT_FALSE(A.WaitExit(100));
    // No exit code exists while the child runs; after Kill it reads 137.
    EXPECT_EQ(A.ExitCode(), std::nullopt);
    A.Kill();
    EXPECT_FALSE(A.Running());
    EXPECT_EQ(A.ExitCode(), 137);
    // Killing by id waits up to 5000 ms and fails for an id that is not a child, such as 999999.
    EXPECT_TRUE(KillOwnedChild(B.Pid(), 5000));
    EXPECT_FALSE(B.Running());
    EXPECT_FALSE(KillOwnedChild(999999, 100));

    // A group ends its own members only.
    TAudioHelperGroup Group;
    TProcessOptions O;
    O.Group = &Group;
    TChildProcess G1 = TChildProcess::Start(Child(), {"sleep"}, O);
    TChildProcess G2 = TChildProcess::Start(Child(), {"sleep"}, O);
    TChildProcess Other = TChildProcess::Start(Child(), {"sleep"}, {});
    // Only the two children started with O.Group are counted; KillAll ends them and empties the
    // group, and Other keeps running.
    EXPECT_EQ(Group.Count(), 2u);
    Group.KillAll();
    EXPECT_FALSE(G1.Running());
    EXPECT_FALSE(G2.Running());
    EXPECT_TRUE(Other.Running());
    EXPECT_EQ(Group.Count(), 0u);
    const DWORD OtherPid = static_cast<DWORD>(Other.Pid());
    // Other is ended through its id alone, so its end is confirmed by a separate handle.
    ForceKillPid(Other.Pid());
    EXPECT_TRUE(EndsSoon(OtherPid));
}

TEST(WindowsProcess, HelpersEndWhenTheirProgramIsKilled) {
    TProcessOptions O;
    O.Out = TStdio::Pipe;
    TChildProcess Host = TChildProcess::Start(Child(), {"host"}, O);
    ASSERT_TRUE(Host.Valid());
    std::string Line;
    char C;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < Deadline)
        if (Host.WaitReadable(TPipe::Stdout, 1000) && Host.ReadSome(TPipe::Stdout, &C, 1) == 1) Line += C;
    const DWORD Helper = static_cast<DWORD>(std::stoul(Line));
    ASSERT_GT(Helper, 0u);
    HANDLE H = OpenProcess(SYNCHRONIZE, FALSE, Helper);
    ASSERT_NE(H, nullptr);
    // Timing out after 200 ms shows the helper is still running.
    EXPECT_EQ(WaitForSingleObject(H, 200), static_cast<DWORD>(WAIT_TIMEOUT)); // runs while its program runs
    Host.Kill();                                                              // as a crash would end it
    EXPECT_EQ(WaitForSingleObject(H, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(H);
}

TEST(WindowsProcess, ShutdownEndsEveryHelperInTheJob) {
    // These children have no group, yet ShutdownAudioJob ends them, so each start joins the audio
    // job.
    TChildProcess A = TChildProcess::Start(Child(), {"sleep"}, {});
    TChildProcess B = TChildProcess::Start(Child(), {"sleep"}, {});
    ASSERT_TRUE(A.Valid() && B.Valid());
    ShutdownAudioJob();
    EXPECT_TRUE(A.WaitExit(30000));
    EXPECT_TRUE(B.WaitExit(30000));
    // The job must be created again before the next start.
    EnsureAudioJob(); // a later start gets a new job
    TChildProcess C2 = TChildProcess::Start(Child(), {"sleep"}, {});
    EXPECT_TRUE(C2.Running());
    // Name matching ignores letter case.
    EXPECT_TRUE(IsAudioHelperName("FFMPEG.EXE"));
    EXPECT_FALSE(IsAudioHelperName("wchild.exe"));
}
