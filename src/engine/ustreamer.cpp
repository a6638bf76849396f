// The engine's lifecycle: start (Icecast and SHOUTcast), stop, clean-up,
// status, log file and the derived texts for the UI.
#include "engine/ustreamer.h"

#include "engine/umetadata.h"
#include "engine/umixer.h"
#include "engine/uredact.h"
#include "engine/ushoutcast.h"
#include "engine/ustrutil.h"
#include "platform/uclock.h"
#include "platform/upaths.h"
#include "platform/uprocutil.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>

namespace {

void SleepMs(int Ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
}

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
    if (Start == 0 || !IsRunning()) return 0;
    return static_cast<double>(TickMs() - Start) / 1000.0;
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
    {
        std::lock_guard<std::mutex> L(FProcLock);
        if (!FProcess || !FProcess->Running()) return false;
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

bool TStreamEngine::EncoderHasAudio() {
    TChildProcess* P = Encoder();
    return P && P->Running() && P->BytesAvailable(TPipe::Stdout) >= 1;
}

size_t TStreamEngine::WaitForEncoderAudio(int Rounds, int RoundMs, size_t MinBytes) {
    TChildProcess* P = Encoder();
    if (!P) return 0;
    for (int I = 0; I < Rounds; ++I) {
        if (!P->Running() || P->BytesAvailable(TPipe::Stdout) >= MinBytes) break;
        SleepMs(RoundMs);
    }
    return P->BytesAvailable(TPipe::Stdout);
}

// The effects bus feeder belongs to the mixer; until the mixer is in place
// there is no feeder to start or stop.
void TStreamEngine::EnsureFxFeeder() {}
void TStreamEngine::StopFxFeeder() {}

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
    StopAndFree(FPump);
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
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    try {
        if (IsRunning()) {
            Log("Transmissao ja ativa — mantendo conexao atual.", true);
            SetStatus(ssLive, "Ja esta ao vivo");
            return true;
        }
        CleanupProcess();
        SetLastError("");
        FBytesSent.store(0);
        FUserWantLive.store(true);

        const TStreamProfile P = FConfig.Get();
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
        const std::string Source = LowerText(P.AudioSource);
        if (P.TestTone || Source == "test")
            Log("Fonte: TOM DE TESTE (sem microfone)", true);
        else if (Source == "player")
            Log("Fonte: PLAYER interno (playlist)", true);
        else
            Log("Fonte: " + P.AudioDevice, true);
        Log(FormatText("Codec: %s %dk | %d Hz | %d ch | Tipo: %s", P.CodecToStr().c_str(), P.Bitrate,
                       P.SampleRate, P.Channels, P.ServerTypeToStr().c_str()),
            true);

        const bool Result = P.IsShoutcast() ? StartShoutcast(P) : StartIcecast(P);
        if (Result) AnnounceOnAir();
        if (!Result) {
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

bool TStreamEngine::StartIcecast(const TStreamProfile& P) {
    if (MixerWanted()) EnsureFxFeeder();
    std::vector<std::string> Params;
    if (!BuildEncodeParamsFor(P, Params, false)) return false;
    Log("Modo: Icecast via FFmpeg", true);
    Log("Destino: " + P.Host + ":" + std::to_string(P.Port) + " mount " + P.Mount, true);

    if (!LaunchEncoder(Params)) return false;
    MarkEncoderStarted();
    // Live first, then the reader: a refusal the reader sees must come after
    // this status, never be overwritten by it.
    SetStatus(ssLive, "Transmitindo (Icecast)");
    StartErrReader();
    return true;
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

bool TStreamEngine::StartShoutcast(const TStreamProfile& P) {
    Log("Modo: SHOUTcast (encoder primeiro, depois handshake)", true);
    Log(FormatText("Destino %s:%d SID=%d codec=%s", P.Host.c_str(), P.Port, P.StreamID,
                   P.CodecToStr().c_str()),
        true);
    if (MixerWanted()) EnsureFxFeeder();
    std::vector<std::string> Params;
    if (!BuildEncodeParamsFor(P, Params, true)) return false;

    if (!LaunchEncoder(Params)) return false;
    StartErrReader();

    std::string Err;
    // Audio first: the server must not see a source that has nothing to send.
    size_t Waiting = WaitForEncoderAudio(80, 100, 512);
    Log(FormatText("Encoder buffer=%d bytes, running=%s", static_cast<int>(Waiting),
                   FProcess->Running() ? "True" : "False"),
        true);

    if (!EncoderHasAudio()) {
        SleepMs(200);
        if (SourceKind(P) == "player") {
            if (OnPlayerAdvance && FUserWantLive.load()) {
                // Skip unreadable tracks: a few more entries of the playlist get a chance.
                CleanupProcess();
                for (int Attempt = 1; Attempt <= 5; ++Attempt) {
                    if (!OnPlayerAdvance.Call(false, this)) break;
                    Log("Faixa ilegivel — tentando proxima (" + std::to_string(Attempt) + ")...", true);
                    if (MixerWanted()) EnsureFxFeeder();
                    if (!BuildEncodeParamsFor(FConfig.Get(), Params, true)) continue;
                    std::unique_ptr<TChildProcess> Next = StartEncoderProcess(Params, Err);
                    if (!Next) continue;
                    InstallEncoder(std::move(Next));
                    StartErrReader();
                    Waiting = WaitForEncoderAudio(40, 100, 512);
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
    if (!ConnectTCP(P.Host, P.Port, Sock, Err)) {
        SetLastError(Err);
        CleanupProcess();
        return false;
    }
    FSock = std::move(Sock);
    if (!ShoutcastHandshake(FSock.get(), Err)) {
        SetLastError(Err);
        CleanupProcess();
        return false;
    }
    Log("Handshake SHOUTcast OK. Enviando audio imediatamente...", true);

    MarkEncoderStarted();
    FNeedPlayerRestart.store(false);
    FPlayerTrackEnding.store(false);
    // Live first, then the pump: whatever the pump finds (a dead encoder, a
    // dropped connection) is reported after this status, never hidden by it.
    SetStatus(ssLive, "Ao vivo — enviando audio");
    FPump = std::make_unique<TShoutPumpThread>(*this, FProcess.get(), FSock.get());
    FPump->Start();
    return true;
}

void TStreamEngine::Stop() {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    FUserWantLive.store(false);
    FReconnectCount.store(0);
    FNowPlaying->Reset();
    bool HasProcess;
    {
        std::lock_guard<std::mutex> L(FProcLock);
        HasProcess = FProcess != nullptr;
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

// ---------------------------------------------------------------- now playing

void TStreamEngine::AnnounceOnAir() {
    const TStreamProfile P = FConfig.Get();
    if (!P.SendNowPlaying || SourceKind(P) != "player") return;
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

bool TStreamEngine::TestServer(std::string& Detail) {
    return ::TestServer(
        FConfig.Get(), [this](const std::string& M) { Log(M, true); }, Detail);
}

bool TStreamEngine::WaitForFreeSource(int32_t TimeoutSec, std::string& Detail, std::stop_token Stop) {
    return ::WaitForFreeSource(
        FConfig.Get(), TimeoutSec, Detail, [this](const std::string& M) { Log(M, true); },
        [this](int32_t S, const std::string& D) { SetStatus(static_cast<TStreamStatus>(S), D); }, Stop);
}
