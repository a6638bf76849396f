// The encoder's worker threads: the standard error reader and the SHOUTcast pump.
#include "engine/uredact.h"
#include "engine/ustreamer.h"
#include "engine/ustrutil.h"
#include "platform/uclock.h"

#include <chrono>
#include <condition_variable>
#include <exception>

namespace {

// Sleeps Ms milliseconds unless a stop is requested first; false on a stop.
bool SleepFor(std::stop_token Stop, int Ms) {
    std::mutex M;
    std::condition_variable_any Cv;
    std::unique_lock<std::mutex> L(M);
    return !Cv.wait_for(L, Stop, std::chrono::milliseconds(Ms), [] { return false; });
}

bool ContainsAny(const std::string& Low, std::initializer_list<const char*> Words) {
    for (const char* W : Words)
        if (Contains(Low, W)) return true;
    return false;
}

} // namespace

// ================================================================ TErrReaderThread

void TErrReaderThread::Feed(const char* Data, long Count) {
    for (long I = 0; I < Count; ++I) {
        const char C = Data[I];
        if (C == '\n' || C == '\r') {
            // CR LF pairs and FFmpeg's CR-terminated progress updates both end a line.
            if (!FBuffer.empty()) {
                FlushLine(FBuffer);
                FBuffer.clear();
            }
        } else {
            FBuffer += C;
        }
    }
}

void TErrReaderThread::Execute(std::stop_token Stop) {
    try {
        char Buf[1024];
        FBuffer.clear();
        while (!Stop.stop_requested()) {
            if (!FProcess || !FProcess->Running()) {
                // The last lines of an encoder that ended are usually the
                // reason it ended: read them before giving up on the pipe.
                if (FProcess) {
                    long N;
                    while ((N = FProcess->ReadSome(TPipe::Stderr, Buf, sizeof Buf)) > 0)
                        Feed(Buf, N);
                }
                if (!FBuffer.empty()) {
                    FlushLine(FBuffer);
                    FBuffer.clear();
                }
                break;
            }
            if (FProcess->WaitReadable(TPipe::Stderr, 80)) {
                const long N = FProcess->ReadSome(TPipe::Stderr, Buf, sizeof Buf);
                if (N > 0)
                    Feed(Buf, N);
                else if (N == 0)
                    SleepFor(Stop, 80); // standard error closed while the process still runs
            }
        }
    } catch (...) {
    }
    AfterLoop();
}

void TErrReaderThread::AfterLoop() {
    try {
        const TStreamStatus S = FEngine.Status();
        if (S == ssStopping || S == ssIdle) return;
        if (FProcess && FProcess->Running()) return;
        const std::string Err = FEngine.LastError();
        if (FEngine.NeedPlayerRestart() || FEngine.TrackSwitching())
            FEngine.SetStatus(ssLive, "Trocando faixa…");
        else if (!FEngine.UserWantLive()) {
            if (!Err.empty())
                FEngine.SetStatus(ssError, Err);
            else
                FEngine.SetStatus(ssIdle, "Transmissao encerrada");
        } else if (!Err.empty()) {
            // The host restarts the stream; without an error there is nothing to say.
            FEngine.SetStatus(ssError, Err);
        }
    } catch (...) {
    }
}

void TErrReaderThread::FlushLine(const std::string& Line) {
    // FFmpeg repeats its output address, with the credentials, in its banner
    // and in error lines: nothing below sees the line before redaction.
    const std::string L = RedactCredentials(TrimText(Line), FEngine.Secrets());
    if (L.empty()) return;
    const std::string Low = LowerText(L);

    if (Contains(Low, "bitrate=") && Contains(Low, "time=")) {
        if (FEngine.Status() < ssError) FEngine.SetStatus(ssLive, "Ao vivo — enviando audio");
        const uint64_t Now = TickMs();
        if (Now - FEngine.LastProgressLog() > 15000) {
            FEngine.SetLastProgressLog(Now);
            FEngine.Log(L, true);
        } else {
            FEngine.Log(L, false);
        }
        return;
    }

    FEngine.Log(L, true);

    if (ContainsAny(Low, {"error", "failed", "unable", "invalid password", "i/o error", "cannot open",
                          "could not find output pin", "access is denied", "0x80070005"})) {
        std::string Err = L;
        if (Contains(Low, "output pin"))
            Err =
                "Microfone bloqueado ou em uso. Confira no pavucontrol (aba Gravacao) se o dispositivo esta "
                "livre e nao silenciado. Ou use \"Tom de teste\" na aba Audio.";
        if (Contains(Low, "0x80070005") || Contains(Low, "access"))
            Err = "O sistema negou o microfone. Confira se seu usuario pode usar o audio (PulseAudio rodando "
                  "na "
                  "sua sessao) e se a entrada nao esta silenciada no pavucontrol.";
        FEngine.SetLastError(Err);
    }

    if ((Contains(Low, "icecast") && Contains(L, "200")) || Contains(Low, "press [q] to stop") ||
        Contains(Low, "output #0"))
        FEngine.SetStatus(ssLive, "Transmitindo");
}

// ================================================================ TShoutPumpThread

void TShoutPumpThread::EncoderGone() {
    if (FEngine.TrackSwitching() || FEngine.NeedPlayerRestart()) return;
    const TStreamProfile P = FEngine.Profile();
    if (FEngine.UserWantLive() && SourceKind(P) == "player" && FEngine.OnPlayerAdvance) {
        bool HasNext = false;
        try {
            HasNext = FEngine.OnPlayerAdvance.Call(false, &FEngine);
        } catch (...) {
            HasNext = false;
        }
        if (HasNext) {
            FEngine.SetPlayerTrackEnding(true);
            FEngine.SetNeedPlayerRestart(true);
            const int64_t TrackBytes = FEngine.BytesSent() - FEngine.TrackStartBytes();
            const uint64_t TrackMs = TickMs() - FEngine.TrackStartTick();
            if (TrackBytes < 12000 && TrackMs < 2500)
                FEngine.Log("Faixa falhou cedo — pulando para a proxima...", true);
            else
                FEngine.Log("Faixa terminou — proxima musica...", true);
            FEngine.SetLastError("");
        } else {
            FEngine.SetLastError("Playlist sem proxima faixa valida. Verifique arquivos e pastas.");
            FEngine.Log(FEngine.LastError(), true);
        }
        return;
    }
    if (FEngine.LastError().empty())
        FEngine.SetLastError("FFmpeg parou sem audio. Se usa microfone/captura: confira no pavucontrol se a "
                             "entrada esta ativa e nao silenciada; para o som do PC use o monitor da saida "
                             "(.monitor). Ou use Tom de teste / Player.");
    FEngine.Log("FFmpeg encerrou (processo parado).", true);
}

void TShoutPumpThread::Execute(std::stop_token Stop) {
    try {
        std::vector<char> Buf(BlockSize);
        int64_t Total = 0;
        const int64_t BaseBytes = FEngine.BytesSent();
        int IdleLoops = 0;
        uint64_t LastBytesStatus = 0;
        auto Idle = [&] {
            if (++IdleLoops == 500) FEngine.Log("Aguardando audio do encoder...", true);
        };
        while (!Stop.stop_requested()) {
            // Checked before any read: what is left in the pipe of an encoder
            // that has ended is not sent.
            if (!FProcess || !FProcess->Running()) {
                EncoderGone();
                break;
            }
            if (!FSock) break;
            try {
                if (!FProcess->WaitReadable(TPipe::Stdout, 10)) {
                    Idle();
                    continue;
                }
                const long N = FProcess->ReadSome(TPipe::Stdout, Buf.data(), Buf.size());
                if (N <= 0) {
                    Idle();
                    SleepFor(Stop, 10);
                    continue;
                }
                IdleLoops = 0;
                if (!FEngine.WriteAll(FSock, Buf.data(), static_cast<int32_t>(N))) {
                    FEngine.SetLastError("Conexao com o servidor caiu ao enviar audio (enviados " +
                                         std::to_string(Total) + " bytes). " +
                                         "Causas comuns: AutoDJ deu kick, painel desconectou o source, " +
                                         "ou queda de rede. Tente de novo apos kick no painel.");
                    FEngine.Log(FEngine.LastError(), true);
                    break;
                }
                Total += N;
                FEngine.SetBytesSent(BaseBytes + Total);
                const TStreamStatus S = FEngine.Status();
                if (Total > 4000 && (S == ssConnecting || S == ssLive)) {
                    // Every block would flood the UI log; the status document
                    // carries the exact count anyway.
                    const uint64_t Now = TickMs();
                    if (S == ssConnecting || LastBytesStatus == 0 ||
                        Now - LastBytesStatus >= BytesStatusEveryMs) {
                        LastBytesStatus = Now;
                        FEngine.SetStatus(ssLive,
                                          FormatText("Ao vivo (%s)", FEngine.BytesSentText().c_str()));
                    }
                }
            } catch (const std::exception& E) {
                FEngine.SetLastError(std::string("Erro no envio: ") + E.what());
                FEngine.Log(FEngine.LastError(), true);
                break;
            }
        }
    } catch (...) {
    }
    AfterLoop();
}

void TShoutPumpThread::AfterLoop() {
    try {
        if (FEngine.Status() == ssStopping) return;
        if (FEngine.PlayerTrackEnding() || FEngine.NeedPlayerRestart()) {
            FEngine.SetPlayerTrackEnding(false); // the track switch takes over
            return;
        }
        const std::string Err = FEngine.LastError();
        if (!Err.empty())
            FEngine.SetStatus(ssError, Err);
        else if (FEngine.Status() == ssLive)
            FEngine.SetStatus(ssIdle, "Transmissao encerrada");
    } catch (...) {
    }
}
