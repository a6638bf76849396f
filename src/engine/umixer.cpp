#include "engine/umixer.h"

#include "base/ustrutil.h"
#include "platform/uclock.h"
#include "platform/upaths.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <unistd.h>

int32_t MixerPickPort(int32_t BasePort) {
    if (BasePort < 1024) BasePort = FxBusBasePort;
    return BasePort + static_cast<int32_t>(TickMs() % FxBusPortRange);
}

namespace {
using TClock = std::chrono::steady_clock;

// At most this much audio is owed to an encoder after the feeder was held up
// (a longer gap is not made up for).
constexpr int MaxCreditMs = 1000;
} // namespace

// One encoder connection and its pacing.
struct TFxBusFeeder::TClient {
    TTcpClient Sock;
    // Bytes the encoder may be sent now: grows with the time that passes
    // while the encoder reads, shrinks with every block written.
    double Credit = 0;
    TClock::time_point LastTick = TClock::now();
    // Bytes of the current block the connection did not take yet.
    std::string Pending;
    size_t PendingFrom = 0;
};

// The effect being played: its samples, from the cache or from its decoder.
struct TFxBusFeeder::TEffect {
    std::string Name;
    TFxEffectCache::TPcm Cached; // the whole effect, when it came from the cache
    TChildProcess Decoder;       // otherwise its decoder
    std::string Buf;             // decoded bytes, sent up to From
    size_t From = 0;
    bool Eof = false;
    bool Heard = false; // some of it was sent
    TFxEffectCache::TKey Key;
    bool Keep = false; // what was decoded goes to the cache once it has played
    std::string Whole; // everything decoded, while it may still be kept
    const std::string& Samples() const { return Cached ? *Cached : Buf; }
};

TFxBusFeeder::TFxBusFeeder(int32_t APort, int32_t ASampleRate, int32_t AChannels, std::string AFFmpegExe,
                           std::shared_ptr<TFxEffectCache> Cache)
    : FPort(APort < 1024 ? FxBusBasePort : APort), FSampleRate(ASampleRate < 8000 ? 48000 : ASampleRate),
      FChannels(AChannels < 1 || AChannels > 2 ? 2 : AChannels), FFmpegExe(std::move(AFFmpegExe)),
      FCache(Cache ? std::move(Cache) : std::make_shared<TFxEffectCache>()) {
    FBytesPerSec = FSampleRate * FChannels * 2;
    FFrameBytes = FChannels * 2;
}

TFxBusFeeder::~TFxBusFeeder() {
    Terminate();
    try {
        if (FThread.joinable()) FThread.join();
    } catch (...) {
    }
}

void TFxBusFeeder::Start() {
    FThread = std::jthread([this](std::stop_token Stop) { Execute(Stop); });
}

void TFxBusFeeder::Terminate() {
    FThread.request_stop();
}

void TFxBusFeeder::PlayEffect(const std::string& APath) {
    std::lock_guard<std::mutex> L(FLock);
    FEffectPath = TrimText(APath);
}

bool TFxBusFeeder::PopEffect(std::string& Path) {
    {
        std::lock_guard<std::mutex> L(FLock);
        Path = TrimText(FEffectPath);
        FEffectPath.clear();
    }
    if (Path.empty()) return false;
    if (FileExists(Path)) return true;
    DoLog("FX bus: efeito nao encontrado, ignorado: " + FileNamePart(Path));
    return false;
}

void TFxBusFeeder::DoLog(const std::string& Msg) {
    try {
        if (OnLog) OnLog(Msg);
    } catch (...) {
    }
}

// ---------------------------------------------------------------- thread

bool TFxBusFeeder::Bind() {
    // The given port first, then the others of the bus range: another
    // station on this machine may hold it.
    const int32_t First = FPort.load();
    const int32_t Base =
        First >= FxBusBasePort && First < FxBusBasePort + FxBusPortRange ? FxBusBasePort : First;
    for (int32_t I = 0; I < FxBusPortRange; ++I) {
        const int32_t Port = Base + (First - Base + I) % FxBusPortRange;
        std::string Err;
        int ErrNo = 0;
        FListenSock = TTcpListener::Listen("127.0.0.1", static_cast<uint16_t>(Port), 2, &Err, &ErrNo);
        if (FListenSock.Valid()) {
            FPort.store(Port);
            return true;
        }
        if (I == 0) DoLog(FormatText("FX bus: bind 127.0.0.1:%d falhou (%s)", Port, Err.c_str()));
        if (ErrNo != EADDRINUSE && ErrNo != EACCES) break;
    }
    return false;
}

void TFxBusFeeder::Execute(std::stop_token Stop) {
    try {
        if (Bind()) {
            FListenReady.store(true);
            DoLog(FormatText("FX bus escutando 127.0.0.1:%d", FPort.load()));
            while (!Stop.stop_requested()) {
                // Waiting for a connection is the feeder's clock: one block's time.
                TTcpClient Sock = FListenSock.Accept(BlockMs);
                if (Stop.stop_requested()) break;
                if (Sock.Valid()) AddClient(std::move(Sock));
                ServeClients(false);
            }
        }
    } catch (const std::exception& E) {
        DoLog(std::string("FX bus: erro: ") + E.what());
    } catch (...) {
    }
    FListenReady.store(false);
    FListenSock.Close();
    ServeClients(true);
    FClients.clear();
    FClientCount.store(0);
    FEffect.reset(); // kills a decoder still running
    FEffectPlaying.store(false);
    FFinished.store(true);
}

void TFxBusFeeder::AddClient(TTcpClient Sock) {
    long Unread = 0;
    uint32_t Uid = 0;
    // Only the program's own encoders: a process of another user has no
    // business on the station's air.
    if (Sock.PeerQueue(Unread, Uid) && Uid != static_cast<uint32_t>(geteuid())) {
        DoLog("FX bus: conexao recusada (outro usuario)");
        return;
    }
    auto C = std::make_unique<TClient>();
    C->Sock = std::move(Sock);
    // One block at once: enough for the encoder to open its input.
    C->Credit = static_cast<double>(FBytesPerSec) * BlockMs / 1000.0;
    C->LastTick = TClock::now();
    FClients.push_back(std::move(C));
    FClientCount.store(static_cast<int32_t>(FClients.size()));
    DoLog(FormatText("FX bus: encoder conectado :%d", FPort.load()));
}

void TFxBusFeeder::CloseSock(TClient& C, bool Terminating) {
    C.Sock.Close();
    if (!Terminating) DoLog("FX bus: encoder saiu — aguardando reconexao...");
}

void TFxBusFeeder::ServeClients(bool Terminating) {
    // Connections that ended go first; the oldest one left is on air.
    for (auto It = FClients.begin(); It != FClients.end();) {
        if (Terminating || (*It)->Sock.PeerClosed()) {
            CloseSock(**It, Terminating);
            It = FClients.erase(It);
        } else {
            ++It;
        }
    }
    FClientCount.store(static_cast<int32_t>(FClients.size()));
    if (Terminating || FClients.empty()) return;

    std::string Path;
    if (!FEffect && PopEffect(Path)) {
        FEffectPlaying.store(true);
        FeedEffectFile(Path);
        FEffectPlaying.store(FEffect != nullptr);
    }

    const double HoldBytes = static_cast<double>(FBytesPerSec) * HoldMs / 1000.0;
    const double MaxCredit = static_cast<double>(FBytesPerSec) * MaxCreditMs / 1000.0;
    const auto Now = TClock::now();
    for (size_t I = 0; I < FClients.size(); ++I) {
        TClient& C = *FClients[I];
        const double Elapsed = std::chrono::duration<double>(Now - C.LastTick).count();
        C.LastTick = Now;
        long Unread = 0;
        uint32_t Uid = 0;
        // An encoder that leaves what it got unread is not consuming (it is
        // still opening its output, or stalled): the time does not count.
        const bool Reading = !C.Sock.PeerQueue(Unread, Uid) || static_cast<double>(Unread) < HoldBytes;
        if (Reading) C.Credit = std::min(MaxCredit, C.Credit + Elapsed * FBytesPerSec);

        if (C.PendingFrom < C.Pending.size()) {
            if (!WriteAll(C)) continue;
            if (C.PendingFrom < C.Pending.size()) continue;
        }
        const size_t Bytes = static_cast<size_t>(C.Credit / FFrameBytes) * static_cast<size_t>(FFrameBytes);
        if (Bytes == 0) continue;
        C.Credit -= static_cast<double>(Bytes);
        if (I == 0 && FEffect)
            FeedEffect(C, Bytes);
        else
            FeedSilence(C, Bytes);
        WriteAll(C);
    }
    // Failed writes closed their connections.
    FClients.erase(
        std::remove_if(FClients.begin(), FClients.end(), [](const auto& C) { return !C->Sock.Valid(); }),
        FClients.end());
    FClientCount.store(static_cast<int32_t>(FClients.size()));
}

void TFxBusFeeder::FeedSilence(TClient& C, size_t Bytes) {
    C.Pending.assign(Bytes, '\0');
    C.PendingFrom = 0;
}

void TFxBusFeeder::ReadDecoder(TEffect& E, size_t Bytes) {
    // The decoder runs ahead of the air (its pipe holds it back).
    char Buf[16384];
    while (!E.Eof && E.Buf.size() - E.From < Bytes + sizeof Buf) {
        const long N = E.Decoder.ReadSome(TPipe::Stdout, Buf, sizeof Buf);
        if (N > 0) {
            E.Buf.append(Buf, static_cast<size_t>(N));
            if (E.Keep && E.Whole.size() + static_cast<size_t>(N) <= FCache->MaxEffectBytes())
                E.Whole.append(Buf, static_cast<size_t>(N));
            else if (E.Keep) {
                E.Keep = false; // too long to keep
                std::string().swap(E.Whole);
            }
        } else if (N == 0 || (!E.Decoder.Running() && E.Decoder.BytesAvailable(TPipe::Stdout) == 0)) {
            E.Eof = true;
        } else {
            break;
        }
    }
}

void TFxBusFeeder::FeedEffect(TClient& C, size_t Bytes) {
    TEffect& E = *FEffect;
    if (!E.Cached) ReadDecoder(E, Bytes);
    const std::string& S = E.Samples();
    size_t Take = std::min(Bytes, S.size() - E.From);
    Take -= Take % static_cast<size_t>(FFrameBytes);
    // Before the decoder's first samples arrive the effect is not on air yet:
    // silence keeps the music going meanwhile.
    C.Pending.assign(S, E.From, Take);
    C.Pending.resize(Bytes, '\0');
    C.PendingFrom = 0;
    E.From += Take;
    if (Take > 0) E.Heard = true;
    if (!E.Cached && E.From >= 65536) { // what was sent goes
        E.Buf.erase(0, E.From);
        E.From = 0;
    }
    if (E.Eof && S.size() - E.From < static_cast<size_t>(FFrameBytes)) {
        if (!E.Heard) DoLog("FX bus: efeito sem audio (arquivo ilegivel?): " + E.Name);
        if (E.Keep && E.Heard) FCache->Keep(E.Key, std::move(E.Whole));
        FEffect.reset();
        FEffectPlaying.store(false);
    }
}

void TFxBusFeeder::FeedEffectFile(const std::string& Path) {
    const std::string Name = FileNamePart(Path);
    DoLog("FX bus efeito: " + Name);
    // A pad's effect comes from memory: on air at once.
    if (TFxEffectCache::TPcm Pcm = FCache->Find(Path, FSampleRate, FChannels)) {
        FEffect = std::make_unique<TEffect>();
        FEffect->Name = Name;
        FEffect->Cached = std::move(Pcm);
        FEffect->Eof = true;
        return;
    }
    if (FFmpegExe.empty()) {
        DoLog("FX bus: FFmpeg nao encontrado, efeito ignorado: " + Name);
        return;
    }
    TFxEffectCache::TKey Key;
    const bool Known = TFxEffectCache::KeyOf(Path, FSampleRate, FChannels, Key);
    // Decoded as fast as FFmpeg goes: the feeder paces what it sends, and a
    // decoder ahead of the air never leaves the encoder waiting.
    TProcessOptions Options;
    Options.Out = TStdio::Pipe;
    std::string Err;
    TChildProcess P =
        TChildProcess::Start(FFmpegExe, EffectDecoderArgs(Path, FSampleRate, FChannels), Options, &Err);
    if (!P.Valid()) {
        DoLog("FX bus: falha ao iniciar o decodificador: " + Err);
        return;
    }
    FEffect = std::make_unique<TEffect>();
    FEffect->Decoder = std::move(P);
    FEffect->Name = Name;
    FEffect->Key = Key;
    FEffect->Keep = Known;
}

bool TFxBusFeeder::WriteAll(TClient& C) {
    while (C.PendingFrom < C.Pending.size()) {
        const long N = C.Sock.SendNow(C.Pending.data() + C.PendingFrom, C.Pending.size() - C.PendingFrom);
        if (N < 0) {
            CloseSock(C, false);
            return false;
        }
        if (N == 0) break; // the connection is full: the rest goes next time
        C.PendingFrom += static_cast<size_t>(N);
    }
    return true;
}
