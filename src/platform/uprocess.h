// Child processes: started from an argument vector (never through a shell),
// hidden, with each standard stream inherited, discarded or piped.
//
// TChildProcess is a move-only owner of one child. Its destructor kills the
// child (SIGKILL) if it still runs and always reaps it, so no zombie and no
// stray helper outlives the handle. Pipe ends held by the parent are
// close-on-exec, so other children never inherit them.
//
// Every child gets a parent-death signal (SIGKILL) set from a spawner thread
// that lives as long as the program, so helpers die with the program even when
// it crashes or is killed, whatever thread asked for the start.
//
// The member functions may be called from several threads at once (a reader
// thread on a pipe while another thread checks Running() or calls Kill());
// pipe ends stay open until the handle is destroyed, so a reader never reads
// from a closed or reused descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <sys/types.h>
#include <vector>

class TAudioHelperGroup;

enum class TStdio {
    Inherit,        // share the program's stream
    Discard,        // /dev/null
    Pipe,           // a pipe the program reads (stdout/stderr) or writes (stdin)
    MergeIntoStdout // stderr only: goes into the same pipe as stdout
};

enum class TPipe { Stdout, Stderr };

struct TProcessOptions {
    TStdio In = TStdio::Discard;
    TStdio Out = TStdio::Discard;
    TStdio Err = TStdio::Discard;
    std::string WorkDir;          // empty: the program's current folder
    std::vector<std::string> Env; // extra "NAME=value" entries added to the environment
    // The owner's helper group the child joins (besides the audio job), so that
    // the owner's clean-up can end its own helpers only; none when null.
    TAudioHelperGroup* Group = nullptr;
};

class TChildProcess {
  public:
    TChildProcess(); // empty; defined with TState, so users need not see it
    ~TChildProcess();
    TChildProcess(TChildProcess&& Other) noexcept;
    TChildProcess& operator=(TChildProcess&& Other) noexcept;
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    // Starts Exe (a path, or a bare name looked up in PATH) with Args (not
    // including Exe itself). On failure returns an empty handle and sets Err
    // to a readable reason (e.g. the executable was not found).
    static TChildProcess Start(const std::string& Exe, const std::vector<std::string>& Args,
                               const TProcessOptions& Options, std::string* Err = nullptr);

    bool Valid() const;            // a child was started and not yet released
    pid_t Pid() const;             // 0 when empty
    bool Running();                // still running (reaps it when it has ended)
    std::optional<int> ExitCode(); // exit status once ended (128+signal when killed by a signal; -1 unknown)

    // Bytes that can be read from the pipe right now without blocking (0 when none or closed).
    size_t BytesAvailable(TPipe Which);
    // Waits up to TimeoutMs for data or end of file on the pipe; true when a read would not block.
    bool WaitReadable(TPipe Which, int TimeoutMs);
    // The same, ending early (false) as soon as a stop is requested on Stop.
    bool WaitReadable(TPipe Which, int TimeoutMs, const std::stop_token& Stop);
    // Reads what is there, at most Count bytes, without blocking: >0 bytes read,
    // 0 end of file (the child closed its end), -1 nothing available now or error.
    long ReadSome(TPipe Which, void* Buf, size_t Count);
    // Writes everything to the child's stdin; false on error (child gone, pipe closed).
    bool WriteAll(const void* Buf, size_t Count);
    void CloseStdin();

    // Hard kill (SIGKILL) and reap. Safe on an empty or already ended handle.
    void Kill();
    // Waits up to TimeoutMs for the child to end on its own; true when it has ended.
    bool WaitExit(int TimeoutMs);

  private:
    struct TState;
    std::unique_ptr<TState> FState;
};

// Starts Exe (a path, or a bare name looked up in PATH) with Args and lets it
// go: the program neither waits for it nor keeps a handle. Meant for desktop
// tools the user looks at (a browser, the sound settings), so the child is not
// one of the program's audio helpers: it is not contained, does not die with
// the program and runs in a session of its own, with its standard streams on
// /dev/null. It is started as a grandchild that the system adopts, so it never
// lingers as a zombie of the program. True once the executable runs; false
// with Err set when it cannot be found or started.
bool StartDetached(const std::string& Exe, const std::vector<std::string>& Args, std::string* Err = nullptr);

// When Pid is the child of a live TChildProcess, kills it (SIGKILL) through that
// handle, waits up to WaitMs for it to be reaped and returns true; false when no
// handle owns Pid. Kills by process id (uprocutil.h) go through here, so a child
// is reaped only by its handle and its id is never signalled after it was reaped.
bool KillOwnedChild(pid_t Pid, int WaitMs);
