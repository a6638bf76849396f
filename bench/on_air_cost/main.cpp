// P4, the cost of staying on air: the real program (headless, started by the
// benchmark, its automatic start putting the station on a real icecast2) is
// on air for a minute (BENCH_SECONDS, default 60) while a reference FFmpeg
// publishes the same audio into the same server at the same time. Figures:
// CPU seconds per minute of audio a listener received, for the program with
// its helpers (every process below it, read from /proc) and for the
// reference, and the program's own resident memory (highest sample and the
// kernel's peak). Two cases: the test tone (reference: a bare FFmpeg playing
// the same tone) and the player with a playlist of 5 s tracks and its effects
// bus (reference: one FFmpeg playing the same files back to back).
#include "support/icecast.h"
#include "support/procs.h"
#include "support/procstat.h"
#include "support/program.h"
#include "support/spawn.h"
#include "support/streamlistener.h"
#include "support/tempdir.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

namespace {

const char* const CPassword = "bench-secret";

double AudioSoFar(const TStreamListener& L) {
    const auto T = L.TimelineFrom(0);
    return T.empty() ? 0 : T.back().second;
}

struct TCost {
    double ProgramPerMin = 0, ReferencePerMin = 0;
    long RssMaxKiB = 0, RssPeakKiB = 0;
};

// MixInput, when given, is a second reference published beside the first: one
// FFmpeg doing the work the program's encoders do besides decoding (the
// player's mix with the effects bus), shown for information.
TCost RunCase(TIcecastServer& Server, const std::string& Name, const std::string& Source,
              const std::vector<std::string>& RefInput, const std::string& PlaylistJson, int Seconds,
              const std::vector<std::string>& MixInput = {}) {
    TTempDir Data;
    WriteFileText(Data.File("ridizidaze.ini"),
                  "[Server]\r\nType=Icecast2\r\nHost=127.0.0.1\r\nPort=" + std::to_string(Server.Port()) +
                      "\r\nUsername=source\r\nPassword=" + CPassword +
                      "\r\nMount=/cost.mp3\r\n[Audio]\r\nTestTone=" + (Source == "test" ? "1" : "0") +
                      "\r\nBitrate=128\r\nSampleRate=44100\r\nChannels=2\r\n[App]\r\nAudioSource=" + Source +
                      "\r\nAutoStartStream=1\r\nReconnect=1\r\nFadeSec=0\r\n");
    if (!PlaylistJson.empty()) WriteFileText(Data.File("ridizidaze-playlist.json"), PlaylistJson);

    TStreamListener ProgramEar(Server.Port(), "/cost.mp3", true);
    TStreamListener ReferenceEar(Server.Port(), "/ref.mp3", true);
    TProgram Program(RIDIZIDAZE_BINARY, {"--headless", "--data-dir", Data.Path(), "--port",
                                         std::to_string(FreeLoopbackPort(11))});
    TStreamListener MixEar(Server.Port(), "/mix.mp3", true);
    TTestProcess Reference, Mix;
    Reference.Start(Server.FFmpegSourceArgs(RefInput, "/ref.mp3"), Data.File("ref.txt"));
    if (!MixInput.empty()) Mix.Start(Server.FFmpegSourceArgs(MixInput, "/mix.mp3"), Data.File("mix.txt"));
    auto MixAudio = [&] { return MixInput.empty() ? 0.0 : AudioSoFar(MixEar); };

    // Both settled on air: a few seconds of audio at each listener.
    if (!WaitUntil(
            [&] {
                return AudioSoFar(ProgramEar) > 4 && AudioSoFar(ReferenceEar) > 4 &&
                       (MixInput.empty() || MixAudio() > 4);
            },
            30000)) {
        std::printf("  %s: not on air (program log: %s)\n", Name.c_str(),
                    ReadFileText(Data.File("ridizidaze-log.txt")).c_str());
        return {};
    }
    const double Cpu0 = TreeCpuSeconds(Program.Pid()), Ref0 = CpuSeconds(Reference.Pid());
    const double Audio0 = AudioSoFar(ProgramEar), RefAudio0 = AudioSoFar(ReferenceEar);
    const double Own0 = OwnCpuSeconds(Program.Pid());
    const double Mix0 = MixInput.empty() ? 0 : CpuSeconds(Mix.Pid()), MixAudio0 = MixAudio();
    // Where the time goes, roughly (a helper's last fraction of a second
    // before it ends is not seen): by kind of helper, from samples.
    std::map<pid_t, std::pair<std::string, double>> Seen, Before;
    auto Sample = [&](std::map<pid_t, std::pair<std::string, double>>& Into) {
        for (pid_t P : Descendants(Program.Pid())) {
            const std::string Cmd = CommandLine(P);
            const std::string Kind = Cmd.find("-f pulse") != std::string::npos  ? "monitor"
                                     : Cmd.find("ffprobe") != std::string::npos ? "probe"
                                                                                : "encoder";
            Into[P] = {Kind, CpuSeconds(P)};
        }
    };
    Sample(Before);
    TCost C;
    for (int I = 0; I < Seconds * 5; ++I) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        C.RssMaxKiB = std::max(C.RssMaxKiB, RssKiB(Program.Pid()));
        Sample(Seen);
    }
    const double Own1 = OwnCpuSeconds(Program.Pid());
    const double Cpu1 = TreeCpuSeconds(Program.Pid()), Ref1 = CpuSeconds(Reference.Pid());
    std::map<std::string, std::pair<double, int>> ByKind;
    for (const auto& [Pid, KindCpu] : Seen) {
        const auto It = Before.find(Pid);
        ByKind[KindCpu.first].first += KindCpu.second - (It == Before.end() ? 0 : It->second.second);
        ++ByKind[KindCpu.first].second;
    }
    const double Audio1 = AudioSoFar(ProgramEar), RefAudio1 = AudioSoFar(ReferenceEar);
    const double Mix1 = MixInput.empty() ? 0 : CpuSeconds(Mix.Pid()), MixAudio1 = MixAudio();
    C.RssPeakKiB = PeakRssKiB(Program.Pid());
    const double Min = (Audio1 - Audio0) / 60, RefMin = (RefAudio1 - RefAudio0) / 60;
    C.ProgramPerMin = Min > 0 ? (Cpu1 - Cpu0) / Min : 0;
    C.ReferencePerMin = RefMin > 0 ? (Ref1 - Ref0) / RefMin : 0;
    std::printf("  %-8s program+helpers %.3f CPU s per audio minute (%.1f s of audio), reference FFmpeg "
                "%.3f (%.1f s): ratio %.3f (goal <= 1.05)\n",
                Name.c_str(), C.ProgramPerMin, Audio1 - Audio0, C.ReferencePerMin, RefAudio1 - RefAudio0,
                C.ReferencePerMin > 0 ? C.ProgramPerMin / C.ReferencePerMin : 0);
    if (!MixInput.empty() && MixAudio1 > MixAudio0) {
        const double MixPerMin = (Mix1 - Mix0) / ((MixAudio1 - MixAudio0) / 60);
        std::printf("  %-8s for information: one FFmpeg with the same mix (effects bus input, amix) %.3f "
                    "(%.1f s): ratio %.3f\n",
                    Name.c_str(), MixPerMin, MixAudio1 - MixAudio0, C.ProgramPerMin / MixPerMin);
    }
    std::printf("  %-8s where: the program's own threads %.3f s", Name.c_str(), Own1 - Own0);
    for (const auto& [Kind, CpuCount] : ByKind)
        std::printf(", %d %s process(es) %.3f s", CpuCount.second, Kind.c_str(), CpuCount.first);
    std::printf(" (per %.1f s of audio)\n", Audio1 - Audio0);
    std::printf("  %-8s program RSS: highest sample %.1f MiB, peak %.1f MiB (goal <= 30 MiB)\n", Name.c_str(),
                static_cast<double>(C.RssMaxKiB) / 1024, static_cast<double>(C.RssPeakKiB) / 1024);
    std::fflush(stdout);
    Program.Signal(SIGTERM);
    Program.WaitExit(10000);
    Reference.Kill();
    if (!MixInput.empty()) Mix.Kill();
    return C;
}

int Verdict(const std::vector<TCost>& Costs) {
    bool Ok = !Costs.empty();
    for (const TCost& C : Costs)
        Ok = Ok && C.ReferencePerMin > 0 && C.ProgramPerMin <= 1.05 * C.ReferencePerMin &&
             C.RssMaxKiB <= 30 * 1024;
    return Ok ? 0 : 1;
}

} // namespace

int main() {
    const int Seconds = std::getenv("BENCH_SECONDS") ? std::atoi(std::getenv("BENCH_SECONDS")) : 60;
    TTempDir Data;
    TIcecastServer Server(TIcecastOptions{CPassword, "admin-pw", false, 0});
    std::printf("P4 cost on air for %d s (program and reference on the same server, side by side)\n",
                Seconds);
    std::fflush(stdout);

    // BENCH_CASES picks the cases (default "tone,player"); BENCH_TRACK_SECONDS
    // the length of the player's tracks (default 5: many changes a minute).
    const std::string Cases = std::getenv("BENCH_CASES") ? std::getenv("BENCH_CASES") : "tone,player";
    const int TrackSec =
        std::max(1, std::getenv("BENCH_TRACK_SECONDS") ? std::atoi(std::getenv("BENCH_TRACK_SECONDS")) : 5);
    std::vector<TCost> Costs;
    if (Cases.find("tone") != std::string::npos)
        Costs.push_back(RunCase(Server, "tone", "test",
                                {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"}, "", Seconds));
    if (Cases.find("player") == std::string::npos) return Verdict(Costs);

    // Enough tracks for the settling time and the measured minute.
    const int Tracks = (Seconds + 40) / TrackSec + 1;
    std::string Items, List;
    for (int I = 0; I < Tracks; ++I) {
        const std::string File = Data.File("t" + std::to_string(I) + ".mp3");
        RunToEnd("ffmpeg",
                 {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                  "sine=frequency=" + std::to_string(300 + 50 * (I % 10)) + ":sample_rate=44100", "-t",
                  std::to_string(TrackSec), "-c:a", "libmp3lame", "-b:a", "128k", "-y", File});
        Items += std::string(I ? ",\r\n" : "") + "    {\"path\":\"" + File + "\",\"title\":\"t" +
                 std::to_string(I) + "\",\"artist\":\"\",\"duration\":" + std::to_string(TrackSec) + "}";
        List += "file '" + File + "'\n";
    }
    WriteFileText(Data.File("list.txt"), List);
    // The player's encoders mix a second input, the effects bus (raw PCM, silence
    // between effects), into the music: the second reference does the same.
    const std::vector<std::string> PlayerInput{"-f", "concat", "-safe", "0", "-i", Data.File("list.txt")};
    std::vector<std::string> MixInput = PlayerInput;
    MixInput.insert(MixInput.end(),
                    {"-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-filter_complex",
                     "[0:a]aformat=sample_rates=44100:channel_layouts=stereo,volume=0.9[m];"
                     "[1:a]aformat=sample_rates=44100:channel_layouts=stereo,volume=1.25[f];"
                     "[m][f]amix=inputs=2:duration=first:dropout_transition=0:normalize=0[aout]",
                     "-map", "[aout]"});
    Costs.push_back(RunCase(Server, "player", "player", PlayerInput,
                            "{\r\n  \"index\": 0,\r\n  \"items\": [\r\n" + Items + "\r\n  ]\r\n}\r\n",
                            Seconds, MixInput));
    return Verdict(Costs);
}
