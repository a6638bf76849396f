// A stand-in for the program in the helper-containment tests.
//
//   procs_host spawn FFMPEG FFPLAY
//       starts an FFmpeg and an FFplay helper from the main thread and two more
//       from a thread that has ended by the time "ready" is printed; prints one
//       line "<main|thread> PID" per helper, then "ready", then waits to be killed.
//   procs_host sweep
//       runs KillAllOurAudioHelpers and prints "swept".
#include "platform/uprocess.h"
#include "platform/uprocutil.h"

#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::vector<TChildProcess> GHelpers;

pid_t StartHelper(const std::string& Exe, bool Player) {
    TProcessOptions opt; // every stream discarded
    std::vector<std::string> args{"-hide_banner", "-loglevel", "error"};
    if (Player) {
        opt.Env = {"SDL_AUDIODRIVER=dummy"};
        args.insert(args.end(), {"-nodisp", "-f", "lavfi", "-i", "sine=frequency=440"});
    } else {
        args.insert(args.end(),
                    {"-nostdin", "-re", "-f", "lavfi", "-i", "sine=frequency=440", "-f", "null", "-"});
    }
    std::string err;
    TChildProcess p = TChildProcess::Start(Exe, args, opt, &err);
    if (!p.Valid()) {
        std::fprintf(stderr, "procs_host: %s\n", err.c_str());
        return 0;
    }
    pid_t pid = p.Pid();
    GHelpers.push_back(std::move(p));
    return pid;
}

int Spawn(const std::string& Ffmpeg, const std::string& Ffplay) {
    std::vector<std::pair<const char*, pid_t>> started;
    started.emplace_back("main", StartHelper(Ffmpeg, false));
    started.emplace_back("main", StartHelper(Ffplay, true));
    std::thread([&] {
        started.emplace_back("thread", StartHelper(Ffmpeg, false));
        started.emplace_back("thread", StartHelper(Ffplay, true));
    }).join();
    for (const auto& [where, pid] : started) {
        if (pid == 0) return 1;
        std::printf("%s %d\n", where, static_cast<int>(pid));
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;)
        pause();
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "spawn" && argc == 4) return Spawn(argv[2], argv[3]);
    if (mode == "sweep") {
        KillAllOurAudioHelpers();
        std::printf("swept\n");
        return 0;
    }
    std::fprintf(stderr, "usage: procs_host spawn FFMPEG FFPLAY | procs_host sweep\n");
    return 2;
}
