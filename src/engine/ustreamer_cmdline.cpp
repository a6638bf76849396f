// Encoder command lines: the main encoder line for the three sources, the
// crossfade line, the codec and output tail, the Icecast output address.
#include "base/ustrutil.h"
#include "engine/umixer.h"
#include "engine/upcmencoder.h"
#include "engine/ustreamer.h"
#include "platform/udevices.h"
#include "platform/upaths.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace {

std::string IcecastUrlOf(const TStreamProfile& P) {
    std::string Mount = TrimText(P.Mount);
    if (Mount.empty()) Mount = "/";
    if (Mount[0] != '/') Mount.insert(Mount.begin(), '/');
    return "icecast://" + UrlEncode(P.Username) + ":" + UrlEncode(P.Password) + "@" + TrimText(P.Host) + ":" +
           std::to_string(P.Port) + Mount;
}

// A profile path that is blank after trimming falls back to TAudioDeviceList::FindFFmpeg, which
// may also return empty.
std::string FFmpegExeOf(const TStreamProfile& P) {
    const std::string Exe = TrimText(P.FfmpegPath);
    return Exe.empty() ? TAudioDeviceList::FindFFmpeg() : Exe;
}

// The mixer is used only when it is enabled and the profile's source is the player.
bool MixerWantedFor(bool Enabled, const TStreamProfile& P) {
    return Enabled && P.Source() == asPlayer;
}

} // namespace

const char* const PlayerNoTrackText =
    "Player sem faixa valida. Monte a playlist na aba Automacao e pressione Play.";

// Returns the path unchanged. Callers still route every input path through here.
std::string ShortPathForFFmpeg(const std::string& LongPath) {
    return LongPath;
}

std::string TStreamEngine::GetFFmpegExe() const {
    return FFmpegExeOf(FConfig.Get());
}

std::string TStreamEngine::BuildIcecastUrl() const {
    return IcecastUrlOf(FConfig.Get());
}

bool TStreamEngine::MixerWanted() const {
    return MixerWantedFor(FMixerEnabled.load(), FConfig.Get());
}

void TStreamEngine::AppendCodecAndOutput(std::vector<std::string>& Params, bool ToPipe) const {
    AppendCodecAndOutputFor(FConfig.Get(), Params, ToPipe);
}

// The codec arguments always come first. The output then depends on ToPipe.
void TStreamEngine::AppendCodecAndOutputFor(const TStreamProfile& P, std::vector<std::string>& Params,
                                            bool ToPipe) const {
    const auto Codec = ProfileCodecArgs(P);
    Params.insert(Params.end(), Codec.begin(), Codec.end());
    // With ToPipe, the encoder writes to standard output ("pipe:1") and carries no Icecast
    // metadata, because the engine's pump sends those bytes itself.
    if (ToPipe) {
        Params.push_back("pipe:1");
        return;
    }
    // Otherwise FFmpeg publishes to Icecast itself. AAC is labelled "audio/aac", and every other
    // codec "audio/mpeg". Only non-empty station texts become -ice_* options.
    Params.insert(Params.end(), {"-content_type", P.Codec == acAAC ? "audio/aac" : "audio/mpeg"});
    if (!P.StationName.empty()) Params.insert(Params.end(), {"-ice_name", P.StationName});
    if (!P.Description.empty()) Params.insert(Params.end(), {"-ice_description", P.Description});
    if (!P.Genre.empty()) Params.insert(Params.end(), {"-ice_genre", P.Genre});
    if (!P.Website.empty()) Params.insert(Params.end(), {"-ice_url", P.Website});
    // -ice_public is always passed, as "1" or "0".
    Params.insert(Params.end(), {"-ice_public", P.IsPublic ? "1" : "0"});
    Params.push_back(IcecastUrlOf(P));
}

bool TStreamEngine::BuildEncodeParams(std::vector<std::string>& Params, bool ToPipe) {
    return BuildEncodeParamsFor(FConfig.Get(), Params, ToPipe);
}

// Params is cleared first. Every false return leaves a LastError text and a partial Params.
bool TStreamEngine::BuildEncodeParamsFor(const TStreamProfile& P, std::vector<std::string>& Params,
                                         bool ToPipe) {
    Params.clear();
    // The track duration is taken and zeroed here, then stored back once the input part succeeds.
    // After an early false return it stays 0.
    const double Dur = FCurrentTrackDur.exchange(0);

    const std::string Exe = FFmpegExeOf(P);
    if (Exe.empty()) {
        SetLastError("FFmpeg nao encontrado.");
        return false;
    }
    // A bare name is left to the system's search at start; a path must exist.
    if (Exe.find('/') != std::string::npos && !FileExists(Exe)) {
        SetLastError("FFmpeg nao encontrado em: " + Exe);
        return false;
    }

    Params.insert(Params.end(), {"-hide_banner", "-loglevel", "info"});

    const TAudioSource Kind = P.Source();
    const bool UseMixer = Kind == asPlayer && MixerWantedFor(FMixerEnabled.load(), P);
    // A sample rate below 8000, including 0, becomes 48000. A channel count below 1 becomes 2.
    const int32_t SR = P.SampleRate < 8000 ? 48000 : P.SampleRate;
    const int32_t Ch = P.Channels < 1 ? 2 : P.Channels;

    // The test tone is a 440 Hz sine at SR, paced to real time by -re.
    if (Kind == asTest) {
        Params.insert(Params.end(),
                      {"-re", "-f", "lavfi", "-i", FormatText("sine=frequency=440:sample_rate=%d", SR)});
    } else if (Kind == asPlayer) {
        // With no OnGetPlayerFile handler the path is "", which ends here with PlayerNoTrackText.
        std::string FilePath = TrimText(OnGetPlayerFile.Call(std::string(), this));
        if (FilePath.empty() || !FileExists(FilePath)) {
            SetLastError(PlayerNoTrackText);
            return false;
        }
        FilePath = ShortPathForFFmpeg(FilePath);
        Params.insert(Params.end(), {"-fflags", "+genpts"});
        // The line starts the file from its beginning (there is no -ss), so the recorded seek is
        // reset to 0.
        FLastAppliedSeek.store(0);
        Params.insert(Params.end(), {"-re", "-i", FilePath, "-vn", "-sn", "-dn"});
        Log("Player: " + FilePath, true);
        if (UseMixer) {
            // Any port below 1024, including the initial 0, triggers a pick from FxBusBasePort.
            // Once a port is picked, every later line reuses it.
            if (FFxPort.load() < 1024) FFxPort.store(MixerPickPort(FxBusBasePort));
            const int32_t Port = FFxPort.load();
            // The bus is probed as little as can be: every byte read while
            // probing waits in the encoder ahead of the effects for as long
            // as the encoder runs.
            Params.insert(Params.end(), {"-probesize", "32", "-analyzeduration", "0", "-f", "s16le", "-ar",
                                         std::to_string(SR), "-ac", "2", "-i",
                                         FormatText("tcp://127.0.0.1:%d?tcp_nodelay=1", Port)});
            Log(FormatText("Mixer: musica + FX bus (cliente→:%d)", Port), true);
        }
    } else {
        // Any other source reads the named PulseAudio device. A blank device name fails.
        const std::string Device = TrimText(P.AudioDevice);
        if (Device.empty()) {
            SetLastError("Selecione um dispositivo de audio (ou use Player / Tom de teste).");
            return false;
        }
        Params.insert(Params.end(), {"-rtbufsize", "16M", "-f", "pulse", "-i", Device});
    }

    // The fade is clamped to 0..8 seconds, so for example 12 becomes 8.
    const int32_t F = std::clamp<int32_t>(P.FadeSec, 0, 8);
    FCurrentTrackDur.store(Dur);

    // Music is set to volume 0.9 with its fades and effects to 1.25. The amix takes the music's
    // duration (duration=first) and normalize=0 keeps it from rescaling the two inputs.
    if (UseMixer) {
        std::string FadePart;
        if (F > 0) {
            FadePart = FormatText(",afade=t=in:st=0:d=%d", F);
            // A fade-out is added only when the track is longer than two fades plus a second. For
            // example, F=3 and Dur=180 give 7 < 180, so the fade-out starts at 177. An unknown Dur
            // of 0 gives a fade-in only.
            if (2.0 * F + 1 < Dur)
                FadePart += FormatText(",afade=t=out:st=%s:d=%d", FilterNumber(Dur - F).c_str(), F);
        }
        const std::string Fc =
            FormatText("[0:a]aformat=sample_rates=%d:channel_layouts=stereo%s,volume=0.9[m];"
                       "[1:a]aformat=sample_rates=%d:channel_layouts=stereo,volume=1.25[f];"
                       "[m][f]amix=inputs=2:duration=first:dropout_transition=0:normalize=0[aout]",
                       SR, FadePart.c_str(), SR);
        Params.insert(Params.end(), {"-filter_complex", Fc, "-map", "[aout]", "-ac", std::to_string(Ch),
                                     "-ar", std::to_string(SR)});
    } else {
        // The player already got -vn (with -sn and -dn) together with its input.
        if (Kind != asPlayer) Params.push_back("-vn");
        Params.insert(Params.end(), {"-ac", std::to_string(Ch), "-ar", std::to_string(SR)});
        // Fades apply only to the player source. The device and test sources get none.
        if (Kind == asPlayer && F > 0) {
            std::string Af = FormatText("afade=t=in:st=0:d=%d", F);
            if (2.0 * F + 1 < Dur) {
                Af += FormatText(",afade=t=out:st=%s:d=%d", FilterNumber(Dur - F).c_str(), F);
                Log(FormatText("Fade: %ds in + out (dur=%.0fs)", F, Dur), true);
            } else {
                Log(FormatText("Fade: %ds in (sem fade-out — duração desconhecida)", F), true);
            }
            Params.insert(Params.end(), {"-af", Af});
        }
    }

    AppendCodecAndOutputFor(P, Params, ToPipe);
    return true;
}

// Records the outgoing track and its position for BuildCrossfadeParams. A negative position is
// stored as 0.
void TStreamEngine::PrepareCrossfade(const std::string& FromPath, double FromPos) {
    std::lock_guard<std::mutex> L(FTextLock);
    FXfadeFromPath = TrimText(FromPath);
    FXfadeFromPos.store(FromPos < 0 ? 0 : FromPos);
}

// Returns false without setting LastError when there is no outgoing file or the same track
// restarts. An error text is set only for a missing FFmpeg or a bad next file.
bool TStreamEngine::BuildCrossfadeParams(std::vector<std::string>& Params, bool ToPipe) {
    Params.clear();
    const TStreamProfile P = FConfig.Get();
    // Only an empty FFmpeg path fails here. Unlike the main line, an explicit path is not checked
    // for existence.
    if (FFmpegExeOf(P).empty()) {
        SetLastError("FFmpeg nao encontrado.");
        return false;
    }
    std::string From;
    {
        std::lock_guard<std::mutex> L(FTextLock);
        From = TrimText(FXfadeFromPath);
    }
    const double FromPos = FXfadeFromPos.load();
    if (From.empty() || !FileExists(From)) return false;
    std::string To = TrimText(OnGetPlayerFile.Call(std::string(), this));
    if (To.empty() || !FileExists(To)) {
        SetLastError("Proxima faixa invalida para crossfade.");
        return false;
    }
    // The same track restarted from its beginning gets no crossfade.
    if (SamePath(From, To) && FromPos < 0.5) return false;

    // Unlike the main line, a crossfade length below 1 becomes 2 and one above 8 becomes 8. For
    // example, FadeSec 0 gives 2, 5 stays 5, and 12 gives 8.
    const int32_t XD = P.FadeSec < 1 ? 2 : (P.FadeSec > 8 ? 8 : P.FadeSec);
    // The crossfade falls back to 44100 Hz, whereas the main line uses 48000.
    const int32_t SR = P.SampleRate < 8000 ? 44100 : P.SampleRate;
    const std::string Pos = FilterNumber(FromPos);
    From = ShortPathForFFmpeg(From);
    To = ShortPathForFFmpeg(To);

    const std::string Xf = FormatText("[0:a]aformat=sample_rates=%d:channel_layouts=stereo[a0];"
                                      "[1:a]aformat=sample_rates=%d:channel_layouts=stereo[a1];"
                                      "[a0][a1]acrossfade=d=%d:c1=tri:c2=tri[aout]",
                                      SR, SR, XD);
    // -ss seeks only the outgoing file to FromPos. acrossfade blends its end into the next track's
    // start over XD seconds with triangular curves. -ac takes P.Channels exactly as set in the
    // profile.
    Params.insert(Params.end(),
                  {"-hide_banner", "-loglevel", "info", "-ss", Pos, "-i", From, "-i", To, "-filter_complex",
                   Xf, "-map", "[aout]", "-ac", std::to_string(P.Channels), "-ar", std::to_string(SR)});
    AppendCodecAndOutputFor(P, Params, ToPipe);
    // The log names only the file names of both tracks, not their full paths.
    Log(FormatText("Crossfade %ds: %s @%ss → %s", XD, FileNamePart(From).c_str(), Pos.c_str(),
                   FileNamePart(To).c_str()),
        true);
    return true;
}
