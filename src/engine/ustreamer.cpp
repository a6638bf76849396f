// The engine's lifecycle: start (Icecast and SHOUTcast), stop, clean-up,
// status, log file and the derived texts for the UI.
#include "engine/ustreamer.h"

#include "base/ustrutil.h"
#include "engine/uicecast.h"
#include "engine/umetadata.h"
#include "engine/umixer.h"
#include "engine/uonaircore.h"
#include "engine/uredact.h"
#include "engine/ushoutcast.h"
#include "platform/uclock.h"
#include "platform/upaths.h"
#include "platform/uprocutil.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>

namespace {

const char* const PlaylistUnreadableText =
    "Nao foi possivel ler a musica da playlist.\r\n"
    "Confira se o arquivo existe e e um audio valido (mp3/aac/wav/flac).\r\n"
    "Confira tambem se o arquivo e a pasta podem ser lidos pelo seu usuario.";

} // namespace

std::string FormatBytesText(int64_t Bytes) {
    if (Bytes < 1024) return std::to_string(Bytes) + " B";
    if (Bytes < 1048576) return FormatText("%.1f KB", static_cast<double>(Bytes) / 1024.0);
    return FormatText("%.2f MB", static_cast<double>(Bytes) / 1048576.0);
}

std::string FormatUptime(int64_t Secs) {
    if (Secs < 0) Secs = 0;
    return FormatText("%.2lld:%.2lld:%.2lld", static_cast<long long>(Secs / 3600),
                      static_cast<long long>((Secs % 3600) / 60), static_cast<long long>(Secs % 60));
}

TStreamEngine::TStreamEngine(TStreamConfig& AConfig)
    : FConfig(AConfig), FLogFile(TStreamConfig::DefaultLogPath()) {
    FFxPort.store(MixerPickPort(FxBusBasePort));
    FNowPlaying = std::make_unique<TNowPlayingSender>(
        [this](const std::string& Msg) { Log(Msg, true); },
        [this](const std::string& Path) { return OnGetSongTitle.Call(std::string(), this, Path); });
}

TStreamEngine::~TStreamEngine() {
    try {
        Stop();
    } catch (...) {
    }
}

// ---------------------------------------------------------------- texts

std::string TStreamEngine::LastError() const {
    std::lock_guard<std::mutex> L(FTextLock);
    return FLastError;
}

void TStreamEngine::SetLastError(const std::string& S) {
    std::string Clean = RedactCredentials(S, Secrets());
    std::lock_guard<std::mutex> L(FTextLock);
    FLastError = std::move(Clean);
}

std::vector<std::string> TStreamEngine::Secrets() const {
    const std::string Pass = FConfig.Get().Password;
    std::vector<std::string> Out;
    if (TrimText(Pass).empty()) return Out; // blanks are no secret worth hiding
    for (const std::string& S : {Pass, TrimText(Pass), UrlEncode(Pass), UrlEncode(TrimText(Pass))})
        if (!S.empty()) Out.push_back(S);
    return Out;
}

// ---------------------------------------------------------------- log and status

void TStreamEngine::Log(const std::string& Msg, bool ToUI) {
    const std::string Clean = RedactCredentials(Msg, Secrets());
    if (ToUI) OnLog.Call(this, Clean);
    AppendLogFile(LocalTimeText("%Y-%m-%d %H:%M:%S") + "  " + Clean);
}

void TStreamEngine::AppendLogFile(const std::string& Line) {
    // One writer at a time, so lines from several threads never interleave.
    std::lock_guard<std::mutex> L(FLogFileLock);
    AppendTextLine(FLogFile, Line);
}

void TStreamEngine::SetStatus(TStreamStatus AStatus, const std::string& Detail) {
    FStatus.store(AStatus);
    std::string Clean = RedactCredentials(Detail, Secrets());
    {
        // FFmpeg's progress lines confirm the same status several times a
        // second; repeating an unchanged status would only push every other
        // line out of the UI log.
        std::lock_guard<std::mutex> L(FTextLock);
        if (FLastRaisedValid && FLastRaisedStatus == AStatus && FLastRaisedDetail == Clean) return;
        FLastRaisedValid = true;
        FLastRaisedStatus = AStatus;
        FLastRaisedDetail = Clean;
    }
    OnStatus.Call(this, AStatus, Clean);
}

std::string TStreamEngine::UptimeText() const {
    int64_t Base = FSessionStartedAt.load();
    if (Base == 0) Base = FStartedAt.load();
    if (Base == 0 || !FUserWantLive.load()) return "00:00:00";
    return FormatUptime(std::llround(static_cast<double>(static_cast<int64_t>(TickMs()) - Base) / 1000.0));
}

double TStreamEngine::TrackElapsedSec() {
    const uint64_t Start = FTrackStartTick.load();
    const uint64_t Now = TickMs();
    // A track is heard from its first frame, which may still be due.
    if (Start == 0 || Now < Start || !IsRunning()) return 0;
    return static_cast<double>(Now - Start) / 1000.0;
}

bool TStreamEngine::ClaimAutoReconnect(uint64_t NowTick, uint64_t MinGapMs) {
    uint64_t Last = FLastAutoReconnect.load();
    do {
        if (NowTick < Last || NowTick - Last < MinGapMs) return false;
    } while (!FLastAutoReconnect.compare_exchange_weak(Last, NowTick));
    return true;
}

// ---------------------------------------------------------------- encoder

TChildProcess* TStreamEngine::Encoder() {
    std::lock_guard<std::mutex> L(FProcLock);
    return FProcess.get();
}

bool TStreamEngine::IsRunning() {
    if (FCoreMode.load()) {
        if (!FCoreRunning.load()) return false;
    } else {
        // A track whose encoder has delivered everything is still being
        // sent, and the next encoder may be waiting for its turn.
        std::lock_guard<std::mutex> L(FProcLock);
        if ((!FProcess || !FProcess->Running()) && !FSwitchArmed.load() && !FPumpPlaying.load()) return false;
    }
    const TStreamStatus S = FStatus.load();
    return S == ssConnecting || S == ssLive || S == ssStopping;
}

std::unique_ptr<TChildProcess> TStreamEngine::StartEncoderProcess(const std::vector<std::string>& Params,
                                                                  std::string& Err) const {
    TProcessOptions Options;
    Options.In = TStdio::Pipe;
    Options.Out = TStdio::Pipe;
    Options.Err = TStdio::Pipe;
    Options.Group = &FHelpers;
    Err.clear();
    TChildProcess Child = TChildProcess::Start(GetFFmpegExe(), Params, Options, &Err);
    if (!Child.Valid()) {
        if (Err.empty()) Err = "processo nao iniciou";
        return nullptr;
    }
    return std::make_unique<TChildProcess>(std::move(Child));
}

void TStreamEngine::InstallEncoder(std::unique_ptr<TChildProcess> P) {
    std::lock_guard<std::mutex> L(FProcLock);
    FProcess = std::move(P);
}

bool TStreamEngine::LaunchEncoder(const std::vector<std::string>& Params) {
    std::string Err;
    std::unique_ptr<TChildProcess> Proc = StartEncoderProcess(Params, Err);
    if (!Proc) {
        SetLastError("Falha ao iniciar FFmpeg: " + Err);
        CleanupProcess();
        return false;
    }
    InstallEncoder(std::move(Proc));
    return true;
}

void TStreamEngine::StartErrReader() {
    FErrReader = std::make_unique<TErrReaderThread>(*this, FProcess.get());
    FErrReader->Start();
}

void TStreamEngine::MarkEncoderStarted() {
    const int64_t Now = static_cast<int64_t>(TickMs());
    FStartedAt.store(Now);
    int64_t Zero = 0;
    FSessionStartedAt.compare_exchange_strong(Zero, Now);
    FTrackStartTick.store(TickMs());
    FTrackStartBytes.store(FBytesSent.load());
}

void TStreamEngine::ConnectionLost() {
    FStartedAt.store(0);
    FSessionStartedAt.store(0);
}

void TStreamEngine::ConnectionBack() {
    const int64_t Now = static_cast<int64_t>(TickMs());
    FStartedAt.store(Now);
    FSessionStartedAt.store(Now);
}

bool TStreamEngine::EncoderHasAudio() {
    TChildProcess* P = Encoder();
    return P && P->Running() && P->BytesAvailable(TPipe::Stdout) >= 1;
}

size_t TStreamEngine::WaitForEncoderAudio(TChildProcess* P, int Rounds, int RoundMs, size_t MinBytes,
                                          const std::stop_token& Token) {
    if (!P) return 0;
    // Looked at every 10 ms, within the same total wait: the station goes on
    // air as soon as the audio is there.
    const int Step = std::min(RoundMs, 10);
    for (int Waited = 0; Waited < Rounds * RoundMs; Waited += Step) {
        if (!P->Running() || P->BytesAvailable(TPipe::Stdout) >= MinBytes) break;
        if (!Pause(Token, Step)) break;
    }
    return P->BytesAvailable(TPipe::Stdout);
}

bool TStreamEngine::Pause(const std::stop_token& Token, int Ms) {
    std::mutex M;
    std::condition_variable_any Cv;
    std::unique_lock<std::mutex> L(M);
    Cv.wait_for(L, Token, std::chrono::milliseconds(Ms), [] { return false; });
    return !Token.stop_requested();
}

std::stop_token TStreamEngine::CancelToken() {
    std::lock_guard<std::mutex> L(FCancelLock);
    return FCancel.get_token();
}

bool TStreamEngine::TakeCancelToken(std::stop_token& Token, bool SetWanted, bool OnlyIfWanted) {
    std::lock_guard<std::mutex> L(FCancelLock);
    if (OnlyIfWanted && !FUserWantLive.load()) return false;
    if (SetWanted) FUserWantLive.store(true);
    FCancel = std::stop_source();
    Token = FCancel.get_token();
    return true;
}

void TStreamEngine::RequestStop() {
    std::lock_guard<std::mutex> L(FCancelLock);
    FUserWantLive.store(false);
    FStopCount.fetch_add(1);
    FCancel.request_stop();
    FChecks.request_stop();
    FChecks = std::stop_source();
}

std::string TStreamEngine::LiveText() const {
    return FIcecast.load() ? "Transmitindo (Icecast)" : "Ao vivo — enviando audio";
}

// ---------------------------------------------------------------- clean-up

namespace {
// Asks a worker thread to end, waits for it and frees it; errors swallowed.
template <typename T> void StopAndFree(std::unique_ptr<T>& Thread) {
    try {
        if (Thread) Thread->Stop();
    } catch (...) {
    }
    Thread.reset();
}
} // namespace

void TStreamEngine::CleanupEncoderOnly() {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    StopAndFree(FPump); // with it goes an encoder armed for a switch
    FSwitchArmed.store(false);
    FPumpPlaying.store(false);
    StopAndFree(FErrReader);
    std::unique_ptr<TChildProcess> Old;
    {
        std::lock_guard<std::mutex> L(FProcLock);
        Old = std::move(FProcess);
    }
    if (Old) {
        try {
            Old->Kill(); // hard kill and reap
        } catch (...) {
        }
    }
}

void TStreamEngine::CloseSock() {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    // The pump writes into the connection: it ends before the socket goes.
    StopAndFree(FPump);
    try {
        FSock.reset();
    } catch (...) {
    }
}

void TStreamEngine::CleanupProcess() {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    try {
        StopCore();
    } catch (...) {
    }
    CleanupEncoderOnly();
    try {
        StopFxFeeder();
    } catch (...) {
    }
    try {
        // Only the engine's own helpers: the studio monitor, a cue or a
        // duration measurement belong to their owners.
        FHelpers.KillAll();
    } catch (...) {
    }
    CloseSock();
}

// ---------------------------------------------------------------- start and stop

bool TStreamEngine::Start() {
    return DoStart(false);
}

bool TStreamEngine::StartIfWanted() {
    return DoStart(true);
}

bool TStreamEngine::DoStart(bool Automatic) {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    try {
        if (IsRunning()) {
            Log("Transmissao ja ativa — mantendo conexao atual.", true);
            SetStatus(ssLive, "Ja esta ao vivo");
            return true;
        }
        // The decision to go on air and the token a stop request cancels are
        // taken together: a stop that comes after this point cuts the start
        // short; one that came before leaves an automatic start undone.
        std::stop_token Token;
        if (!TakeCancelToken(Token, !Automatic, Automatic)) return false;
        CleanupProcess();
        SetLastError("");
        FBytesSent.store(0);

        const TStreamProfile P = FConfig.Get();
        FCoreMode.store(CoreWanted(P));
        if (TrimText(P.Host).empty()) {
            SetLastError("Informe o host do servidor.");
            SetStatus(ssError, LastError());
            return false;
        }
        if (TrimText(P.Password).empty()) {
            SetLastError("Informe a senha do encoder/source.");
            SetStatus(ssError, LastError());
            return false;
        }

        SetStatus(ssConnecting, "Conectando...");
        Log("--- Inicio de transmissao ---", true);
        if (P.Source() == asTest)
            Log("Fonte: TOM DE TESTE (sem microfone)", true);
        else if (P.Source() == asPlayer)
            Log("Fonte: PLAYER interno (playlist)", true);
        else
            Log("Fonte: " + P.AudioDevice, true);
        Log(FormatText("Codec: %s %dk | %d Hz | %d ch | Tipo: %s", P.CodecToStr().c_str(), P.Bitrate,
                       P.SampleRate, P.Channels, P.ServerTypeToStr().c_str()),
            true);

        bool Result = CoreMode() ? StartCore(P, Token) : StartStream(P, Token);
        if (Result && Token.stop_requested()) {
            // Stopped at the last moment: Stop, which is waiting, ends it.
            SetLastError("Transmissao cancelada.");
            Result = false;
        }
        // On the core the title goes when the item is heard.
        if (Result && !CoreMode()) AnnounceOnAir();
        if (!Result) {
            if (Token.stop_requested() && LastError().empty()) SetLastError("Transmissao cancelada.");
            Log("ERRO: " + LastError(), true);
            SetStatus(ssError, LastError());
            CleanupProcess();
        }
        return Result;
    } catch (const std::exception& E) {
        SetLastError(std::string("Falha ao iniciar: ") + E.what());
    } catch (...) {
        SetLastError("Falha ao iniciar.");
    }
    Log("ERRO: " + LastError(), true);
    SetStatus(ssError, LastError());
    CleanupProcess();
    return false;
}

std::string TStreamEngine::CaptureFailureText(const TStreamProfile& P) const {
    return "Nao foi possivel capturar audio do dispositivo.\r\n"
           "\r\n"
           "Dispositivo: " +
           P.AudioDevice +
           "\r\n"
           "\r\n"
           "Faca isto:\r\n"
           "1) Confira se o dispositivo aparece no PulseAudio (pactl list short sources)\r\n"
           "   - Dispositivo de entrada: NAO silenciado (pavucontrol > Dispositivos de entrada)\r\n"
           "   - Volume de captura: acima de zero\r\n"
           "2) Para transmitir o som do PC, use o monitor da saida (NOME.monitor)\r\n"
           "3) Coloque uma musica tocando\r\n"
           "4) Ruvia Davov: dispositivo .monitor, tom de teste OFF\r\n"
           "\r\n"
           "Para testar so o servidor, marque Tom de teste (bip).";
}

void TStreamEngine::SourceAccepted(bool Shout) {
    Log(Shout ? "Handshake SHOUTcast OK. Enviando audio imediatamente..."
              : "Icecast aceitou a fonte. Enviando audio imediatamente...",
        true);
    MarkEncoderStarted();
    FNeedPlayerRestart.store(false);
    FPlayerTrackEnding.store(false);
}

void TStreamEngine::BeginBroadcast(const TStreamProfile& P, const char* ShoutcastMode,
                                   const char* IcecastMode) {
    const bool Shout = P.IsShoutcast();
    {
        std::lock_guard<std::mutex> L(FTextLock);
        FOnAirTarget = ServerTarget(P);
    }
    FIcecast.store(!Shout);
    if (Shout) {
        Log(ShoutcastMode, true);
        Log(FormatText("Destino %s:%d SID=%d codec=%s", P.Host.c_str(), P.Port, P.StreamID,
                       P.CodecToStr().c_str()),
            true);
    } else {
        Log(IcecastMode, true);
        Log("Destino: " + P.Host + ":" + std::to_string(P.Port) + " mount " + P.Mount, true);
    }
}

bool TStreamEngine::StartStream(const TStreamProfile& P, const std::stop_token& Token) {
    const bool Shout = P.IsShoutcast();
    BeginBroadcast(P, "Modo: SHOUTcast (encoder primeiro, depois handshake)",
                   "Modo: Icecast (encoder primeiro, depois conexao)");
    if (MixerWanted()) EnsureFxFeeder();
    std::vector<std::string> Params;
    if (!BuildEncodeParamsFor(P, Params, true)) return false;
    double Dur = FCurrentTrackDur.load();

    if (!LaunchEncoder(Params)) return false;
    StartErrReader();

    std::string Err;
    // Audio first: the server must not see a source that has nothing to send.
    size_t Waiting = WaitForEncoderAudio(Encoder(), 80, 100, 512, Token);
    if (Token.stop_requested()) return false;
    Log(FormatText("Encoder buffer=%d bytes, running=%s", static_cast<int>(Waiting),
                   FProcess->Running() ? "True" : "False"),
        true);

    if (!EncoderHasAudio()) {
        if (!Pause(Token, 200)) return false;
        if (P.Source() == asPlayer) {
            if (OnPlayerAdvance && FUserWantLive.load()) {
                // Skip unreadable tracks: a few more entries of the playlist get a chance.
                CleanupProcess();
                Dur = 0; // the skipped-to track's length is not known here
                for (int Attempt = 1; Attempt <= 5 && !Token.stop_requested(); ++Attempt) {
                    if (!OnPlayerAdvance.Call(false, this)) break;
                    Log("Faixa ilegivel — tentando proxima (" + std::to_string(Attempt) + ")...", true);
                    if (MixerWanted()) EnsureFxFeeder();
                    if (!BuildEncodeParamsFor(FConfig.Get(), Params, true)) continue;
                    std::unique_ptr<TChildProcess> Next = StartEncoderProcess(Params, Err);
                    if (!Next) continue;
                    InstallEncoder(std::move(Next));
                    StartErrReader();
                    Waiting = WaitForEncoderAudio(Encoder(), 40, 100, 512, Token);
                    if (EncoderHasAudio()) {
                        Log(FormatText("Encoder OK apos pular faixa (buffer=%d)", static_cast<int>(Waiting)),
                            true);
                        // The skipped tracks' errors are behind us: left in place, they would
                        // turn the end of this good track into a reported failure.
                        SetLastError("");
                        break;
                    }
                    CleanupProcess();
                }
            }
            if (Token.stop_requested()) return false;
            if (!EncoderHasAudio()) {
                SetLastError(PlaylistUnreadableText);
                Log("ERRO: " + LastError(), true);
                CleanupProcess();
                return false;
            }
        } else {
            SetLastError(CaptureFailureText(P));
            Log("ERRO: " + LastError(), true);
            CleanupProcess();
            return false;
        }
    }

    std::unique_ptr<TTcpClient> Sock;
    if (!::ConnectSource(P, Sock, Err, Token)) {
        SetLastError(Err);
        CleanupProcess();
        return false;
    }
    FSock = std::move(Sock);
    const TShoutLogFn Say = [this](const std::string& M) { Log(M, true); };
    const bool Accepted = Shout ? ::ShoutcastHandshake(FSock.get(), P, Say, Err, Token)
                                : ::IcecastHandshake(FSock.get(), P, Say, Err, Token);
    if (!Accepted) {
        SetLastError(Err);
        CleanupProcess();
        return false;
    }
    SourceAccepted(Shout);
    // Live first, then the pump: whatever the pump finds (a dead encoder, a
    // dropped connection) is reported after this status, never hidden by it.
    SetStatus(ssLive, LiveText());
    FPump = std::make_unique<TShoutPumpThread>(*this, FProcess.get(), Dur, FSock.get());
    FPump->Start();
    return true;
}

void TStreamEngine::Stop() {
    RequestStop();
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    FUserWantLive.store(false);
    FReconnectCount.store(0);
    FNowPlaying->Reset();
    bool HasProcess;
    {
        std::lock_guard<std::mutex> L(FProcLock);
        HasProcess = FProcess != nullptr || FCore != nullptr;
    }
    if (!HasProcess && !FSock && FStatus.load() == ssIdle) return;
    SetStatus(ssStopping, "Parando...");
    Log("Parando transmissao...", true);
    CleanupProcess();
    FStartedAt.store(0);
    FSessionStartedAt.store(0);
    FBytesSent.store(0);
    SetStatus(ssIdle, "Desconectado");
    Log("Transmissao parada.", true);
}

// ---------------------------------------------------------------- track switching

namespace {
// Seconds of a crossfade for the profile's fade setting.
int32_t CrossfadeSeconds(const TStreamProfile& P) {
    return P.FadeSec < 1 ? 2 : (P.FadeSec > 8 ? 8 : P.FadeSec);
}
// A crossfade starts this far ahead of where the outgoing track is when the
// switch begins, so that the old encoder plays up to the very point where
// the crossfade encoder takes over.
constexpr double XfadeStartAheadSec = 1.5;
} // namespace

bool TStreamEngine::SwitchPlayerTrack() {
    if (FCoreMode.load()) return CoreSwitchTrack();
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    FSwitchPending.store(true);
    struct TAfter {
        TStreamEngine& E;
        ~TAfter() {
            {
                std::lock_guard<std::mutex> L(E.FTextLock);
                E.FXfadeFromPath.clear();
            }
            E.FXfadeFromPos.store(0);
            E.FSwitchPending.store(false);
        }
    } After{*this};
    try {
        const TStreamProfile P = FConfig.Get();
        if (!FUserWantLive.load() || FTrackSwitching.load() || P.Source() != asPlayer || !FSock || !FPump ||
            !FPump->Alive())
            return false;
        // A switch armed before this one gives way to it.
        DisarmSwitch();
        FNeedPlayerRestart.store(false);
        SetStatus(ssLive, "Trocando faixa…");
        Log("Troca de faixa (preparando audio — conexao mantida)…", true);

        // A track that is ending (the pump advanced the player ahead of its
        // end) plays to its last byte; any other switch cuts at once.
        const bool Planned = FPlayerTrackEnding.load() && FPump->CurrentPlaying();
        const double NextDur = FCurrentTrackDur.load();
        std::vector<std::string> Params;
        bool UsedXfade = false;
        double CutAt = 0;
        std::string From;
        {
            std::lock_guard<std::mutex> L(FTextLock);
            From = TrimText(FXfadeFromPath);
        }
        if (!MixerWanted() && P.FadeSec > 0 && !From.empty() && FileExists(From)) {
            if (Planned)
                FXfadeFromPos.store(
                    std::max(FXfadeFromPos.load(), FPump->CurrentAudioSec() + XfadeStartAheadSec));
            CutAt = FXfadeFromPos.load();
            UsedXfade = BuildCrossfadeParams(Params, true);
        }
        if (!UsedXfade && !BuildEncodeParams(Params, true)) {
            Log("ERRO troca faixa: " + LastError(), true);
            return false;
        }
        TEncoderCut Cut = Planned ? TEncoderCut::AtEnd : TEncoderCut::Now;
        double Dur = NextDur;
        if (UsedXfade) {
            Cut = Planned ? TEncoderCut::AtPosition : TEncoderCut::Now;
            const double OldDur = FPump->CurrentDurSec();
            Dur = NextDur > 0.2 && OldDur > 0.2
                      ? std::max(0.0, OldDur - CutAt) + NextDur - CrossfadeSeconds(P)
                      : 0;
        }
        const bool Result = ReplaceEncoder(Params, Cut, CutAt, Dur);
        if (Result) Log(UsedXfade ? "Troca de faixa OK (crossfade)." : "Troca de faixa OK.", true);
        return Result;
    } catch (const std::exception& E) {
        SetLastError(std::string("ERRO troca faixa: ") + E.what());
        Log(LastError(), true);
    }
    return false;
}

bool TStreamEngine::ReplaceEncoderWithParams(const std::vector<std::string>& Params, bool) {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    const bool Pending = FSwitchPending.exchange(true);
    DisarmSwitch();
    const bool Planned = FPlayerTrackEnding.load() && FPump && FPump->CurrentPlaying();
    const bool Result =
        ReplaceEncoder(Params, Planned ? TEncoderCut::AtEnd : TEncoderCut::Now, 0, FCurrentTrackDur.load());
    if (!Pending) FSwitchPending.store(false);
    return Result;
}

bool TStreamEngine::ReplaceEncoder(const std::vector<std::string>& Params, TEncoderCut Cut, double CutAtSec,
                                   double DurSec) {
    if (Params.empty() || GetFFmpegExe().empty()) return false;
    if (!FSock || !FPump || !FPump->Alive()) return false;
    const std::stop_token Token = CancelToken();
    if (Token.stop_requested()) return false;
    // The bus listens before the new encoder connects to it.
    if (MixerWanted()) EnsureFxFeeder();

    std::string Err;
    TArmedEncoder New;
    New.Proc = StartEncoderProcess(Params, Err);
    if (!New.Proc) {
        SetLastError("Falha ao reiniciar encoder: " + Err);
        Log(LastError(), true);
        return false;
    }
    New.Reader = std::make_unique<TErrReaderThread>(*this, New.Proc.get());
    New.Reader->Start();

    WaitForEncoderAudio(New.Proc.get(), 200, 40, 256, Token);
    if (Token.stop_requested()) return false; // New is discarded on every early exit
    if (!New.Proc->Running() || New.Proc->BytesAvailable(TPipe::Stdout) < 1) {
        SetLastError("Novo encoder sem audio — mantendo o ar atual.");
        Log(LastError(), true);
        return false;
    }

    // The pump takes the new encoder when the old one's track is over (or at
    // once); meanwhile the old encoder stays on air. A track that overruns
    // its length is cut a few seconds after its expected end.
    double LeftSec = 0;
    if (Cut == TEncoderCut::AtEnd) LeftSec = FPump->CurrentDurSec() - FPump->CurrentAudioSec();
    if (Cut == TEncoderCut::AtPosition) LeftSec = CutAtSec - FPump->CurrentAudioSec();
    const int64_t LimitMs = static_cast<int64_t>(std::clamp(LeftSec * 1000.0 + 3000.0, 3000.0, 20000.0));
    FNeedPlayerRestart.store(false);
    FSwitchArmed.store(true);
    FPump->Offer(std::move(New), DurSec, Cut, CutAtSec, LimitMs);
    if (!FPump->Alive()) {
        // The connection went down meanwhile: the offer is taken back (if the
        // pump has not discarded it already).
        FPump->Withdraw();
        FSwitchArmed.store(false);
        return false;
    }
    if (Cut != TEncoderCut::Now) return true; // armed: the pump hands over at the track's end

    // A cut at once: the pump takes it in its next round.
    const uint64_t Began = TickMs();
    while (!FPump->WaitHandover(Token, 100)) {
        if (Token.stop_requested() || !FPump->Alive() || TickMs() - Began > 5000) {
            if (FPump->Withdraw()) {
                FSwitchArmed.store(false);
                return false; // stopped, or the connection is gone (the pump said why)
            }
            DisarmSwitch(); // being handed over: let it finish
            return FPump->WaitHandover(Token, 0);
        }
    }
    return true;
}

void TStreamEngine::DisarmSwitch() {
    if (!FSwitchArmed.load() || !FPump) return;
    if (TArmedEncoder Back = FPump->Withdraw()) {
        FSwitchArmed.store(false);
        return; // Back ends here
    }
    const std::stop_token Token = CancelToken();
    // The pump is putting it on air: that takes a moment.
    for (int I = 0; I < 100 && FSwitchArmed.load() && FPump->Alive() && !Token.stop_requested(); ++I)
        FPump->WaitHandover(Token, 20);
}

void TStreamEngine::TakeOver(TArmedEncoder In) {
    // The pump's thread: the engine's lock belongs to its callers, so only
    // the fields the pump shares with them change here, each guarded.
    FTrackSwitching.store(true);
    TArmedEncoder Old;
    {
        std::lock_guard<std::mutex> L(FProcLock);
        Old.Proc = std::move(FProcess);
        FProcess = std::move(In.Proc);
        // While the pump runs, it alone replaces the error reader.
        Old.Reader = std::move(FErrReader);
        FErrReader = std::move(In.Reader);
    }
    FPlayerTrackEnding.store(false);
    FSwitchArmed.store(false);
    Old.Discard();
    SetLastError("");
    const int64_t Now = static_cast<int64_t>(TickMs());
    FStartedAt.store(Now);
    int64_t Zero = 0;
    FSessionStartedAt.compare_exchange_strong(Zero, Now);
    FTrackSwitching.store(false);
    SetStatus(ssLive, LiveText());
    AnnounceOnAir();
    OnTrackOnAir.Call(this);
}

// ---------------------------------------------------------------- now playing

void TStreamEngine::AnnounceOnAir() {
    const TStreamProfile P = FConfig.Get();
    if (!P.SendNowPlaying || P.Source() != asPlayer) return;
    const std::string Path = OnGetPlayerFile.Call(std::string(), this);
    if (!Path.empty()) FNowPlaying->Announce(P, Path);
}

std::string TStreamEngine::NowPlaying() const {
    return FNowPlaying->LastSent();
}

// ---------------------------------------------------------------- SHOUTcast protocol

bool TStreamEngine::ConnectTCP(const std::string& Host, int32_t Port, std::unique_ptr<TTcpClient>& Sock,
                               std::string& Err) {
    return ::ConnectTCP(Host, Port, Sock, Err);
}

bool TStreamEngine::RecvLine(TTcpClient* Sock, std::string& Line, int32_t TimeoutMs) {
    return ::RecvLine(Sock, Line, TimeoutMs);
}

bool TStreamEngine::WriteAll(TTcpClient* Sock, const void* Buf, int32_t Count) {
    return ::WriteAll(Sock, Buf, Count, [this](const std::string& M) { Log(M, true); });
}

bool TStreamEngine::SendStr(TTcpClient* Sock, const std::string& Data) {
    return ::SendStr(Sock, Data, [this](const std::string& M) { Log(M, true); });
}

bool TStreamEngine::ShoutcastHandshake(TTcpClient* Sock, std::string& Err) {
    return ::ShoutcastHandshake(
        Sock, FConfig.Get(), [this](const std::string& M) { Log(M, true); }, Err);
}

bool TStreamEngine::IcecastHandshake(TTcpClient* Sock, std::string& Err) {
    return ::IcecastHandshake(
        Sock, FConfig.Get(), [this](const std::string& M) { Log(M, true); }, Err);
}

bool TStreamEngine::TestServer(std::string& Detail) {
    std::stop_token Stop;
    {
        std::lock_guard<std::mutex> L(FCancelLock);
        Stop = FChecks.get_token();
    }
    const TStreamProfile P = FConfig.Get();
    const TStreamStatus S = FStatus.load();
    if (S == ssConnecting || S == ssLive) {
        std::string OnAir;
        {
            std::lock_guard<std::mutex> L(FTextLock);
            OnAir = FOnAirTarget;
        }
        if (OnAir == ServerTarget(P)) {
            // A second source login would fail, or for some servers take the
            // mount from the broadcast: the answer is already known.
            Detail = P.IsShoutcast()
                         ? "Este servidor esta em uso por esta estacao, que esta transmitindo nele agora. "
                           "O teste nao se conecta para nao derrubar a transmissao."
                         : "O ponto de montagem " + IcecastMountPath(P) +
                               " esta em uso por esta estacao, que esta transmitindo nele agora. "
                               "O teste nao se conecta para nao derrubar a transmissao.";
            Log("Teste de servidor: " + Detail, true);
            return true;
        }
    }
    return ::TestServer(
        P, [this](const std::string& M) { Log(M, true); }, Detail, Stop);
}

bool TStreamEngine::WaitForFreeSource(int32_t TimeoutSec, std::string& Detail, std::stop_token Stop) {
    return ::WaitForFreeSource(
        FConfig.Get(), TimeoutSec, Detail, [this](const std::string& M) { Log(M, true); },
        [this](int32_t S, const std::string& D) { SetStatus(static_cast<TStreamStatus>(S), D); }, Stop);
}
