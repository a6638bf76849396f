/*
 * Starts a private PulseAudio daemon as a child of the test, with its runtime folder, home and
 * configuration inside a temporary folder, an anonymous unix socket and one null sink. The
 * constructor polls pactl until that sink is listed and only then points PULSE_SERVER at the
 * server. StartPlay builds the FFmpeg command that plays any input in real time into the sink; the
 * file, tone and blocking variants only supply the input arguments. AddSink drives the running
 * daemon through pactl. The destructor undoes the environment before killing the daemon.
 */
#include "support/pulse.h"

#include "platform/uclock.h"

#include <filesystem>
#include <stdexcept>
#include <thread>

// FDir is the first member, so the folder exists before these paths are built; Path() ends in '/',
// so "run" lands inside it.
TPulseServer::TPulseServer(std::string SinkName) : FSink(std::move(SinkName)) {
    const std::string runtime = FDir.Path() + "run";
    const std::string socket = runtime + "/pulse/native";
    const std::string log = FDir.Path() + "pulse.log";
    FServer = "unix:" + socket;
    // XDG_RUNTIME_DIR points here, so the folder must exist before the daemon starts.
    std::filesystem::create_directories(runtime);

    TProcessOptions opt;
    // Runtime folder, configuration and cookie all stay in the temporary folder.
    opt.Env = {"XDG_RUNTIME_DIR=" + runtime, "HOME=" + FDir.Path(),
               "XDG_CONFIG_HOME=" + FDir.Path() + "config"};
    std::string err;
    // In the foreground, so that it is our child and dies with the test.
    FDaemon = TChildProcess::Start("pulseaudio",
                                   {"-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                                    "--realtime=no", "--high-priority=no", "--log-target=file:" + log,
                                    "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
                                    "--load=module-null-sink sink_name=" + FSink},
                                   opt, &err);
    if (!FDaemon.Valid()) throw std::runtime_error("PulseAudio did not start: " + err);

    // Ready once it lists the null sink.
    const uint64_t deadline = TickMs() + 15000;
    std::string out;
    for (;;) {
        if (!FDaemon.Running())
            throw std::runtime_error("PulseAudio ended at start-up:\n" + ReadFileText(log));
        // Cleared each pass, so an error message shows only the last reply.
        out.clear();
        if (RunToEnd("pactl", {"-s", FServer, "list", "short", "sinks"}, &out, 5000) == 0 &&
            out.find(FSink) != std::string::npos)
            break;
        if (TickMs() >= deadline)
            throw std::runtime_error("PulseAudio does not answer on " + FServer + ": " + out + "\n" +
                                     ReadFileText(log));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Set only once the server answers, so a constructor that throws leaves the test's environment
    // untouched.
    FEnv = std::make_unique<TScopedEnv>("PULSE_SERVER", FServer);
}

TPulseServer::~TPulseServer() {
    FEnv.reset();
    FDaemon.Kill();
}

TChildProcess TPulseServer::StartPlay(const std::vector<std::string>& Input, std::string* Err) {
    // Input arguments go between these global options and the output options, so they apply to the
    // input; -re paces reading at the input's own rate.
    std::vector<std::string> args{"-hide_banner", "-nostdin", "-loglevel", "error", "-re"};
    args.insert(args.end(), Input.begin(), Input.end());
    args.insert(args.end(), {"-f", "pulse", "-device", FSink, "ridizidaze-test"});
    TProcessOptions opt;
    opt.Env = Env();
    return TChildProcess::Start("ffmpeg", args, opt, Err);
}

TChildProcess TPulseServer::StartPlayFile(const std::string& Path, std::string* Err) {
    return StartPlay({"-i", Path}, Err);
}

TChildProcess TPulseServer::StartPlayTone(int Hz, double Seconds, std::string* Err) {
    // StartPlayTone(440, 2.0) gives "sine=frequency=440" and "-t 2.000000", as std::to_string
    // writes six decimals.
    return StartPlay(
        {"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(Hz), "-t", std::to_string(Seconds)}, Err);
}

bool TPulseServer::PlayFile(const std::string& Path) {
    TChildProcess p = StartPlayFile(Path);
    if (!p.Valid()) return false;
    // A file that plays longer than 120 s counts as a failure; destroying the handle then stops
    // FFmpeg.
    if (!p.WaitExit(120000)) return false;
    return p.ExitCode() == 0;
}

bool TPulseServer::AddSink(const std::string& Name) {
    if (RunToEnd("pactl", {"-s", FServer, "load-module", "module-null-sink", "sink_name=" + Name}, nullptr,
                 5000) != 0)
        return false;
    // Puts FSink back as the default output, so players that name no device keep using the first
    // sink.
    if (RunToEnd("pactl", {"-s", FServer, "set-default-sink", FSink}, nullptr, 5000) != 0) return false;
    std::string Out;
    return RunToEnd("pactl", {"-s", FServer, "list", "short", "sinks"}, &Out, 5000) == 0 &&
           Out.find(Name) != std::string::npos;
}
