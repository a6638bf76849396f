// The application host: guarantees a single running copy per data folder,
// owns the long-lived objects, binds the control server on the first port of
// its range that answers, keeps the boot log, runs the UI thread's main loop
// with the boot and stream timers, and tears everything down in a fixed order.
//
// Without a window (headless) the UI thread is a plain GLib main loop, the
// fallback messages go to standard error and the boot log, and a fatal one
// ends the program with status 1.
#pragma once

#include "history/uhistory.h"
#include "platform/uinstance.h"
#include "server/ulistenersampler.h"
#include "server/uwebserver.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class TStreamConfig;
class TStreamEngine;
class THostWindow;
class TPlaylist;
class TMusicLibrary;
class TAudioPlayer;

struct THostOptions {
    bool StartMinimized = false; // --minimized or /minimized
    bool Headless = false;       // no window and no tray
    int32_t BasePort = 18765;    // first port of the 11-port range
    TListenOptions Listen;       // where the control server listens, and its token
};

class TFormMain {
  public:
    static constexpr const char* CCaption = "Ruvia Davov 0.9.2 (Beta)";
    static constexpr int32_t CPortCount = 11;
    // Missing playlist files skipped in a row before the engine gets no next file.
    static constexpr int CMaxMissingFiles = 30;

    // Builds everything, unless another copy holds the data folder: then it
    // says so on standard error and in the boot log, creates nothing, and
    // Created() is false.
    explicit TFormMain(const THostOptions& Options);
    // Shuts everything down in order (player, engine, audio helpers, control
    // server, playlist, library, profile, the single-instance lock).
    ~TFormMain();
    TFormMain(const TFormMain&) = delete;
    TFormMain& operator=(const TFormMain&) = delete;

    bool Created() const { return FCreated; }
    // Runs the UI thread's main loop until the program is asked to quit
    // (SIGINT/SIGTERM, or a fatal fallback when headless). Returns the exit status.
    int Run();
    // The quit path: stops the audio and ends the main loop with ExitCode.
    void Quit(int ExitCode);

    // One line "yyyy-mm-dd hh:nn:ss.zzz  Msg" CR LF appended to the boot log.
    static void DebugLog(const std::string& Msg);
    static std::string BootLogPath();

    // Creates and starts the control server on the first port of the range
    // that answers. Throws std::runtime_error when none does.
    void EnsureServer();
    // True when the control server answers GET /api/status with 200.
    bool ProbeServer();
    void BootTick();
    void StreamTick();
    void TryAutoStartStream();
    // UI thread: a track switch armed by the stream timer went on air, so the
    // player follows now (once per switch).
    void FollowTrackOnAir();
    void ShowFallback(const std::string& Msg);
    bool WantStartMinimized() const;

    // The control server saved new options (on a request thread): queues
    // ApplyHostSettings to the UI thread and returns at once.
    void SettingsChangedFromApi();
    // UI thread: puts the saved options into effect and logs them.
    void ApplyHostSettings();
    // The tray's menu in the profile's language, and its icon and hint after
    // the station's state.
    void ApplyTrayLanguage();
    void UpdateTrayState();
    void WatchShowRequests();

    int32_t Port() const { return FPort; }
    const std::string& UiUrl() const { return FUiUrl; }
    // The UI's address with the access token, which opens the UI in a browser.
    std::string UiUrlWithToken() const;
    TRuviaHttpServer* Web() const { return FWeb.get(); }
    TStreamEngine* Engine() const { return FEngine.get(); }
    TPlaylist* Playlist() const { return FPlaylist.get(); }
    TAudioPlayer* Player() const { return FPlayer.get(); }

    // The engine's player handlers. GetPlayerFile: the file to encode now (a
    // jingle forced on air, else the playlist's current item). PlayerAdvance:
    // the file on air has ended; the jingle sequencing may choose the next
    // file (a jingle, or the interrupted track again); otherwise prepares the
    // crossfade from the file that ended and moves the playlist to the next
    // file that exists (missing ones skipped, at most 30); false when there
    // is none.
    std::string GetPlayerFile(TStreamEngine* Sender);
    bool PlayerAdvance(TStreamEngine* Sender);
    // The length of the file GetPlayerFile names (0 when unknown), for the
    // engine's coming encoder: a forced jingle's, or the playlist item's.
    double OnAirTrackDuration();
    // The song of a file that went on air, for the server: the playlist's
    // artist and title when it is the current item (its tags once measured),
    // else the file's own tags ("" without any: its file-name title then).
    std::string SongForFile(TStreamEngine* Sender, const std::string& Path);

    // ---- The desktop: window, embedded browser, tray, start with the session
    // (umain_desktop.cpp). Without a window (headless, or no display) these do
    // nothing.
    bool Windowed() const { return FWindow != nullptr; }
    void TryCreateBrowser();
    void BrowserAfterCreated();
    void BrowserInitError(const std::string& Msg);
    void DoOpen();
    void DoQuit();
    void SetupTray();
    void LoadAppIcon();
    void ApplyWindowsStartup();
    void ShowFromTray();
    void HideToTray();
    void FormCloseQuery();
    void FormWindowStateChange();
    void FormShow();
    void MenuOpen();
    void MenuOptions();
    void MenuQuit();
    // The native dialogs (UI thread): the picked-files document and the
    // chosen folder (empty when cancelled).
    std::string NativePickFiles();
    std::string NativePickFolder();

  private:
    // Off air: pending waits for the air ended, the engine stopped and not
    // wanted live any more.
    void GoOffAir();
    // Loads the window when the program runs with one; the boot log says why
    // not otherwise.
    void CreateWindow();
    // The UI address for the embedded browser, with Fragment ("#options").
    std::string BrowserUrl(const std::string& Fragment) const;
    // Boot timer steps of the embedded browser (after the server answers).
    void BootBrowserSteps(bool AutoStartPending);
    std::string UrlFor(int32_t Port) const;
    void DisableBootTimer();
    void DisableStreamTimer();
    // Headless: a fatal fallback ends the program.
    void FailIfHeadless();
    // Stops and frees the control server, after taking the engine's events
    // away from it.
    void FreeServer();

    std::unique_ptr<TStreamConfig> FConfig;
    std::unique_ptr<TStreamEngine> FEngine;
    std::unique_ptr<TPlaylist> FPlaylist;
    std::unique_ptr<TMusicLibrary> FLibrary;
    std::unique_ptr<TAudioPlayer> FPlayer;
    std::unique_ptr<TRuviaHttpServer> FWeb;
    // What went out: the as-run log and the listener history, and the
    // sampler that feeds the listener counts (gone before the engine).
    std::unique_ptr<THistoryStore> FHistory;
    std::unique_ptr<TListenerSampler> FSampler;
    // The server as the engine's threads see it (PlayerAdvance): set once it
    // serves, cleared (and every call under way waited for) before it goes.
    std::atomic<TRuviaHttpServer*> FJingleServer{nullptr};
    std::unique_ptr<THostWindow> FWindow; // nullptr when headless
    int32_t FPort;
    std::string FUiUrl;
    bool FServerReady = false;
    bool FBrowserReady = false;
    bool FCreateRequested = false;
    int32_t FCreateAttempts = 0;
    bool FInTray = false;
    int FTrayState = -1; // what the tray icon shows: 0 off air, 1 on air, 2 connecting, 3 error
    int32_t FWaitTicks = 0;
    bool FForceQuit = false;
    // The program was asked to end (set from the signal handling's thread):
    // no automatic start any more.
    std::atomic<bool> FQuitAsked{false};
    bool FStartHidden = false;
    bool FAutoStartDone = false;
    int32_t FAutoStartTicks = 0;
    int32_t FAutoStartAttempts = 0;
    uint64_t FLastStreamTick = 0;
    // The stream timer's switch is armed: the player follows it when it goes on air.
    bool FFollowOnAir = false;
    unsigned FBootTimer = 0;
    unsigned FStreamTimer = 0;

    THostOptions FOptions;
    std::string FProbeHost; // where this machine reaches the control server
    TSingleInstance FInstance;
    bool FCreated = false;
    int FExitCode = 0;
    // Work queued to the UI thread holds a weak reference: it does nothing
    // once the host is gone.
    std::shared_ptr<TFormMain*> FAlive;
};
