// The encoder's worker threads: the standard error reader and the SHOUTcast pump.
#include "base/ustrutil.h"
#include "engine/uframes.h"
#include "engine/uredact.h"
#include "engine/ustreamer.h"
#include "platform/uclock.h"

#include <algorithm>
#include <chrono>
#include <climits>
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

int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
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
            // FFmpeg's progress lines come twice a second; its end closes
            // the pipe, and a stop ends the wait at once.
            if (FProcess->WaitReadable(TPipe::Stderr, 1000, Stop)) {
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
        // An encoder on trial during a switch, or one already replaced, does
        // not speak for the station.
        if (FEngine.SwitchUnderWay() || FEngine.Encoder() != FProcess) return;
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

// ================================================================ TArmedEncoder

void TArmedEncoder::Discard() noexcept {
    // Killed first, so that its reader finds the end of its pipe at once.
    try {
        if (Proc) Proc->Kill();
    } catch (...) {
    }
    try {
        if (Reader) Reader->Stop();
    } catch (...) {
    }
    Reader.reset();
    Proc.reset();
}

void TShoutPumpThread::Offer(TArmedEncoder Enc, double DurSec, TEncoderCut Mode, double CutAtSec,
                             int64_t LimitMs) {
    TArmedEncoder Replaced;
    std::lock_guard<std::mutex> L(FSlotLock);
    Replaced = std::move(FOffer.Enc);
    FOffer.Enc = std::move(Enc);
    FOffer.DurSec = DurSec;
    FOffer.Mode = Mode;
    FOffer.CutAtSec = CutAtSec;
    FOffer.DeadlineUs = LimitMs > 0 ? NowUs() + LimitMs * 1000 : 0;
    FTaken = false;
    ++FOffers;
    FSlotCv.notify_all();
}

void TShoutPumpThread::Nap(const std::stop_token& Stop, int64_t Ms, uint64_t SeenOffers) {
    std::unique_lock<std::mutex> L(FSlotLock);
    FSlotCv.wait_for(L, Stop, std::chrono::milliseconds(std::max<int64_t>(Ms, 1)),
                     [&] { return FOffers != SeenOffers; });
}

void TShoutPumpThread::SetPlaying(bool V) {
    FCurPlaying.store(V);
    FEngine.FPumpPlaying.store(V);
}

TArmedEncoder TShoutPumpThread::Withdraw() {
    std::lock_guard<std::mutex> L(FSlotLock);
    return std::move(FOffer.Enc);
}

bool TShoutPumpThread::WaitHandover(const std::stop_token& Token, int Ms) {
    std::unique_lock<std::mutex> L(FSlotLock);
    FSlotCv.wait_for(L, std::chrono::milliseconds(Ms),
                     [&] { return FTaken || !FAlive.load() || Token.stop_requested(); });
    return FTaken;
}

TChildProcess* TShoutPumpThread::Current() const {
    std::lock_guard<std::mutex> L(FSlotLock);
    return FCur;
}

bool TShoutPumpThread::EncoderGone() {
    if (FEngine.TrackSwitching() || FEngine.NeedPlayerRestart() || FEngine.SwitchUnderWay())
        return true; // the switch takes over
    const TStreamProfile P = FEngine.Profile();
    if (FEngine.UserWantLive() && P.Source() == asPlayer && FEngine.OnPlayerAdvance) {
        bool HasNext = false;
        try {
            HasNext = FEngine.OnPlayerAdvance.Call(false, &FEngine);
        } catch (...) {
            HasNext = false;
        }
        if (HasNext) {
            FEngine.SetNeedPlayerRestart(true);
            const int64_t TrackBytes = FEngine.BytesSent() - FEngine.TrackStartBytes();
            const uint64_t TrackMs = TickMs() - FEngine.TrackStartTick();
            if (TrackBytes < 12000 && TrackMs < 2500)
                FEngine.Log("Faixa falhou cedo — pulando para a proxima...", true);
            else
                FEngine.Log("Faixa terminou — proxima musica...", true);
            FEngine.SetLastError("");
            // The pump goes on and waits for the next encoder.
            FEngine.SetPlayerTrackEnding(false);
            return true;
        }
        FEngine.SetLastError("Playlist sem proxima faixa valida. Verifique arquivos e pastas.");
        FEngine.Log(FEngine.LastError(), true);
        return false;
    }
    if (FEngine.LastError().empty())
        FEngine.SetLastError("FFmpeg parou sem audio. Se usa microfone/captura: confira no pavucontrol se a "
                             "entrada esta ativa e nao silenciada; para o som do PC use o monitor da saida "
                             "(.monitor). Ou use Tom de teste / Player.");
    FEngine.Log("FFmpeg encerrou (processo parado).", true);
    return false;
}

void TShoutPumpThread::PrefetchNext() {
    const TStreamProfile P = FEngine.Profile();
    if (!FEngine.UserWantLive() || P.Source() != asPlayer || !FEngine.OnPlayerAdvance) return;
    bool HasNext = false;
    try {
        HasNext = FEngine.OnPlayerAdvance.Call(false, &FEngine);
    } catch (...) {
        HasNext = false;
    }
    // Without a next entry the track's real end decides.
    if (!HasNext) return;
    FEngine.SetPlayerTrackEnding(true);
    FEngine.SetNeedPlayerRestart(true);
    FEngine.Log("Faixa terminou — proxima musica...", true);
    FEngine.SetLastError("");
}

void TShoutPumpThread::Execute(std::stop_token Stop) {
    bool Down = false;
    try {
        std::vector<char> Buf(BlockSize);
        TAudioFrameSplitter Split;
        int64_t Total = 0;
        const int64_t BaseBytes = FEngine.BytesSent();
        uint64_t LastBytesStatus = 0;
        // The stream's clock: its audio time against the wall time since the
        // first byte.
        int64_t ClockBase = -1;
        int64_t SentUs = 0;
        TChildProcess* Cur = FFirst;
        {
            std::lock_guard<std::mutex> L(FSlotLock);
            FCur = Cur;
        }
        FCurDur.store(FFirstDur);
        SetPlaying(Cur != nullptr);
        bool Ended = false;     // the current encoder's output has ended
        bool Gone = false;      // ... and that was dealt with
        bool Triggered = false; // the player was advanced ahead of the track's end
        double Lead = -1;       // how far ahead of the end, for this track (-1: not known yet)
        int FailedSwitches = 0;
        // Since when no audio went out, and whether that was logged.
        int64_t QuietSince = NowUs();
        bool QuietLogged = false;
        auto Idle = [&] {
            if (!QuietLogged && NowUs() - QuietSince >= 5000000) {
                QuietLogged = true;
                FEngine.Log("Aguardando audio do encoder...", true);
            }
        };
        auto Heard = [&] {
            QuietSince = NowUs();
            QuietLogged = false;
        };
        while (!Stop.stop_requested()) {
            int64_t CutUs = INT64_MAX;
            bool OfferWaiting = false;
            uint64_t Offers = 0;
            TArmedEncoder Incoming;
            {
                std::lock_guard<std::mutex> L(FSlotLock);
                Offers = FOffers;
                if (FOffer.Enc) {
                    const bool CurDone = !Cur || (Ended && Split.Pending() == 0);
                    const bool AtCut = FOffer.Mode == TEncoderCut::AtPosition &&
                                       FCurAudioUs.load() >= static_cast<int64_t>(FOffer.CutAtSec * 1e6);
                    // A track that overruns its length is cut when the offer's time is up.
                    const bool Late = FOffer.DeadlineUs > 0 && NowUs() >= FOffer.DeadlineUs;
                    if (CurDone || FOffer.Mode == TEncoderCut::Now || AtCut || Late) {
                        // Hand over: what is left of the old encoder's output is dropped.
                        Incoming = std::move(FOffer.Enc);
                        Cur = FCur = Incoming.Proc.get();
                        FCurDur.store(FOffer.DurSec);
                        FOffer = {};
                        Split.Clear();
                        FCurAudioUs.store(0);
                        SetPlaying(true);
                        Ended = Gone = Triggered = false;
                        Lead = -1;
                        Heard();
                        FailedSwitches = 0;
                        FEngine.FTrackStartTick.store(TickMs());
                        FEngine.FTrackStartBytes.store(FEngine.BytesSent());
                    } else {
                        OfferWaiting = true;
                        if (FOffer.Mode == TEncoderCut::AtPosition)
                            CutUs = static_cast<int64_t>(FOffer.CutAtSec * 1e6);
                    }
                }
            }
            if (Incoming) {
                // The new encoder becomes the engine's and the old one ends;
                // the stream is ahead of the clock by the lead, which covers
                // the moment this takes.
                FEngine.TakeOver(std::move(Incoming));
                std::lock_guard<std::mutex> L(FSlotLock);
                FTaken = true;
                FSlotCv.notify_all();
            }
            if (!FSock) break;
            if (!Cur) {
                Idle();
                Nap(Stop, StepMs, Offers);
                continue;
            }

            // Whatever the encoder has written since the last step, up to a
            // few blocks ahead.
            while (!Ended && Split.Pending() < 4 * BlockSize) {
                const long N = Cur->ReadSome(TPipe::Stdout, Buf.data(), Buf.size());
                if (N > 0) {
                    Split.Append(Buf.data(), static_cast<size_t>(N));
                    if (static_cast<size_t>(N) < Buf.size()) break; // the pipe is empty
                } else {
                    // An empty pipe whose writer is gone ends the track too;
                    // asked only once the encoder has been quiet for a while.
                    if (N == 0 || (NowUs() - QuietSince > 500000 && !Cur->Running() &&
                                   Cur->BytesAvailable(TPipe::Stdout) == 0))
                        Ended = true;
                    break;
                }
            }

            // Whole frames, as many as the clock allows.
            const int64_t Now = NowUs();
            int64_t Allowed = ClockBase < 0 ? INT64_MAX : (Now - ClockBase) + LeadUs - SentUs;
            size_t From = 0, Len = 0;
            int64_t Dur = 0;
            TAudioFrame F;
            while (Allowed > 0 && Len < BlockSize && FCurAudioUs.load() + Dur < CutUs &&
                   Split.Next(F, Ended)) {
                if (Len == 0) From = F.Offset;
                Len += F.Size;
                Dur += F.DurUs;
                Allowed -= F.DurUs;
            }
            if (Len > 0) {
                Heard();
                if (!FEngine.WriteAll(FSock, Split.Data(TAudioFrame{From, Len, 0}),
                                      static_cast<int32_t>(Len))) {
                    FEngine.SetLastError("Conexao com o servidor caiu ao enviar audio (enviados " +
                                         std::to_string(Total) + " bytes). " +
                                         "Causas comuns: AutoDJ deu kick, painel desconectou o source, " +
                                         "ou queda de rede. Tente de novo apos kick no painel.");
                    FEngine.Log(FEngine.LastError(), true);
                    Down = true;
                    break;
                }
                Split.Consume();
                if (ClockBase < 0) ClockBase = Now;
                SentUs += Dur;
                FCurAudioUs.fetch_add(Dur);
                Total += static_cast<int64_t>(Len);
                FEngine.SetBytesSent(BaseBytes + Total);
                const TStreamStatus S = FEngine.Status();
                if (Total > 4000 && (S == ssConnecting || S == ssLive)) {
                    // Every block would flood the UI log; the status document
                    // carries the exact count anyway.
                    const uint64_t Tick = TickMs();
                    if (S == ssConnecting || LastBytesStatus == 0 ||
                        Tick - LastBytesStatus >= BytesStatusEveryMs) {
                        LastBytesStatus = Tick;
                        FEngine.SetStatus(ssLive,
                                          FormatText("Ao vivo (%s)", FEngine.BytesSentText().c_str()));
                    }
                }
                // More is due at once when a block was full or the cut was
                // reached; otherwise this step is done.
                if (Len >= BlockSize || FCurAudioUs.load() >= CutUs) continue;
            }

            if (Ended && Split.Pending() == 0) {
                // The current encoder has delivered everything it will.
                SetPlaying(false);
                if (OfferWaiting) continue; // handed over at the top of the loop
                if (!Gone) {
                    Gone = true;
                    if (!EncoderGone()) {
                        Down = true;
                        break;
                    }
                } else if (!FEngine.NeedPlayerRestart() && !FEngine.TrackSwitching() &&
                           !FEngine.SwitchUnderWay()) {
                    // The switch to the next entry failed (an unreadable file):
                    // the one after it gets its turn, a few times at most.
                    if (++FailedSwitches > 5) {
                        FEngine.SetLastError(
                            "Playlist sem proxima faixa valida. Verifique arquivos e pastas.");
                        FEngine.Log(FEngine.LastError(), true);
                        Down = true;
                        break;
                    }
                    Gone = false;
                    continue;
                }
                // The next encoder's offer wakes the pump.
                Idle();
                Nap(Stop, 20, Offers);
                continue;
            }

            // Ahead of a known end, the player moves on so that the next
            // encoder is running with audio ready when this one's last byte goes.
            const double TrackDur = FCurDur.load();
            if (!Triggered && !OfferWaiting && TrackDur > 0.2 && !FEngine.NeedPlayerRestart() &&
                !FEngine.TrackSwitching() && !FEngine.SwitchUnderWay()) {
                if (Lead < 0) {
                    // Once per track: the profile is a copy taken under its lock.
                    const TStreamProfile P = FEngine.Profile();
                    Lead = PrefetchSec;
                    if (!FEngine.MixerWanted() && P.FadeSec > 0) Lead += P.FadeSec > 8 ? 8 : P.FadeSec;
                }
                if (static_cast<double>(FCurAudioUs.load()) / 1e6 >= TrackDur - Lead) {
                    Triggered = true;
                    PrefetchNext();
                }
            }

            if (Split.Pending() > 0 && Allowed <= 0) {
                // Ahead of the clock: the next step is due once a step's worth
                // of audio is.
                Nap(Stop, -Allowed / 1000 + StepMs, Offers);
            } else if (ClockBase < 0 || Now - ClockBase < EagerUs) {
                // A new stream goes out the moment the encoder writes it.
                if (!Cur->WaitReadable(TPipe::Stdout, 10)) Idle();
            } else {
                // Everything due went out: the encoder writes the next step
                // into its pipe meanwhile. A track's end is found there too.
                Idle();
                Nap(Stop, StepMs, Offers);
            }
        }
    } catch (const std::exception& E) {
        FEngine.SetLastError(std::string("Erro no envio: ") + E.what());
        FEngine.Log(FEngine.LastError(), true);
        Down = true;
    } catch (...) {
        Down = true;
    }
    AfterLoop(Down);
}

void TShoutPumpThread::AfterLoop(bool Down) {
    TArmedEncoder Left;
    {
        std::lock_guard<std::mutex> L(FSlotLock);
        FAlive.store(false);
        SetPlaying(false);
        Left = std::move(FOffer.Enc);
        FSlotCv.notify_all();
    }
    // An encoder armed for this connection has nowhere to go.
    if (Left) {
        Left.Discard();
        FEngine.FSwitchArmed.store(false);
    }
    try {
        if (FEngine.Status() == ssStopping) return;
        // The station is down: the server lets go of the source (and its
        // listeners learn it) now, not when the operator next presses stop.
        if (Down && FSock) FSock->Shutdown();
        if (Down) FEngine.ConnectionLost();
        const std::string Err = FEngine.LastError();
        if (!Err.empty())
            FEngine.SetStatus(ssError, Err);
        else if (FEngine.Status() == ssLive)
            FEngine.SetStatus(ssIdle, "Transmissao encerrada");
    } catch (...) {
    }
}
