/*
 * Tests the helpers that end audio helper processes: by a single pid, by executable name among the
 * program's children, through the job that started children join, and through a TAudioHelperGroup
 * that a start joins when TProcessOptions::Group points to it. Owned children come from
 * TChildProcess::Start so their exit codes can be read, while foreign ones come from posix_spawnp
 * with no handle at all. ffmpeg tones stand in for helpers, and sleep processes serve as
 * bystanders that must survive each kill.
 */
#include "platform/uprocess.h"
#include "platform/uprocutil.h"
#include "support/procs.h"
#include "support/spawn.h"
#include "support/tempdir.h"

#include <atomic>
#include <cerrno>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// posix_spawnp takes the environment to pass on; the program's own is handed over.
extern char** environ;

namespace {

TChildProcess StartOrFail(const std::string& Exe, const std::vector<std::string>& Args) {
    std::string err;
    TChildProcess p = TChildProcess::Start(Exe, Args, {}, &err);
    EXPECT_TRUE(p.Valid()) << Exe << ": " << err;
    return p;
}

// A tone that runs until killed, at real-time pace so it costs little.
TChildProcess StartTone(const std::string& Exe) {
    // -re paces the generated input at real time and -f null drops the output, so the process runs
    // until killed and does little work.
    return StartOrFail(Exe, {"-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                             "sine=frequency=440", "-f", "null", "-"});
}

// A child that no TChildProcess owns (as a foreign spawner would start it).
pid_t SpawnSleep() {
    pid_t pid = 0;
    // posix_spawnp takes argv as non-const char pointers, so the words are copied into writable
    // arrays instead of being passed as string literals.
    char sleep[] = "sleep", secs[] = "30";
    char* argv[] = {sleep, secs, nullptr};
    EXPECT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
    return pid;
}

// Kills and then waits, so a child this test spawned itself leaves no zombie.
void Reap(pid_t Pid) {
    kill(Pid, SIGKILL);
    waitpid(Pid, nullptr, 0);
}

} // namespace

TEST(AudioHelpers, HelperNames) {
    const std::pair<const char*, bool> cases[] = {
        {"ffmpeg", true},       {"ffplay", true},     {"FFMPEG.EXE", true},
        {"FFplay.exe", true},   {"ffmpeg.exe", true}, {"ffprobe", false},
        {"ffprobe.exe", false}, {"ffmpeg-6", false},  {"ffmpeg.sh", false},
        {"xffmpeg", false},     {"", false},          {"ffmpeg ", false},
    };
    // Only ffmpeg and ffplay count, in any letter case, bare or with .exe. Version suffixes, other
    // extensions, prefixes and a trailing blank do not.
    for (const auto& [name, helper] : cases)
        EXPECT_EQ(IsAudioHelperName(name), helper) << "'" << name << "'";
}

// Ids 0, -1, the program's own pid and one of its thread ids must end nothing. The bystander still
// running afterwards, and the test program itself surviving, are what show it.
TEST(AudioHelpers, ForceKillPid) {
    TChildProcess bystander = StartOrFail("sleep", {"30"});
    ForceKillPid(0);
    ForceKillPid(getpid());
    ForceKillPid(-1); // never "every process"
    {
        // The id of one of the program's threads names the program itself.
        std::atomic<pid_t> tid{0};
        std::atomic<bool> done{false};
        std::thread t([&] {
            // gettid gives the kernel id of this thread, which differs from the id getpid returns.
            tid = gettid();
            while (!done)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        // Spins until the worker has published its id, so ForceKillPid never receives 0 here.
        while (tid == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ForceKillPid(tid);
        done = true;
        t.join();
    }
    EXPECT_TRUE(bystander.Running());

    // A child of a handle is killed through the handle, which keeps its exit status.
    TChildProcess owned = StartOrFail("sleep", {"30"});
    ForceKillPid(owned.Pid());
    EXPECT_FALSE(owned.Running());
    EXPECT_EQ(owned.ExitCode(), 128 + 9);
    ForceKillPid(owned.Pid()); // again, after the reap: nothing happens
    EXPECT_EQ(owned.ExitCode(), 128 + 9);

    // A child nobody owns is killed and reaped.
    pid_t foreign = SpawnSleep();
    ForceKillPid(foreign);
    // errno is cleared first so ECHILD is known to come from this waitpid. With WNOHANG, a child
    // still present would give 0, so -1 with ECHILD means ForceKillPid already reaped it.
    errno = 0;
    EXPECT_EQ(waitpid(foreign, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "reaped";
    EXPECT_TRUE(bystander.Running());
}

TEST(AudioHelpers, KillChildAudioProcessesEndsOnlyHelperChildren) {
    TTempDir dir;
    // These are two copies of the same binary under different names. Matching must go by name,
    // since the ffprobe copy runs the same code yet must survive.
    CopyExecutable("/usr/bin/ffmpeg", dir.File("FFMPEG.EXE"));
    CopyExecutable("/usr/bin/ffmpeg", dir.File("ffprobe"));
    TChildProcess ffmpeg = StartTone("ffmpeg");
    TChildProcess upper = StartTone(dir.File("FFMPEG.EXE"));
    TChildProcess probe = StartTone(dir.File("ffprobe"));
    TChildProcess sleeper = StartOrFail("sleep", {"30"});
    ASSERT_TRUE(ffmpeg.Running() && upper.Running() && probe.Running());

    KillChildAudioProcesses();

    EXPECT_EQ(ffmpeg.ExitCode(), 128 + 9);
    EXPECT_EQ(upper.ExitCode(), 128 + 9);
    EXPECT_TRUE(probe.Running()) << "ffprobe is not an audio helper";
    EXPECT_TRUE(sleeper.Running());
}

TEST(AudioHelpers, ShutdownAudioJobEndsEveryAssignedProcess) {
    TChildProcess started = StartOrFail("sleep", {"30"}); // assigned by Start
    pid_t assigned = SpawnSleep();
    pid_t outsider = SpawnSleep();
    AssignPidToAudioJob(assigned);
    AssignPidToAudioJob(0);

    ShutdownAudioJob();
    EXPECT_EQ(started.ExitCode(), 128 + 9);
    // The assigned child has no handle, so the test waits up to 100 ms for it to be gone.
    EXPECT_TRUE(WaitProcessGone(assigned, 100));
    EXPECT_TRUE(ProcessAlive(outsider)) << "never assigned, not a helper";

    ShutdownAudioJob(); // again: only sweeps
    EXPECT_TRUE(ProcessAlive(outsider));

    // A later start joins a new job.
    TChildProcess later = StartOrFail("sleep", {"30"});
    // Only the later child is in the new job; outsider is finally ended by Reap, since no shutdown
    // touches it.
    ShutdownAudioJob();
    EXPECT_EQ(later.ExitCode(), 128 + 9);
    EXPECT_TRUE(ProcessAlive(outsider));
    Reap(outsider);
}

// A helper group ends its own members only, and forgets those that ended.
TEST(AudioHelperGroup, KillsItsOwnMembersOnly) {
    const std::string ffmpeg = FindInPath("ffmpeg");
    ASSERT_FALSE(ffmpeg.empty());
    TAudioHelperGroup Group;
    TProcessOptions InGroup;
    InGroup.Group = &Group;
    auto Tone = [&](const TProcessOptions& O) {
        std::string err;
        TChildProcess p = TChildProcess::Start(ffmpeg,
                                               {"-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f",
                                                "lavfi", "-i", "sine=frequency=440", "-f", "null", "-"},
                                               O, &err);
        EXPECT_TRUE(p.Valid()) << err;
        return p;
    };
    // Own1 and Own2 join the group and Other does not. Ended joins and exits at once, so the
    // expected Count is 2 rather than 3.
    TChildProcess Own1 = Tone(InGroup), Own2 = Tone(InGroup), Other = Tone({});
    TChildProcess Ended = TChildProcess::Start("true", {}, InGroup);
    ASSERT_TRUE(Ended.WaitExit(5000));
    EXPECT_EQ(Group.Count(), 2u);
    Group.KillAll();
    EXPECT_FALSE(Own1.Running());
    EXPECT_FALSE(Own2.Running());
    EXPECT_TRUE(Other.Running());
    EXPECT_EQ(Group.Count(), 0u);
    Group.KillAll(); // empty: nothing happens
    EXPECT_TRUE(Other.Running());
    // Add ignores 0 and an id a million above a live pid, which the test takes to name no process,
    // so Count stays 0.
    Group.Add(0);
    Group.Add(Other.Pid() + 1000000); // no such process
    EXPECT_EQ(Group.Count(), 0u);
}
