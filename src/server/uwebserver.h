// Control server: the HTTP server that serves the web UI's static files and
// answers the JSON API under /api/, and the UI log ring.
#pragma once

#include "base/ujson.h"
#include "platform/uuithread.h"
#include "server/ujingles.h"
#include "server/upresses.h"
#include "server/urequest.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class THttpListener;
struct THttpServerRequest;
struct THttpAnswer;

class TStreamConfig;
class TStreamEngine;
class TPlaylist;
class TAudioPlayer;
class TMusicLibrary;
class TChildProcess;
class TSlotMap;
enum TStreamStatus : int32_t;

// Content type for a file extension (with its leading dot, any letter case).
std::string MimeOf(const std::string& Ext);

// {"ok":false,"error":"..."}: the document of a refused or failed request.
std::string ErrorDocument(const std::string& Error);
// Whether a line that is not one of the program's own messages (FFmpeg's, a
// server's) reports a fault the operator must see.
bool LooksLikeFault(const std::string& Msg);

// ---- Requests, answers and routes -------------------------------------------

inline constexpr const char* CJsonUtf8 = "application/json; charset=utf-8";
inline constexpr const char* CJsonPlain = "application/json";

// What a route reads from a request.
struct TWebRequest {
    std::string Method;                              // upper case
    std::string Path;                                // the request target up to the first "?", not decoded
    std::multimap<std::string, std::string> Query;   // decoded query fields
    std::multimap<std::string, std::string> Headers; // names in lower case
    std::string Body;                                // raw content
    std::string RawToken;                            // the query field "token", percent-decoded with "+" kept

    // First value of a query field, Default when absent.
    std::string QueryValue(const std::string& Name, const std::string& Default = "") const;
    // First value of a header (Name in lower case), empty when absent.
    std::string Header(const std::string& Name) const;
    // The body read as JSON (read once, on first use); an empty object when
    // it is not JSON.
    const TRequestBody& Json() const;
    // Why the body is not a JSON object; empty when it is one (or empty).
    const std::string& JsonError() const;

    struct TParsedBody {
        TRequestBody Json;
        std::string Error;
    };
    mutable std::shared_ptr<const TParsedBody> FParsed;
};

// What a route sets on the answer.
struct TWebResponse {
    int Status = 200;
    std::string ContentType;
    std::string Body;
    std::vector<std::pair<std::string, std::string>> Headers;

    void SetHeader(const std::string& Name, const std::string& Value);
};

// One entry of the dispatch table: a request whose path (exactly, letter case
// included) and method match is answered by Handler. The dispatcher sets the
// answer's Content-Type to ContentType before calling Handler.
struct TWebRoute {
    std::string Path;
    std::string Method;
    std::string ContentType;
    std::function<void(const TWebRequest&, TWebResponse&)> Handler;
};

// Who may talk to the server. Every request carries the station's secret (the
// access token): "Authorization: Bearer TOKEN", the cookie CTokenCookie_PORT, or
// once the query field "token" of a GET (which sets the cookie for the
// browser). By default the server listens on the loopback interface only and
// answers there only requests addressed to 127.0.0.1, localhost or [::1]. An
// empty Token is the station's secret (StationSecret).
struct TListenOptions {
    std::string Address = "127.0.0.1";
    std::string Token;
};

inline constexpr const char* CTokenCookie = "ridizidaze_token";
// Shorter access tokens are refused: they could be guessed.
inline constexpr size_t CMinTokenLength = 16;

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackAddress(const std::string& Address);
// Characters allowed in an access token (it travels in a cookie).
bool IsValidAccessToken(const std::string& Token);

// The file in the data folder that keeps the station's secret (owner-only).
inline constexpr const char* CSecretFileName = "ridizidaze-token";
// The station's secret: RIDIZIDAZE_TOKEN when set, else the first line of
// CSecretFileName in the data folder (a password the operator wrote there, or
// the random one made at the first start, when the file is missing). The file
// is kept readable by its owner only. Empty, with Err set, when the value is
// unusable (too short, characters outside IsValidAccessToken) or the file
// cannot be read or made.
std::string StationSecret(std::string& Err);

class TStreamRoutes;
class TPlayerRoutes;

class TRuviaHttpServer {
  public:
    using TNotifyProc = std::function<void()>;
    using TPickFilesFunc = std::function<std::string()>;
    using TPickFolderFunc = std::function<std::string()>;

    // Does not listen yet. Throws std::invalid_argument for a port outside 0..65535.
    TRuviaHttpServer(TStreamConfig* AConfig, TStreamEngine* AEngine, TPlaylist* APlaylist,
                     TAudioPlayer* APlayer, TMusicLibrary* ALibrary, int32_t APort,
                     TListenOptions AListen = {});
    ~TRuviaHttpServer();
    TRuviaHttpServer(const TRuviaHttpServer&) = delete;
    TRuviaHttpServer& operator=(const TRuviaHttpServer&) = delete;

    // Starts listening in the background and returns at once; a listen failure
    // is reported later through StartError. Does nothing while active.
    void Start();
    // Ends the accept loop, waits for it and for the requests in progress.
    // Does nothing when not active. Start and Stop may be repeated.
    void Stop();
    // Ends the long waits of requests in progress (a wait for a free source
    // slot) without stopping the server: after it no such wait starts a
    // broadcast. Stop does it too.
    void CancelLongWaits() { FRequestStop.request_stop(); }

    // The port listened on (once bound, the one the system gave for port 0).
    int32_t Port() const { return FPort.load(); }
    bool Active() const { return FActive; }
    std::string StartError() const;
    // True once the listening socket is bound (until Stop).
    bool Listening() const { return FListening; }

    void SetOnSettingsChanged(TNotifyProc P) { FOnSettingsChanged = std::move(P); }
    void SetOnPickFiles(TPickFilesFunc F) { FOnPickFiles = std::move(F); }
    void SetOnPickFolder(TPickFolderFunc F) { FOnPickFolder = std::move(F); }
    const TNotifyProc& OnSettingsChanged() const { return FOnSettingsChanged; }

    // Records a listen failure.
    void NoteStartError(const std::string& Msg);
    // Adds a line "[hh:nn:ss]  Msg" to the UI log ring (at most CLogCapacity
    // lines); callable from any thread.
    void AppendLog(const std::string& Msg) const;
    // A copy of the UI log ring, oldest first.
    std::vector<std::string> LogLines() const;
    static constexpr size_t CLogCapacity = 400;
    static constexpr size_t CLogTail = 40;
    // The status document reconnects a dropped stream at most this often.
    static constexpr uint64_t CAutoReconnectEveryMs = 8000;

    // Handlers for the engine's log and status events.
    void OnEngineLog(const std::string& Msg);
    void OnEngineStatus(TStreamStatus Status, const std::string& Detail);

    // Answers with a file of the UI folder (or the logo fallback), else 404.
    // Nothing outside the UI folder is ever served.
    void ServeFile(const std::string& RelPath, TWebResponse& AResponse) const;

    // The dialog hand-off: runs the native multi-file / folder dialog on the UI
    // thread while the calling request thread waits, and returns its answer.
    // Fallback is returned when the server stops before the UI thread ran it.
    // One dialog at a time; concurrent callers wait their turn. When the
    // dialog raised an error, Error (if given) receives its message.
    std::string RunPickFiles(const std::string& Fallback, std::string* Error = nullptr);
    std::string RunPickFolder(const std::string& Fallback, std::string* Error = nullptr);
    // UI thread only: fill FPickResult from the host's dialog callbacks.
    void SyncPickFiles();
    void SyncPickFolder();

    // Handles one request: access checks, preflight, routes, error document,
    // static files. Never throws.
    void HandleRequest(const TWebRequest& ARequest, TWebResponse& AResponse);
    // Runs the status side effects and returns the status document.
    std::string StatusJson();

    // The profile document and the options document of the station profile,
    // and applying such a document (complete or partial) to the profile in
    // memory, without saving it. The routes hold Lock() around them and the
    // saving that follows.
    std::string ConfigToJson() const;
    void ConfigFromJson(const TRequestBody& Body);
    std::string SettingsToJson() const;
    void SettingsFromJson(const TRequestBody& Body);

    // The player is on air: the user wants the stream live and its source is
    // the player.
    bool PlayerOnAir() const;
    // On air, with a playlist and an engine: any jingle cancelled and the
    // crossfade of the coming switch from the track on air, and the switch of
    // the live encoder to the playlist's current item (the player follows).
    void PrepareOnAirSwitch();
    void SwitchOnAirTrack();

    // ---- Studio: pre-listen (cue), effect pads and cart wall ----
    // Each of these takes the studio lock, so a slot file's read, change and
    // write, or a cue change, never interleaves with another request's.
    //
    // Studio playback of one file (FFplay, else FFmpeg to the default
    // output); the caller owns the running process.
    bool StartLocalAudioProc(const std::string& APath, std::unique_ptr<TChildProcess>& Proc,
                             std::string& Detail, int32_t AStartSec, int32_t AVolume,
                             const std::string& Output = "");
    // Replaces the cue; false (and no cue) when the file cannot be played.
    bool PlayCueFile(const std::string& APath, const std::string& AKind, int32_t AStartSec, int32_t ADuration,
                     int32_t AVolume);
    void StopCue();
    // Forgets a cue whose player has ended.
    void ClearCueIfDone();
    std::string CueJson();
    // Plays an effect in the studio, and on air when the player is on air.
    bool PlayEffectFile(const std::string& APath);
    void KillEffectProcs();
    // Reaps the studio players (effects, jingles, cue) that have ended, so
    // that none stays behind as a zombie until the next press.
    void ReapStudioPlayers();
    void ReaperThread(std::stop_token Stop);
    // A cart-wall jingle started by hand (below, with the jingle sequencing).
    // The slot files (read anew every time; a missing file is empty) and
    // their documents. A save answers false with Err when the file could
    // not be written.
    // A slot file as LoadSlotFile reads it; what it sets aside is logged.
    TSlotMap LoadSlots(const std::string& Path) const;
    TSlotMap EffectsLoad() const;
    TSlotMap CartwallLoad() const;
    bool EffectsSave(const TSlotMap& Map, std::string& Err) const;
    bool CartwallSave(const TSlotMap& Map, std::string& Err) const;
    std::string EffectsJson() const;
    std::string CartwallJson() const;
    const std::string& EffectsFile() const { return FEffectsFile; }
    // Tells the engine which files the effect pads of Map hold (kept decoded
    // while the player is on air): read at start, and whenever the pads are
    // changed or shown.
    void OfferEffectFiles(const TSlotMap& Map);
    const std::string& CartFile() const { return FCartFile; }

    // ---- Jingle breaks and on-air sequencing (uwebserver_jingles.cpp) ----
    // While the player is on air, jingles from the cart wall go on air
    // between music tracks: an automatic break after a number of tracks or a
    // time, queued until the current track ends, or a jingle started by hand,
    // which interrupts the track at once and hands back to it. A jingle on
    // the encoder is a track of its own, put there through the player's
    // forced on-air file, so its boundaries are switched like any track's.
    //
    // Threads: the stream timer (UI thread), the engine's track-end thread
    // and request threads call these. The jingle lock makes each operation
    // one step; it is never held while the engine switches or starts an
    // encoder (the engine asks HandleTrackEnding from inside both) nor while
    // a file is measured or a studio player starts, so the engine's thread is
    // never kept waiting by it.
    //
    // Appends the automatic break (the cart-wall files of JingleAutoSlots) to
    // the queue; it goes on air when the current track ends.
    void QueueAutoJinglesFromConfig();
    // The first file an automatic break would play, without queuing it.
    bool PeekFirstAutoJingle(std::string& APath) const;
    // The time schedule (JingleIntervalMin); the host's stream timer calls it.
    void TickJingleSchedule();
    // The encoder has finished its file. True: the next file is what the
    // player's forced on-air file (or else the playlist's current item) now
    // names, and the playlist stays. False: the playlist moves on as usual.
    bool HandleTrackEnding();
    // A cart-wall jingle started by hand: on air when the player is, and in
    // the studio (shown as the player's overlay while it sounds).
    bool PlayJingleFile(const std::string& APath);
    // Puts the first usable queued jingle on air at once.
    bool StartNextQueuedJingle();
    // Switches the encoder to the jingle at once.
    bool PlayJingleOnAir(const std::string& APath);
    // Tidies a studio jingle that has ended: its process and the overlay.
    void ClearJingleIfDone();
    // Cancels the jingle on air, the pending break and (ClearQueue) the
    // queue; true when a jingle was on air. The track-changing routes call it.
    bool AbortOnAirJingle(bool ClearQueue);
    // What goes on air after the current file.
    bool ResolveNextOnAir(std::string& APath, std::string& ATitle, std::string& AArtist, bool& AIsJingle);
    // Stores that preview, with its duration, in the player.
    void RefreshUiNextPreview();
    // The length of a jingle file in seconds (0 when unknown); measured once
    // per file and kept.
    double JingleDuration(const std::string& APath);
    // The same from what was measured already; an unknown one is measured in
    // the background and 0 returned meanwhile.
    double KnownJingleDuration(const std::string& APath);
    // When the next automatic break is due: {"inSec":N,"tracks":N,"pending":B}.
    std::string JingleBreakJson();
    double JingleDurationOf(const std::string& APath, bool MeasureNow);
    // Measures the files' lengths in the background (those not known yet),
    // so that a jingle's switch never waits for its measuring.
    void MeasureJinglesSoon(const std::vector<std::string>& APaths);

    // Appends a route at the end of the dispatch table (before Start).
    void AddRoute(TWebRoute Route);
    // The same for a handler that is a plain function of the server.
    using TRouteFn = void (*)(TRuviaHttpServer&, const TWebRequest&, TWebResponse&);
    void AddRoute(const char* Path, const char* Method, const char* ContentType, TRouteFn Fn);
    // The folders the static files come from (normally the program's "ui"
    // folder and the program's folder for the logo fallback).
    void SetFolders(const std::string& UIDir, const std::string& ExeDir);
    const std::string& UIDir() const { return FUIDir; }

    // The server's lock (re-entrant): held by the routes that change the
    // profile or drive the engine.
    std::recursive_mutex& Lock() const { return FLock; }

  private:
    friend class TStreamRoutes;
    friend class TPlaylistRoutes;
    friend class TPlayerRoutes;
    friend class TStudioRoutes;

    // The station profile and the engine; each throws when the server was
    // built without it.
    TStreamConfig& Profile() const;
    TStreamEngine& Engine() const;

    // Values of the status document that come from the engine.
    struct TEngineStatusView {
        bool Live = false;
        bool Connecting = false;
        std::string StatusText = "idle";
        std::string Uptime = "00:00:00";
        int64_t Bytes = 0;
        std::string BytesText = "0 B";
        std::string LastError;
        bool UserWantLive = false;
        bool TrackSwitch = false;
        std::string Song; // the title on air as the server has it; "" off air
    };
    TEngineStatusView ReadEngineStatus() const;
    void AutoReconnect();
    void AdvancePlayerClock();

    void BuildRoutes();
    // The playlist, library and file-system routes (uwebserver_playlist.cpp).
    void BuildPlaylistRoutes();
    THttpAnswer HttpEntry(const THttpServerRequest& Req);
    // The access checks of a request whose head is in, before its body is
    // read: the 403 answer, or nothing when it may go on.
    bool RefuseEarly(const THttpServerRequest& Req, THttpAnswer& Reply) const;
    // The player's status route, and its transport and setting routes.
    void AddPlayerStatusRoute();
    void AddPlayerRoutes();
    // The cue, effects and cart-wall routes (uwebserver_studio.cpp).
    void AddStudioRoutes();
    void ResetCueFields();
    void ListenThread(std::stop_token Stop);
    // Empty when the request may pass; otherwise the reason for refusing it.
    std::string AccessRefusal(const TWebRequest& R, TWebResponse& AResponse) const;
    static void Refuse(const std::string& Why, TWebResponse& AResponse);
    // The host names a request without a token may be addressed to.
    std::vector<std::string> OwnHostNames() const;
    static void SetCommonHeaders(TWebResponse& AResponse);
    std::string RunOnUiThread(void (TRuviaHttpServer::*Method)(), const std::string& Fallback,
                              std::string* Error);
    // The routes of the native dialogs (uwebserver_pick.cpp).
    void AddPickRoutes();
    // 503: a route that waits has no place left (FWaitQuota, FDialogQuota).
    static void Busy(TWebResponse& A);

    std::unique_ptr<THttpListener> FServer; // one per Start
    std::jthread FThread;
    TStreamConfig* FConfig;
    TStreamEngine* FEngine;
    TPlaylist* FPlaylist;
    TAudioPlayer* FPlayer;
    TMusicLibrary* FLibrary;
    mutable std::recursive_mutex FLock;
    std::string FUIDir;
    std::string FExeDir;
    std::atomic<int32_t> FPort;
    TListenOptions FListen;
    std::string FSecretError; // why the station's secret could not be had
    // The UI log ring has a lock of its own: the engine's threads append to it
    // while a route may hold FLock and wait for the engine (Stop joins those
    // threads), so the ring must never wait for FLock.
    mutable std::mutex FLogLock;
    mutable std::deque<std::string> FLog; // guarded by FLogLock
    std::atomic<bool> FActive{false};
    std::atomic<bool> FListening{false};
    std::string FStartError; // guarded by FLock
    TNotifyProc FOnSettingsChanged;
    TPickFilesFunc FOnPickFiles;
    TPickFolderFunc FOnPickFolder;
    std::string FPickResult; // guarded by FPickLock
    std::mutex FPickLock;
    TUiThreadGate FUiGate;
    std::string FCartFile;
    std::string FEffectsFile;
    // The studio's state, under FStudioLock.
    mutable std::recursive_mutex FStudioLock;
    std::vector<std::unique_ptr<TChildProcess>> FEffectProcs;
    std::unique_ptr<TChildProcess> FCueProc;
    std::string FCuePath, FCueTitle, FCueKind;
    int32_t FCueStartSec = 0;
    int32_t FCueDuration = 0;
    int32_t FCueVolume = 100;
    uint64_t FCueGeneration = 0; // counts stops: a cue started meanwhile is not kept
    // Presses of one pad, slot or the cue fold into the latest while a start runs.
    TPressCoalescer FPresses;
    // Requests that wait (a free source slot, a native dialog) have places of
    // their own, so that they never hold every handler the documents need.
    TRouteQuota FWaitQuota{4};
    TRouteQuota FDialogQuota{2};
    // The last device listing, under FDevicesLock (one listing runs at a time).
    std::mutex FDevicesLock;
    std::vector<std::string> FDevices;
    std::vector<std::string> FOutputs; // the sound server's outputs, listed with the devices
    std::string FDevicesFfmpeg; // the FFmpeg it came from
    uint64_t FDevicesAt = 0;    // TickMs of the listing, 0 for none
    // The jingle sequencing's state, under FJingleLock (see above).
    mutable std::recursive_mutex FJingleLock;
    TJingleState FJingles;
    // Studio playback of the last jingle started by hand.
    std::unique_ptr<TChildProcess> FJingleProc;
    // Studio playbacks let go by an ended sequence: they sound to their end
    // and are tidied then (or ended with the studio).
    std::vector<std::unique_ptr<TChildProcess>> FJingleTails;
    // A studio playback is being started: its overlay is not tidied yet.
    int32_t FJingleStudioStarts = 0;
    std::string FUiNextCachePath;
    double FUiNextCacheDur = 0;
    // Measured jingle lengths by file (path, size and time of change).
    std::mutex FJingleDurLock;
    std::map<std::string, double> FJingleDurs;
    // Lock held: what the jingle operations share.
    std::string ArmNextQueuedJingleLocked(double ADuration);
    bool SwitchToArmedJingle(const std::string& APath);
    void ForceJingleLocked(const std::string& APath);
    void ReleaseJingleProcLocked();
    void TidyJingleTailsLocked();

    std::vector<TWebRoute> FRoutes;
    std::mutex FStartStopLock;
    // Stopped by Stop(): long waits inside requests end with it. Renewed by
    // Start(), before any request can run.
    std::stop_source FRequestStop;
    // The background measuring of jingle lengths (started when first asked;
    // last member, so it ends before what it uses goes).
    std::mutex FMeasureLock;
    std::condition_variable_any FMeasureCv;
    std::vector<std::string> FMeasureWanted; // under FMeasureLock
    int32_t FScheduleTicks = 0;              // under FJingleLock
    std::jthread FMeasurer;
    std::jthread FReaper; // ReaperThread, from Start to Stop
};
