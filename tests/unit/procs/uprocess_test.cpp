/*
 * Exercises TChildProcess and StartDetached by running ordinary system tools and checking both
 * what the child sees and what the handle reports. Children are started through StartOrFail, and
 * their pipes are drained with ReadAll, which relies on ReadSome returning a negative value when
 * nothing is ready and zero at end of stream. WaitExit then collects the exit status. Several
 * tests look at the child from outside through /proc to check its descriptors, signal masks and
 * parent. Others check that handles kill and reap on Kill, on move assignment and on destruction,
 * so no zombie is left behind.
 */
#include "platform/uprocess.h"
#include "support/procs.h"
#include "support/program.h"
#include "support/tempdir.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Everything a child wrote on one pipe until it closed it.
std::string ReadAll(TChildProcess& P, TPipe Which) {
    std::string out;
    char buf[1024];
    // When a wait times out, the text gets a "<timeout>" marker, so the caller's string comparison
    // fails visibly instead of the loop hanging.
    for (;;) {
        // ReadSome does not block: a positive count is data, zero means the child closed its end,
        // and a negative value means nothing is ready yet, in which case the loop waits up to 5000
        // ms for more.
        long n = P.ReadSome(Which, buf, sizeof buf);
        if (n == 0) return out;
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
        else if (!P.WaitReadable(Which, 5000))
            return out + "<timeout>";
    }
}

// Uses EXPECT rather than ASSERT so the start error text is recorded while the invalid handle is
// still returned; tests that cannot go on without a child assert Valid themselves.
TChildProcess StartOrFail(const std::string& Exe, const std::vector<std::string>& Args,
                          const TProcessOptions& Opt = {}) {
    std::string err;
    TChildProcess p = TChildProcess::Start(Exe, Args, Opt, &err);
    EXPECT_TRUE(p.Valid()) << Exe << ": " << err;
    return p;
}

// Stdout is always piped; stderr and stdin are chosen by the caller, with stdin set to
// TStdio::Discard unless given.
TProcessOptions Piped(TStdio Err = TStdio::Pipe, TStdio In = TStdio::Discard) {
    TProcessOptions o;
    o.In = In;
    o.Out = TStdio::Pipe;
    o.Err = Err;
    return o;
}

} // namespace

// One row of the ChildOutput table: the program, arguments and options to start with, the expected
// text on each stream and the expected exit code. Name becomes the test's name suffix, so it must
// consist only of letters, digits and underscores, as gtest requires.
struct TOutputCase {
    const char* Name;
    std::string Exe;
    std::vector<std::string> Args;
    TProcessOptions Options;
    std::string Stdout, Stderr; // expected; "*" = anything not empty
    int Exit;
};

class ChildOutput : public ::testing::TestWithParam<TOutputCase> {};

TEST_P(ChildOutput, StreamsAndExitCode) {
    const TOutputCase& c = GetParam();
    TChildProcess p = StartOrFail(c.Exe, c.Args, c.Options);
    ASSERT_TRUE(p.Valid());
    const std::string out = ReadAll(p, TPipe::Stdout);
    // Stderr is read only when it has a pipe of its own; when it is merged or discarded its
    // expected text is empty. Stdout is drained to its end first, then stderr.
    const std::string err = c.Options.Err == TStdio::Pipe ? ReadAll(p, TPipe::Stderr) : "";
    // WaitExit comes after both pipes are drained, so the exit code is checked on a child that has
    // finished writing.
    ASSERT_TRUE(p.WaitExit(5000));
    EXPECT_FALSE(p.Running());
    EXPECT_EQ(p.ExitCode(), c.Exit);
    // Used where ls prints an error message whose exact wording the test does not pin down.
    auto check = [](const std::string& Want, const std::string& Got) {
        if (Want == "*")
            EXPECT_FALSE(Got.empty());
        else
            EXPECT_EQ(Got, Want);
    };
    check(c.Stdout, out);
    check(c.Stderr, err);
}

// Each case runs as Process/ChildOutput.StreamsAndExitCode/<Name>. The ls cases expect exit status
// 2 for the missing path. NoOtherDescriptors lists the child's own /proc/self/fd, so any extra
// inherited descriptor would add a line.
INSTANTIATE_TEST_SUITE_P(
    Process, ChildOutput,
    ::testing::Values(
        // Arguments reach the child as they are: no shell splits or expands them.
        TOutputCase{"ArgumentsVerbatim",
                    "printf",
                    {"%s|", "a b", "$HOME", "*", "'q'"},
                    Piped(),
                    "a b|$HOME|*|'q'|",
                    "",
                    0},
        TOutputCase{"ExitCodeOne", "false", {}, Piped(), "", "", 1},
        TOutputCase{"StderrOnItsOwnPipe", "ls", {"/no-such-folder-here"}, Piped(), "", "*", 2},
        TOutputCase{"StderrMergedIntoStdout",
                    "ls",
                    {"/no-such-folder-here"},
                    Piped(TStdio::MergeIntoStdout),
                    "*",
                    "",
                    2},
        TOutputCase{"StderrDiscarded", "ls", {"/no-such-folder-here"}, Piped(TStdio::Discard), "", "", 2},
        // Only the three standard streams reach the child (3 is ls's own listing).
        TOutputCase{"NoOtherDescriptors", "ls", {"/proc/self/fd"}, Piped(), "0\n1\n2\n3\n", "", 0}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Env entries are NAME=value and are laid over the inherited environment. The two given names take
// the new values, and the value "x y" checks that blanks survive.
TEST(Process, EnvironmentAndWorkingFolder) {
    TTempDir dir;
    TProcessOptions o = Piped();
    o.Env = {"RIDIZIDAZE_TEST_VALUE=x y", "HOME=/elsewhere"};
    o.WorkDir = dir.Path();
    TChildProcess env = StartOrFail("printenv", {"RIDIZIDAZE_TEST_VALUE", "HOME"}, o);
    EXPECT_EQ(ReadAll(env, TPipe::Stdout), "x y\n/elsewhere\n");
    TChildProcess path = StartOrFail("printenv", {"PATH"}, o);
    EXPECT_EQ(ReadAll(path, TPipe::Stdout), std::string(getenv("PATH")) + "\n") << "the rest is inherited";

    TChildProcess pwd = StartOrFail("pwd", {}, o);
    // dir.Path() ends in a separator, so its last character is dropped to match what pwd prints.
    EXPECT_EQ(ReadAll(pwd, TPipe::Stdout), dir.Path().substr(0, dir.Path().size() - 1) + "\n");
}

TEST(Process, ParentDescriptorsAreNotInherited) {
    // A descriptor the program opened without close-on-exec still stays out.
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // A copy made by dup2 never carries close-on-exec, so 57 would show up in the child's listing
    // if it leaked.
    ASSERT_EQ(dup2(fd, 57), 57);
    TChildProcess p = StartOrFail("ls", {"/proc/self/fd"}, Piped());
    EXPECT_EQ(ReadAll(p, TPipe::Stdout), "0\n1\n2\n3\n");
    close(57);
    close(fd);
}

// Each case expects Start to fail and to return a handle with Pid 0 that is not Running. The error
// must contain the given fragment; find is used because the system's own error text follows it
// after ": ".
TEST(Process, StartFailuresAreReported) {
    TTempDir dir;
    WriteFileText(dir.File("plain"), "not a program");
    // garbage gets the exec bit, so it passes the executable check and fails only at exec itself,
    // whereas plain is reported like a missing file.
    WriteFileText(dir.File("garbage"), "\x01\x02 not a program either");
    chmod(dir.File("garbage").c_str(), 0755);
    struct TCase {
        std::string Exe;
        std::string WorkDir;
        std::string Expect;
    } cases[] = {
        {"/no/such/ffmpeg", "", "executável não encontrado: /no/such/ffmpeg"},
        {"ridizidaze-no-such-tool", "", "executável não encontrado: ridizidaze-no-such-tool"},
        {dir.File("plain"), "", "executável não encontrado: " + dir.File("plain")}, // not executable
        {dir.File("garbage"), "", "falha ao iniciar " + dir.File("garbage") + " (exec): "},
        {"true", "/no/such/folder", "falha ao iniciar true (pasta de trabalho): "},
    };
    for (const TCase& c : cases) {
        TProcessOptions o;
        // Only the last case sets a WorkDir, and that folder does not exist, so its failure names
        // the working folder stage rather than exec.
        o.WorkDir = c.WorkDir;
        std::string err;
        TChildProcess p = TChildProcess::Start(c.Exe, {}, o, &err);
        EXPECT_FALSE(p.Valid()) << c.Exe;
        EXPECT_EQ(p.Pid(), 0);
        EXPECT_FALSE(p.Running());
        EXPECT_NE(err.find(c.Expect), std::string::npos) << err;
    }
}

TEST(Process, StdinPipeAndBytesAvailable) {
    // cat copies stdin to stdout, so the test controls exactly when data arrives on stdout.
    TChildProcess p = StartOrFail("cat", {}, Piped(TStdio::Pipe, TStdio::Pipe));
    EXPECT_EQ(p.BytesAvailable(TPipe::Stdout), 0u);
    char buf[16];
    EXPECT_EQ(p.ReadSome(TPipe::Stdout, buf, sizeof buf), -1) << "nothing there yet: no blocking";
    ASSERT_TRUE(p.WriteAll("hello", 5));
    ASSERT_TRUE(p.WaitReadable(TPipe::Stdout, 5000));
    // The five bytes may arrive in more than one piece, so BytesAvailable is polled up to 100
    // times, 10 ms apart, for about one second, before the exact count is checked.
    for (int i = 0; i < 100 && p.BytesAvailable(TPipe::Stdout) < 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(p.BytesAvailable(TPipe::Stdout), 5u);
    // Closing stdin gives cat end of input, so it exits with 0; afterwards WriteAll has no pipe
    // left and returns false.
    p.CloseStdin();
    EXPECT_FALSE(p.WriteAll("x", 1));
    EXPECT_EQ(ReadAll(p, TPipe::Stdout), "hello");
    EXPECT_TRUE(p.WaitExit(5000));
    EXPECT_EQ(p.ExitCode(), 0);
}

TEST(Process, AWaitForOutputEndsOnAStopRequest) {
    TChildProcess p = StartOrFail("cat", {}, Piped(TStdio::Pipe, TStdio::Pipe));
    std::stop_source stop;
    // Already requested: no wait at all.
    std::stop_source done;
    done.request_stop();
    EXPECT_FALSE(p.WaitReadable(TPipe::Stdout, 60000, done.get_token()));
    // Requested while waiting: the wait ends long before its time is up.
    const auto t0 = std::chrono::steady_clock::now();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.request_stop();
    });
    EXPECT_FALSE(p.WaitReadable(TPipe::Stdout, 60000, stop.get_token()));
    stopper.join();
    // The 30 s bound is half the 60 s timeout: loose enough for a slow machine, yet proof that the
    // wait did not run its full course.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    // Without a stop, data still ends the wait.
    std::stop_source idle;
    // cat echoes the byte, which makes stdout readable; the handle's destructor then ends cat.
    ASSERT_TRUE(p.WriteAll("x", 1));
    EXPECT_TRUE(p.WaitReadable(TPipe::Stdout, 60000, idle.get_token()));
}

TEST(Process, WritingToAnEndedChildFailsWithoutKillingTheProgram) {
    TChildProcess p = StartOrFail("true", {}, Piped(TStdio::Pipe, TStdio::Pipe));
    ASSERT_TRUE(p.WaitExit(5000));
    // One MiB is 1048576 bytes. The child has already exited and been waited for, so the write has
    // no reader and must come back as a failure.
    std::string big(1 << 20, 'x');
    EXPECT_FALSE(p.WriteAll(big.data(), big.size())); // SIGPIPE would have ended this test program
}

TEST(Process, KillAndWaitExit) {
    TChildProcess p = StartOrFail("sleep", {"30"});
    EXPECT_TRUE(p.Running());
    // WaitExit(50) gives up after 50 ms while sleep still runs, and ExitCode stays empty until the
    // child has ended.
    EXPECT_FALSE(p.WaitExit(50));
    EXPECT_EQ(p.ExitCode(), std::nullopt);
    const pid_t pid = p.Pid();
    p.Kill();
    EXPECT_FALSE(p.Running());
    // Death by a signal is reported as 128 plus the signal number; SIGKILL is 9, which gives 137.
    // Kill waits for the end: right after it returns, the handle reports no child running and the
    // pid is no longer alive.
    EXPECT_EQ(p.ExitCode(), 128 + 9);
    EXPECT_FALSE(ProcessAlive(pid));
    p.Kill(); // again: harmless
    // Pid keeps the old value after the child has ended.
    EXPECT_EQ(p.Pid(), pid);
}

TEST(Process, HandlesAreMoveOnlyAndAlwaysReap) {
    pid_t first, second;
    {
        TChildProcess a = StartOrFail("sleep", {"30"});
        first = a.Pid();
        TChildProcess b(std::move(a));
        // The child now belongs to b alone; the moved-from handle reports itself invalid.
        EXPECT_FALSE(a.Valid());
        EXPECT_EQ(b.Pid(), first);
        EXPECT_TRUE(b.Running());

        TChildProcess c = StartOrFail("sleep", {"30"});
        second = c.Pid();
        c = std::move(b); // the child c held is killed and reaped
        EXPECT_EQ(c.Pid(), first);
        EXPECT_FALSE(ProcessAlive(second));
        // kill with signal 0 still succeeds on a zombie, so its failure shows the child was waited
        // for, not just killed.
        EXPECT_NE(kill(second, 0), 0) << "reaped, not a zombie";
    }
    // The destructor killed and reaped the other one.
    EXPECT_NE(kill(first, 0), 0);
}

TEST(Process, ReaderThreadWhileAnotherThreadKills) {
    TProcessOptions o = Piped(TStdio::Discard);
    // ffmpeg writes an endless 440 Hz tone to its stdout as raw 16-bit little-endian samples;
    // stderr is discarded, so only stdout has to be read.
    TChildProcess p = StartOrFail(
        "ffmpeg",
        {"-hide_banner", "-nostdin", "-f", "lavfi", "-i", "sine=frequency=440", "-f", "s16le", "pipe:1"}, o);
    std::atomic<int64_t> bytes{0};
    std::atomic<bool> eof{false};
    std::thread reader([&] {
        char buf[4096];
        // The reader leaves only at end of stream. A negative ReadSome waits at most 20 ms, so the
        // loop notices the pipe closing soon after the main thread's kill.
        for (;;) {
            long n = p.ReadSome(TPipe::Stdout, buf, sizeof buf);
            if (n == 0) break;
            if (n > 0)
                bytes += n;
            else
                p.WaitReadable(TPipe::Stdout, 20);
        }
        eof = true;
    });
    // 100000 bytes show the child is producing output before the main thread kills it while the
    // reader is mid-loop.
    while (bytes < 100000) {
        ASSERT_TRUE(p.Running());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    p.Kill();
    reader.join();
    EXPECT_TRUE(eof);
    EXPECT_EQ(p.ExitCode(), 128 + 9);
}

TEST(Process, ChildStartsWithDefaultSignalHandling) {
    // The program may ignore SIGPIPE or block signals; its helpers must not
    // inherit that (an FFmpeg writing into a closed pipe should end).
    struct sigaction ign {
    }, old{};
    ign.sa_handler = SIG_IGN;
    // SIGPIPE is ignored and SIGTERM is blocked in this thread only around the start, then both
    // are restored, so the rest of the test program keeps its usual settings.
    sigaction(SIGPIPE, &ign, &old);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &oldMask);
    TChildProcess p = StartOrFail("sleep", {"30"});
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGPIPE, &old, nullptr);

    // The child's /proc status gives SigIgn and SigBlk as hex masks in which signal n is bit n-1;
    // stoull skips the blank after the key and reads in base 16.
    std::ifstream status("/proc/" + std::to_string(p.Pid()) + "/status");
    std::map<std::string, unsigned long long> masks;
    for (std::string line; std::getline(status, line);)
        for (const char* key : {"SigIgn:", "SigBlk:"})
            if (line.rfind(key, 0) == 0) masks[key] = std::stoull(line.substr(strlen(key)), nullptr, 16);
    ASSERT_EQ(masks.size(), 2u);
    // SIGPIPE must not be ignored, and no signal at all may be blocked.
    EXPECT_EQ(masks["SigIgn:"] & (1ull << (SIGPIPE - 1)), 0u);
    EXPECT_EQ(masks["SigBlk:"], 0u);
}

TEST(DetachedStart, RunsOnItsOwnWithTheArgumentsAsGiven) {
    TTempDir dir;
    // The script writes to a .tmp name and then renames it, so the file the test waits for appears
    // only once it is complete. exec sleep 3 keeps the same pid alive long enough to be inspected.
    const std::string out = dir.File("out");
    // Records who it is, where its streams go and its arguments, then lingers.
    WriteFileText(dir.File("tool"),
                  "#!/bin/sh\n"
                  "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                  "{ echo $$; echo \"$fds\"; for a in \"$@\"; do echo \"[$a]\"; done; } > '" +
                      out + ".tmp'\nmv '" + out + ".tmp' '" + out + "'\nexec sleep 3\n");
    chmod(dir.File("tool").c_str(), 0755);

    std::string err;
    // The arguments include an empty one, blanks, shell characters and a non-ASCII letter, and
    // each must come through as one bracketed line.
    ASSERT_TRUE(StartDetached(dir.File("tool"), {"a b", "", "--x", "$HOME;ls", "é"}, &err)) << err;
    // The start returns with nothing of it left to reap.
    EXPECT_EQ(ZombieChildren(getpid()), std::vector<pid_t>{});
    // Allows up to 5000 ms for the script to write its record.
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(out); }, 5000));

    std::istringstream lines(ReadFileText(out));
    pid_t pid = 0;
    // Reading the pid leaves the newline after it in the stream, which is why the rest starts with
    // "\n". The three /dev/null lines are descriptors 0, 1 and 2 of the detached process.
    lines >> pid;
    std::string rest((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rest, "\n/dev/null\n/dev/null\n/dev/null\n[a b]\n[]\n[--x]\n[$HOME;ls]\n[é]\n");
    ASSERT_TRUE(ProcessAlive(pid));
    EXPECT_NE(ProcessParent(pid), getpid()) << "adopted by the system, not a child of the program";
    // Ends the lingering sleep here instead of leaving it for its three seconds.
    kill(pid, SIGKILL);
}

TEST(DetachedStart, FailuresAreReported) {
    TTempDir dir;
    WriteFileText(dir.File("garbage"), "\x01\x02 not a program");
    chmod(dir.File("garbage").c_str(), 0755);
    struct TCase {
        std::string Exe, Expect;
    } cases[] = {
        {"ridizidaze-no-such-tool", "executável não encontrado: ridizidaze-no-such-tool"},
        {dir.File("garbage"), "falha ao iniciar " + dir.File("garbage") + " (exec): "},
    };
    for (const TCase& c : cases) {
        std::string err;
        EXPECT_FALSE(StartDetached(c.Exe, {}, &err)) << c.Exe;
        EXPECT_NE(err.find(c.Expect), std::string::npos) << err;
    }
    // Covers all the failed starts together: none may leave a zombie child behind.
    EXPECT_EQ(ZombieChildren(getpid()), std::vector<pid_t>{});
}
