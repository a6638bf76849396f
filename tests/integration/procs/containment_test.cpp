// Audio helpers never outlive the program, and the sweep for leftovers ends
// only the program's own helpers.
#include "platform/uprocess.h"
#include "support/procs.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <sstream>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

namespace {

TChildProcess StartHelper(const std::string& Exe, const std::vector<std::string>& Args) {
    TProcessOptions o;
    o.Out = TStdio::Pipe;
    std::string err;
    TChildProcess p = TChildProcess::Start(Exe, Args, o, &err);
    EXPECT_TRUE(p.Valid()) << Exe << ": " << err;
    return p;
}

TChildProcess StartTone(const std::string& Exe) {
    return StartHelper(Exe, {"-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                             "sine=frequency=440", "-f", "null", "-"});
}

} // namespace

TEST(Containment, HelpersDieWhenTheProgramIsKilled) {
    // Helpers orphaned by the kill come to this test, which can then see them end.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

    TChildProcess host =
        StartHelper(TestProgram("procs_host"), {"spawn", "/usr/bin/ffmpeg", "/usr/bin/ffplay"});
    ASSERT_TRUE(host.Valid());
    bool ready = false;
    const std::vector<std::string> lines = ReadLinesUntil(host, "ready", 15000, &ready);
    ASSERT_TRUE(ready) << "the program did not start its helpers";
    ASSERT_EQ(lines.size(), 4u);

    struct THelper {
        std::string Where;
        pid_t Pid;
    };
    std::vector<THelper> helpers;
    for (const std::string& l : lines) {
        std::istringstream in(l);
        THelper h;
        in >> h.Where >> h.Pid;
        helpers.push_back(h);
    }
    // The thread that started the last two has ended; give a signal tied to
    // that thread time to arrive, then check they all still run.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int fromEndedThread = 0;
    for (const THelper& h : helpers) {
        EXPECT_TRUE(ProcessAlive(h.Pid)) << h.Where << " helper " << h.Pid << " no longer runs";
        const std::string exe = ProcessExe(h.Pid);
        EXPECT_TRUE(exe == "/usr/bin/ffmpeg" || exe == "/usr/bin/ffplay") << exe;
        fromEndedThread += h.Where == "thread";
    }
    EXPECT_EQ(fromEndedThread, 2);

    host.Kill(); // SIGKILL: no clean-up code of the program runs
    for (const THelper& h : helpers)
        EXPECT_TRUE(WaitProcessGone(h.Pid, 1000))
            << h.Where << " helper " << h.Pid << " outlived the program";
}

TEST(Containment, SweepEndsLeftoversFromTheProgramFolderOnly) {
    // The program and FFmpeg copies in one folder, as when FFmpeg is placed
    // beside the program.
    TTempDir dir;
    CopyExecutable(TestProgram("procs_host"), dir.File("procs_host"));
    CopyExecutable("/usr/bin/ffmpeg", dir.File("ffmpeg"));
    CopyExecutable("/usr/bin/ffmpeg", dir.File("FFPLAY.exe"));
    CopyExecutable("/usr/bin/ffmpeg", dir.File("ffprobe"));

    // Leftovers of an earlier run of the program (not its children now), a
    // non-helper from its folder, and an FFmpeg of another program from elsewhere.
    TChildProcess leftover = StartTone(dir.File("ffmpeg"));
    TChildProcess leftoverPlayer = StartTone(dir.File("FFPLAY.exe"));
    TChildProcess probe = StartTone(dir.File("ffprobe"));
    TChildProcess foreign = StartTone("/usr/bin/ffmpeg");
    ASSERT_TRUE(leftover.Running() && leftoverPlayer.Running() && probe.Running() && foreign.Running());

    std::string out;
    EXPECT_EQ(RunToEnd(dir.File("procs_host"), {"sweep"}, &out), 0) << out;
    EXPECT_EQ(out, "swept\n");

    EXPECT_TRUE(leftover.WaitExit(1000));
    EXPECT_EQ(leftover.ExitCode(), 128 + 9);
    EXPECT_TRUE(leftoverPlayer.WaitExit(1000));
    EXPECT_EQ(leftoverPlayer.ExitCode(), 128 + 9);
    EXPECT_TRUE(probe.Running()) << "ffprobe is not an audio helper";
    EXPECT_TRUE(foreign.Running()) << "another program's FFmpeg from elsewhere was killed";
}
