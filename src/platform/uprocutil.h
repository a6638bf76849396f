// Audio helper containment: no FFmpeg or FFplay process may outlive the program.
//
// Every helper dies with the program because it is started with a parent-death
// signal (see uprocess.h). On top of that the program keeps an "audio job": the
// set of helpers assigned to it (TChildProcess::Start assigns every child it
// starts), which ShutdownAudioJob ends in one go. The sweeps look at the process
// list for leftover helpers of this program.
//
// Every routine is silent: what cannot be done (a process that is gone, or not
// ours to signal) is skipped. All may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <sys/types.h>

// Creates the audio job when there is none (at start-up; a later assignment
// creates a new one after ShutdownAudioJob).
void EnsureAudioJob();

// Puts a started process into the audio job; 0 is ignored. Processes that have
// ended leave the job by themselves.
void AssignPidToAudioJob(pid_t Pid);

// Hard kill (SIGKILL) of one process and a wait of at most 800 ms for it to end;
// a child of the program is reaped. Does nothing for 0, negative ids and the
// program's own id.
void ForceKillPid(pid_t Pid);

// Kills the audio helpers that are direct children of the program.
void KillChildAudioProcesses();

// Kills every audio helper of the program: its direct children, and helpers
// whose executable lies in the program's own folder (left over from an earlier
// run that crashed). Helpers of other programs from elsewhere are left alone.
void KillAllOurAudioHelpers();

// The helpers of one owner (the engine's encoders and effect decoders, say):
// its clean-up ends its own helpers and leaves those of every other part of
// the program (the studio monitor, a cue, a duration measurement) running.
// A child started with TProcessOptions::Group joins the group; members are
// known by id and start time, so a reused id is never taken for a member.
class TAudioHelperGroup {
  public:
    TAudioHelperGroup();
    ~TAudioHelperGroup();
    TAudioHelperGroup(const TAudioHelperGroup&) = delete;
    TAudioHelperGroup& operator=(const TAudioHelperGroup&) = delete;

    // Adds a running process; 0 and ended processes are ignored. Members that
    // have ended leave the group here.
    void Add(pid_t Pid);
    // Kills every member still running (as ForceKillPid) and empties the group.
    void KillAll();
    // Members still running.
    size_t Count();

  private:
    struct TImpl;
    std::unique_ptr<TImpl> F;
};

// Kills every member of the audio job, drops the job, then KillAllOurAudioHelpers.
// Calling it again only sweeps.
void ShutdownAudioJob();

// True for the file names of audio helpers: "ffmpeg" and "ffplay", also with
// ".exe", in any letter case.
bool IsAudioHelperName(const std::string& FileName);
