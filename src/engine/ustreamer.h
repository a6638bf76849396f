// The streaming engine: puts the station on air and keeps it there.
//
// TStreamEngine builds the encoder's command line from the station profile,
// starts FFmpeg, and either lets FFmpeg publish to an Icecast server or, for
// SHOUTcast, connects and authenticates itself and pumps the encoder's output
// into the connection. Two worker threads watch every encoder: the standard
// error reader (TErrReaderThread) and, for SHOUTcast, the pump
// (TShoutPumpThread). The engine reports through a status with a detail text,
// a last error, a byte counter, two clocks, the OnLog / OnStatus events and
// its own log file.
//
// Threads: Start, Stop (and the track switch) are serialised by the engine's
// lock and run on the caller's thread. The worker threads never take that
// lock; every flag and counter they share is atomic, the texts have a short
// lock of their own. Status readers (the control server's status document)
// read without the engine's lock.
#pragma once

#include "base/utext.h"
#include "platform/uprocess.h"
#include "platform/uprocutil.h"
#include "platform/usocket.h"
#include "profile/uconfig.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

// When the pump hands the connection over to the next encoder: at once, when
// the current encoder's output has ended, or at a position of its track.
enum class TEncoderCut { Now, AtEnd, AtPosition };

enum TStreamStatus : int32_t { ssIdle = 0, ssConnecting = 1, ssLive = 2, ssError = 3, ssStopping = 4 };

class TStreamEngine;
class TFxBusFeeder;
class TFxEffectCache;
class TEncoderThread;
class TErrReaderThread;
class TShoutPumpThread;
struct TArmedEncoder;
class TNowPlayingSender;
class TOnAirCore;
struct TDeckItem;

// An event handler slot that can be changed while other threads raise it.
// Assigning (a handler or nullptr) waits until every call that is under way on
// another thread has returned, so once a receiver has cleared its handler the
// engine never calls into it again. A handler may raise other events, but must
// not assign the slot that is calling it from another thread while it runs.
template <typename Sig> class TEngineEvent;

template <typename R, typename... Args> class TEngineEvent<R(Args...)> {
  public:
    using TFn = std::function<R(Args...)>;

    TEngineEvent() = default;
    TEngineEvent(const TEngineEvent&) = delete;
    TEngineEvent& operator=(const TEngineEvent&) = delete;

    TEngineEvent& operator=(TFn Fn) {
        std::unique_lock<std::mutex> L(FLock);
        FFn = std::make_shared<TFn>(std::move(Fn));
        const auto Me = std::this_thread::get_id();
        FIdle.wait(L, [&] {
            return std::all_of(FCallers.begin(), FCallers.end(), [&](auto Id) { return Id == Me; });
        });
        return *this;
    }
    TEngineEvent& operator=(std::nullptr_t) { return *this = TFn(); }

    explicit operator bool() const {
        std::lock_guard<std::mutex> L(FLock);
        return FFn && *FFn;
    }

    // Calls the handler; Fallback when none is assigned.
    template <typename Q = R>
    requires(!std::is_void_v<Q>) Q Call(Q Fallback, Args... A) {
        TCallGuard G(*this);
        if (!G.Fn || !*G.Fn) return Fallback;
        return (*G.Fn)(A...);
    }
    template <typename Q = R>
    requires std::is_void_v<Q>
    void Call(Args... A) {
        TCallGuard G(*this);
        if (G.Fn && *G.Fn) (*G.Fn)(A...);
    }

  private:
    struct TCallGuard {
        TEngineEvent& E;
        std::shared_ptr<TFn> Fn;
        explicit TCallGuard(TEngineEvent& AE) : E(AE) {
            std::lock_guard<std::mutex> L(E.FLock);
            Fn = E.FFn;
            if (Fn && *Fn)
                E.FCallers.push_back(std::this_thread::get_id());
            else
                Fn.reset();
        }
        ~TCallGuard() {
            if (!Fn) return;
            std::lock_guard<std::mutex> L(E.FLock);
            auto It = std::find(E.FCallers.begin(), E.FCallers.end(), std::this_thread::get_id());
            if (It != E.FCallers.end()) E.FCallers.erase(It);
            E.FIdle.notify_all();
        }
    };

    mutable std::mutex FLock;
    std::condition_variable FIdle;
    std::shared_ptr<TFn> FFn;
    std::vector<std::thread::id> FCallers;
};

// Event types of the engine.
using TStreamLogEvent = TEngineEvent<void(TStreamEngine* Sender, const std::string& Msg)>;
using TStreamStatusEvent =
    TEngineEvent<void(TStreamEngine* Sender, TStreamStatus Status, const std::string& Detail)>;
// The path of the file the player has on air ("" = none).
using TGetPlayerFileEvent = TEngineEvent<std::string(TStreamEngine* Sender)>;
// Moves the player to its next entry; true when there is one to play.
using TPlayerAdvanceEvent = TEngineEvent<bool(TStreamEngine* Sender)>;
// The encoder of a switch has gone on air; raised on the pump's thread.
using TTrackOnAirEvent = TEngineEvent<void(TStreamEngine* Sender)>;
// The song text ("Artist - Title") of a file that went on air; "" for its
// file-name title. Raised on the now-playing sender's thread.
using TGetSongTitleEvent = TEngineEvent<std::string(TStreamEngine* Sender, const std::string& Path)>;

// The error of a player broadcast with no file to put on air.
extern const char* const PlayerNoTrackText;

// The path FFmpeg is given for an audio file. Paths are passed unchanged here.
std::string ShortPathForFFmpeg(const std::string& LongPath);

// "1023 B", "1.0 KB", "1.00 MB".
std::string FormatBytesText(int64_t Bytes);

// "hh:mm:ss" of a number of seconds; hours are not limited to two digits.
std::string FormatUptime(int64_t Secs);

class TStreamEngine {
  public:
    explicit TStreamEngine(TStreamConfig& AConfig);
    ~TStreamEngine();
    TStreamEngine(const TStreamEngine&) = delete;
    TStreamEngine& operator=(const TStreamEngine&) = delete;

    // ---- Lifecycle ----
    // Goes on air with the current profile; true when on air (or already).
    // The operator's start (and the automatic start at boot): it sets
    // UserWantLive itself.
    bool Start();
    // An automatic restart (reconnection, supervision): goes on air only when
    // UserWantLive is still set at the moment the engine's lock is taken, so a
    // stop that has answered is never undone by a restart decided before it.
    bool StartIfWanted();
    // Goes off air: ends every encoder, thread, feeder and connection.
    void Stop();
    // Clears UserWantLive and cuts short whatever the engine is waiting for
    // (audio, the server's answer, a track switch), without the engine's
    // lock. Stop calls it first; callers that hold other locks call it before
    // taking them, so that a stop never waits behind a hanging start.
    void RequestStop();
    // Counts the stop requests since creation.
    uint64_t StopCount() const { return FStopCount.load(); }

    // ---- Track switching ----
    // Replaces the encoder by one for the player's current file on the same
    // server connection; true when the new encoder is on air, or proven to
    // produce audio and armed to follow the track that is ending (SwitchArmed):
    // the pump then puts it on air when the current track's last byte has
    // gone, without the caller waiting for it.
    bool SwitchPlayerTrack();
    // Starts an encoder with Params and swaps it in, make before break: the
    // new encoder is proven to produce audio before the old one goes. A track
    // that is ending plays to its last byte first (the new encoder is armed,
    // as above). UsePipe is kept for the callers; every encoder writes to its
    // standard output.
    bool ReplaceEncoderWithParams(const std::vector<std::string>& Params, bool UsePipe);
    // A switch has armed the next encoder, which goes on air when the current
    // track ends (OnTrackOnAir is raised then).
    bool SwitchArmed() const { return FSwitchArmed.load(); }
    // An encoder exists and runs (or one is armed to follow it), and the
    // status is connecting, live or stopping.
    bool IsRunning();

    // The clean-up steps take the engine's lock (they run inside Start and Stop).
    // Ends the encoder and its threads; leaves the connection and the feeder.
    void CleanupEncoderOnly();
    // CleanupEncoderOnly, the effects feeder, other audio children, the connection.
    void CleanupProcess();
    void CloseSock();

    // ---- Status and log ----
    // A line for the engine log file (credentials redacted); also OnLog when ToUI.
    void Log(const std::string& Msg, bool ToUI);
    // Stores the status and raises OnStatus, unless the same status with the
    // same detail was the last one raised.
    void SetStatus(TStreamStatus AStatus, const std::string& Detail);
    void FxFeederLog(const std::string& Msg) { Log(Msg, true); }

    // ---- Effects bus ----
    // Queues an effect file for the bus of the player on air; false when the
    // file is missing or the player source is not live with the bus. True
    // means queued: it plays as soon as an encoder is connected.
    bool PlayEffectOnAir(const std::string& OverlayPath);
    // The files of the effect pads, in order of preference: while the bus
    // runs they are kept decoded, so that a pad is on air the moment it is
    // pressed (see TFxEffectCache).
    void SetEffectFiles(const std::vector<std::string>& Paths);
    std::string UptimeText() const;
    std::string BytesSentText() const { return FormatBytesText(BytesSent()); }
    double TrackElapsedSec();

    // ---- Encoder command lines ----
    std::string GetFFmpegExe() const;
    bool BuildEncodeParams(std::vector<std::string>& Params, bool ToPipe);
    void AppendCodecAndOutput(std::vector<std::string>& Params, bool ToPipe) const;
    void PrepareCrossfade(const std::string& FromPath, double FromPos);
    bool BuildCrossfadeParams(std::vector<std::string>& Params, bool ToPipe);
    std::string BuildIcecastUrl() const;
    bool MixerWanted() const;

    // ---- SHOUTcast source protocol (on the caller's thread, no engine lock) ----
    bool ConnectTCP(const std::string& Host, int32_t Port, std::unique_ptr<TTcpClient>& Sock,
                    std::string& Err);
    bool RecvLine(TTcpClient* Sock, std::string& Line, int32_t TimeoutMs);
    bool WriteAll(TTcpClient* Sock, const void* Buf, int32_t Count);
    bool SendStr(TTcpClient* Sock, const std::string& Data);
    bool ShoutcastHandshake(TTcpClient* Sock, std::string& Err);
    bool IcecastHandshake(TTcpClient* Sock, std::string& Err);
    // A stop request (RequestStop) cuts the test short. A server and mount
    // this engine is on air with (or connecting to) are not logged into: the
    // test says they are in use by this station, and the broadcast goes on.
    bool TestServer(std::string& Detail);
    // A stop request on Stop ends the wait at once (false).
    bool WaitForFreeSource(int32_t TimeoutSec, std::string& Detail, std::stop_token Stop = {});

    // ---- Properties ----
    TStreamStatus Status() const { return FStatus.load(); }
    std::string LastError() const;
    void SetLastError(const std::string& S);
    int64_t BytesSent() const { return FBytesSent.load(); }
    void SetBytesSent(int64_t V) { FBytesSent.store(V); }
    bool UserWantLive() const { return FUserWantLive.load(); }
    void SetUserWantLive(bool V) { FUserWantLive.store(V); }
    int32_t ReconnectCount() const { return FReconnectCount.load(); }
    void SetReconnectCount(int32_t V) { FReconnectCount.store(V); }
    bool PlayerTrackEnding() const { return FPlayerTrackEnding.load(); }
    void SetPlayerTrackEnding(bool V) { FPlayerTrackEnding.store(V); }
    bool NeedPlayerRestart() const { return FNeedPlayerRestart.load(); }
    void SetNeedPlayerRestart(bool V) { FNeedPlayerRestart.store(V); }
    bool TrackSwitching() const { return FTrackSwitching.load(); }
    uint64_t LastAutoReconnect() const { return FLastAutoReconnect.load(); }
    void SetLastAutoReconnect(uint64_t V) { FLastAutoReconnect.store(V); }
    // Test and stamp in one step: true (and LastAutoReconnect := NowTick) when
    // at least MinGapMs passed since the last automatic reconnection, so that
    // of several callers at the same moment only one gets to reconnect.
    bool ClaimAutoReconnect(uint64_t NowTick, uint64_t MinGapMs);
    uint64_t TrackStartTick() const { return FTrackStartTick.load(); }
    int64_t TrackStartBytes() const { return FTrackStartBytes.load(); }
    double CurrentTrackDur() const { return FCurrentTrackDur.load(); }
    void SetCurrentTrackDur(double V) { FCurrentTrackDur.store(V); }
    double LastAppliedSeek() const { return FLastAppliedSeek.load(); }
    bool MixerEnabled() const { return FMixerEnabled.load(); }
    void SetMixerEnabled(bool V) { FMixerEnabled.store(V); }
    int32_t FxPort() const { return FFxPort.load(); }
    uint64_t LastProgressLog() const { return FLastProgressLog.load(); }
    void SetLastProgressLog(uint64_t V) { FLastProgressLog.store(V); }
    std::string LogFile() const { return FLogFile; }

    // ---- Events (assign before use; see TEngineEvent) ----
    TStreamLogEvent OnLog;
    TStreamStatusEvent OnStatus;
    TGetPlayerFileEvent OnGetPlayerFile;
    TPlayerAdvanceEvent OnPlayerAdvance;
    TGetSongTitleEvent OnGetSongTitle;
    TTrackOnAirEvent OnTrackOnAir;

    // ---- Now playing ----
    // The player's file has just gone on air: unless the profile says
    // otherwise, its title goes to the server (on the sender's own thread;
    // this never waits). Nothing for the other sources.
    void AnnounceOnAir();
    // The title the server took last in this broadcast ("" when none).
    std::string NowPlaying() const;

    // The profile copy every operation works on.
    TStreamProfile Profile() const { return FConfig.Get(); }

    // ---- The on-air core ----
    // This broadcast runs on the program's own mixer and one long-lived
    // encoder: the profile's OnAirCore, or RIDIZIDAZE_ONAIR_CORE=1 in the
    // environment. Decided at each start.
    bool CoreMode() const { return FCoreMode.load(); }
    static bool CoreWanted(const TStreamProfile& P);
    // Every mixed block of PCM that goes out (levels, dead air), raised on
    // the playout's thread; and every byte of the encoded stream (recording),
    // raised on the encoder's reader thread. Only for broadcasts on the core.
    TEngineEvent<void(const int16_t* Samples, size_t Frames, uint64_t AtFrame)> OnPcm;
    TEngineEvent<void(const char* Data, size_t Count)> OnOutputBytes;

    // The engine's own helpers (encoders, effect decoders): a child started
    // with this group in its options is ended by the engine's clean-up, which
    // leaves every other helper of the program alone.
    TAudioHelperGroup& Helpers() const { return FHelpers; }

  private:
    friend class TErrReaderThread;
    friend class TShoutPumpThread;

    // Start and StartIfWanted: Automatic starts only when UserWantLive is set.
    bool DoStart(bool Automatic);
    // Encoder first, then the connection, the source handshake of the
    // server's kind and the pump; the same for Icecast and SHOUTcast.
    bool StartStream(const TStreamProfile& P, const std::stop_token& Token);
    // A fresh cancellation token for a start or a switch; with OnlyIfWanted,
    // none (false) when UserWantLive is no longer set.
    bool TakeCancelToken(std::stop_token& Token, bool SetWanted, bool OnlyIfWanted);
    // The token of the start or switch under way, cancelled by RequestStop.
    std::stop_token CancelToken();
    // Sleeps Ms unless Token is cancelled first; false when cancelled.
    static bool Pause(const std::stop_token& Token, int Ms);
    // The crossfade or main line for the switch; false when none can be built.
    bool ReplaceEncoder(const std::vector<std::string>& Params, TEncoderCut Cut, double CutAtSec,
                        double DurSec);
    std::string LiveText() const;
    bool BuildEncodeParamsFor(const TStreamProfile& P, std::vector<std::string>& Params, bool ToPipe);
    void AppendCodecAndOutputFor(const TStreamProfile& P, std::vector<std::string>& Params,
                                 bool ToPipe) const;
    // Starts an encoder with Params (stdin, stdout and stderr piped). Empty
    // pointer and Err set when FFmpeg cannot be started.
    std::unique_ptr<TChildProcess> StartEncoderProcess(const std::vector<std::string>& Params,
                                                       std::string& Err) const;
    // Starts the encoder with Params and installs it; false with LastError
    // "Falha ao iniciar FFmpeg: ..." (and everything cleaned up) when it cannot start.
    bool LaunchEncoder(const std::vector<std::string>& Params);
    // Installs P as the engine's encoder.
    void InstallEncoder(std::unique_ptr<TChildProcess> P);
    // Starts the error reader of the installed encoder.
    void StartErrReader();
    // Waits up to Rounds x RoundMs while the encoder P runs and fewer than
    // MinBytes wait on its output, or until Token is cancelled; the number of
    // waiting bytes.
    static size_t WaitForEncoderAudio(TChildProcess* P, int Rounds, int RoundMs, size_t MinBytes,
                                      const std::stop_token& Token);
    bool EncoderHasAudio();
    std::string CaptureFailureText(const TStreamProfile& P) const;
    void MarkEncoderStarted();
    // The server connection went (not a stop): the uptime counts again from
    // the connection that follows.
    void ConnectionLost();
    // A new connection carries the broadcast on: the uptime counts from now.
    void ConnectionBack();
    std::vector<std::string> Secrets() const;
    // The broadcast on the core: connects, starts the mixer and its source,
    // and is live once the server took the source and bytes flow.
    // The broadcast's server is P's: noted for the server test, and logged
    // with the mode of the start.
    void BeginBroadcast(const TStreamProfile& P, const char* ShoutcastMode, const char* IcecastMode);
    // The server took the source: logged, and the broadcast's clocks start.
    void SourceAccepted(bool Shout);
    bool StartCore(const TStreamProfile& P, const std::stop_token& Token);
    // Ends the watch and the core (under the engine's lock).
    void StopCore();
    // The watch of a broadcast on the core: counts the bytes and, when the
    // connection or the encoder fails, connects again with back-off while
    // the mixer and its items go on.
    void WatchCore(std::stop_token Stop);
    // What the deck asks for and tells (on the deck's thread).
    bool CoreNextItem(const TDeckItem* After, TDeckItem& Item);
    void CoreHeard(const TDeckItem& Item, uint64_t AtTick);
    // SwitchPlayerTrack and PlayEffectOnAir on the core.
    bool CoreSwitchTrack();
    bool CorePlayEffect(const std::string& Path);
    void AppendLogFile(const std::string& Line);
    // The effects bus feeder: started for the player source before the line
    // that names its port is built, stopped with the stream.
    void EnsureFxFeeder();
    void StopFxFeeder();
    void EnsureFxFeederLocked(); // under FFxLock
    // The running encoder (under FProcLock; the owner is the engine lock's holder).
    TChildProcess* Encoder();
    // Takes back an armed encoder that is not on air yet (it is ended), or
    // waits for the one the pump is putting on air.
    void DisarmSwitch();
    // On the pump's thread, when it has handed the connection over to In:
    // In becomes the engine's encoder and the old one is ended.
    void TakeOver(TArmedEncoder In);
    // A switch runs or an armed one waits: the encoders' ends are its business.
    bool SwitchUnderWay() const { return FSwitchPending.load() || FSwitchArmed.load(); }

    std::unique_ptr<TChildProcess> FProcess;
    TStreamConfig& FConfig;
    std::atomic<TStreamStatus> FStatus{ssIdle};
    std::unique_ptr<TErrReaderThread> FErrReader;
    std::unique_ptr<TShoutPumpThread> FPump;
    std::recursive_mutex FLock;
    std::atomic<int64_t> FStartedAt{0};        // tick counter, ms; 0 = none
    std::atomic<int64_t> FSessionStartedAt{0}; // tick counter, ms; 0 = none
    mutable std::mutex FTextLock;              // FLastError, FOnAirTarget, FXfadeFromPath
    std::string FLastError;
    std::string FOnAirTarget; // ServerTarget of the broadcast's server ("" before the first)
    std::unique_ptr<TTcpClient> FSock;
    std::string FLogFile;
    std::atomic<int64_t> FBytesSent{0};
    std::atomic<bool> FUserWantLive{false};
    std::atomic<int32_t> FReconnectCount{0};
    std::atomic<uint64_t> FLastProgressLog{0};
    std::atomic<bool> FPlayerTrackEnding{false};
    std::atomic<bool> FNeedPlayerRestart{false};
    std::atomic<bool> FTrackSwitching{false};
    std::atomic<uint64_t> FLastAutoReconnect{0};
    std::atomic<uint64_t> FTrackStartTick{0};
    std::atomic<int64_t> FTrackStartBytes{0};
    std::atomic<double> FCurrentTrackDur{0};
    std::string FXfadeFromPath;
    std::atomic<double> FXfadeFromPos{0};
    std::atomic<double> FLastAppliedSeek{0};
    std::atomic<bool> FMixerEnabled{true};
    std::atomic<int32_t> FFxPort{0};
    std::shared_ptr<TFxEffectCache> FFxCache; // under FFxLock; kept from one broadcast to the next
    std::vector<std::string> FEffectFiles;    // under FFxLock
    std::unique_ptr<TFxBusFeeder> FFxFeeder;  // under FFxLock
    std::mutex FFxLock;

    std::mutex FCancelLock;   // FCancel, and UserWantLive when it decides a start
    std::stop_source FCancel; // cancelled by RequestStop
    std::stop_source FChecks; // the server checks under way; cancelled and renewed by RequestStop
    std::atomic<uint64_t> FStopCount{0};
    std::atomic<bool> FSwitchPending{false}; // SwitchPlayerTrack runs (the pump waits for it)
    std::atomic<bool> FSwitchArmed{false};   // the pump holds the next encoder on offer
    std::atomic<bool> FPumpPlaying{false};   // the pump still sends the current track
    std::atomic<bool> FIcecast{false};       // the connection speaks Icecast

    // The last status raised through OnStatus (under FTextLock).
    bool FLastRaisedValid = false;
    TStreamStatus FLastRaisedStatus = ssIdle;
    std::string FLastRaisedDetail;

    std::mutex FProcLock;    // guards the FProcess pointer against status readers
    std::mutex FLogFileLock; // one line at a time into the log file
    mutable TAudioHelperGroup FHelpers;

    std::unique_ptr<TOnAirCore> FCore; // under FLock
    std::jthread FCoreWatch;           // under FLock
    std::atomic<bool> FCoreMode{false};
    std::atomic<bool> FCoreRunning{false};

    // Sends the titles; first to go, so that it never reports into a
    // half-destroyed engine.
    std::unique_ptr<TNowPlayingSender> FNowPlaying;
};

// Base of the encoder's worker threads: started by the engine, asked to end
// through the stop token, waited for before the objects they use go away.
// Derived classes call Stop() in their destructor, so that the thread never
// outlives their members.
class TEncoderThread {
  public:
    TEncoderThread(const TEncoderThread&) = delete;
    TEncoderThread& operator=(const TEncoderThread&) = delete;
    virtual ~TEncoderThread() = default;

    void Start() {
        FThread = std::jthread([this](std::stop_token Stop) { Execute(Stop); });
    }
    void Terminate() { FThread.request_stop(); }
    void WaitFor() {
        if (FThread.joinable()) FThread.join();
    }
    void Stop() {
        Terminate();
        WaitFor();
    }

  protected:
    explicit TEncoderThread(TStreamEngine& AEngine) : FEngine(AEngine) {}
    virtual void Execute(std::stop_token Stop) = 0;

    TStreamEngine& FEngine;

  private:
    std::jthread FThread;
};

// Reads an encoder's standard error, writes its lines to the engine log and
// turns FFmpeg's messages into status changes and user-facing error texts.
class TErrReaderThread : public TEncoderThread {
  public:
    // AProcess may be null (then the thread ends at once); it must outlive
    // the thread, which the engine guarantees by stopping the thread first.
    TErrReaderThread(TStreamEngine& AEngine, TChildProcess* AProcess)
        : TEncoderThread(AEngine), FProcess(AProcess) {}
    ~TErrReaderThread() override { Stop(); }

    // Classifies one line of FFmpeg's standard error.
    void FlushLine(const std::string& Line);

  private:
    void Execute(std::stop_token Stop) override;
    void Feed(const char* Data, long Count);
    // The encoder has ended: the status it leaves behind.
    void AfterLoop();

    TChildProcess* FProcess;
    std::string FBuffer;
};

// An encoder started for a switch, with its error reader, until it goes on
// air. Whatever is not installed ends with it: the process is killed and the
// reader stopped.
struct TArmedEncoder {
    std::unique_ptr<TChildProcess> Proc;
    std::unique_ptr<TErrReaderThread> Reader;

    TArmedEncoder() = default;
    TArmedEncoder(TArmedEncoder&& O) noexcept = default;
    TArmedEncoder& operator=(TArmedEncoder&& O) noexcept {
        if (this != &O) {
            Discard();
            Proc = std::move(O.Proc);
            Reader = std::move(O.Reader);
        }
        return *this;
    }
    ~TArmedEncoder() { Discard(); }
    explicit operator bool() const { return Proc != nullptr; }
    // Kills the process, stops the reader, frees both; errors swallowed.
    void Discard() noexcept;
};

// Copies the encoders' standard output to the server connection (Icecast and
// SHOUTcast alike), one pump for the whole connection: whole audio frames,
// paced by their audio time so that the stream keeps pace with the wall
// clock, neither behind nor ahead, however many encoders it joins. It counts
// the bytes, notices the end of a player track (ahead of its end when the
// track's duration is known, so that the next encoder is ready in time) or
// the death of the encoder, and hands over to the next encoder the engine
// offers without a gap.
class TShoutPumpThread : public TEncoderThread {
  public:
    // AProcess (the first encoder, DurSec the length of its track, 0 when
    // unknown) and ASock are not owned and must outlive the thread.
    TShoutPumpThread(TStreamEngine& AEngine, TChildProcess* AProcess, double DurSec, TTcpClient* ASock)
        : TEncoderThread(AEngine), FSock(ASock), FFirst(AProcess), FFirstDur(DurSec) {}
    ~TShoutPumpThread() override { Stop(); }

    static constexpr size_t BlockSize = 8192;
    // The byte count in the live status is refreshed at most this often.
    static constexpr uint64_t BytesStatusEveryMs = 15000;
    // How far the stream may run ahead of the wall clock.
    static constexpr int64_t LeadUs = 250000;
    // The stream goes out in steps of about this much audio: the pump sleeps
    // between them instead of waking for every packet and every frame. Well
    // below the lead, so that a handover never finds the listener short.
    static constexpr int StepMs = 100;
    // For its first seconds a stream goes out packet by packet, as the
    // encoder writes it: a server serves a listener who is waiting for the
    // mount only as the source's data arrives, so steps would keep that
    // listener waiting for several of them.
    static constexpr int64_t EagerUs = 2000000;
    // How long before a known track end the player is advanced, so that the
    // next encoder runs with audio ready when the last byte is sent.
    static constexpr double PrefetchSec = 2.5;

    // Offers the next encoder: Now, when the current encoder's output has
    // ended, or once CutAtSec seconds of the current track's audio were sent;
    // at the latest LimitMs after the offer (0: no limit), in case the current
    // track overruns its length. On the handover the engine takes it over
    // (TakeOver); an offer still held when the pump ends is discarded.
    void Offer(TArmedEncoder Enc, double DurSec, TEncoderCut Mode, double CutAtSec, int64_t LimitMs);
    // Takes back an offer not yet taken; empty when there is none (the pump
    // is handing over to it, or has).
    TArmedEncoder Withdraw();
    // Waits until the offer was taken (true), the pump ended, or Ms passed.
    bool WaitHandover(const std::stop_token& Token, int Ms);
    // The loop still runs (the connection is usable).
    bool Alive() const { return FAlive.load(); }
    // The encoder whose audio is being sent (nullptr while waiting for one).
    TChildProcess* Current() const;
    // The current encoder still delivers its track (its output has not ended).
    bool CurrentPlaying() const { return FCurPlaying.load(); }
    double CurrentAudioSec() const { return static_cast<double>(FCurAudioUs.load()) / 1e6; }
    double CurrentDurSec() const { return FCurDur.load(); }

  private:
    struct TOffer {
        TArmedEncoder Enc;
        double DurSec = 0;
        TEncoderCut Mode = TEncoderCut::Now;
        double CutAtSec = 0;
        int64_t DeadlineUs = 0; // steady clock; 0 = none
    };
    void Execute(std::stop_token Stop) override;
    // The current encoder's output has ended with no successor on offer:
    // advance the player, or stop with an error (false).
    bool EncoderGone();
    // Advances the player ahead of a known track end.
    void PrefetchNext();
    void AfterLoop(bool Down);
    // The current encoder's track is still being sent (also for the engine).
    void SetPlaying(bool V);
    // Sleeps up to Ms; a new offer (one made after SeenOffers) or a stop ends it early.
    void Nap(const std::stop_token& Stop, int64_t Ms, uint64_t SeenOffers);

    TTcpClient* FSock;
    TChildProcess* FFirst; // the encoder the pump starts with (the engine's)
    double FFirstDur;
    mutable std::mutex FSlotLock;
    std::condition_variable_any FSlotCv;
    TOffer FOffer;                 // under FSlotLock
    uint64_t FOffers = 0;          // under FSlotLock: offers made so far
    TChildProcess* FCur = nullptr; // under FSlotLock (written by the pump only)
    bool FTaken = false;           // under FSlotLock: the last offer was taken
    std::atomic<bool> FAlive{true};
    std::atomic<bool> FCurPlaying{false};
    std::atomic<int64_t> FCurAudioUs{0};
    std::atomic<double> FCurDur{0};
};
