#include "host/umain.h"

#include "base/utext.h"
#include "engine/umetadata.h"
#include "engine/ustats.h"
#include "engine/ustreamer.h"
#include "host/uwindow.h"
#include "platform/uclock.h"
#include "platform/udevices.h"
#include "platform/upaths.h"
#include "platform/uprocutil.h"
#include "platform/usignals.h"
#include "platform/uuithread.h"
#include "player/uplayer.h"
#include "playlist/ulibrary.h"
#include "playlist/uplaylist.h"
#include "profile/uconfig.h"
#include "server/uhistoryroutes.h"

#include <chrono>
#include <cstdio>
#include <httplib.h>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace {
const char* BoolText(bool B) {
    return B ? "True" : "False";
}

// Fallback texts carry CR LF line breaks; a terminal wants LF.
std::string ForTerminal(std::string S) {
    for (size_t P = S.find("\r\n"); P != std::string::npos; P = S.find("\r\n", P))
        S.erase(P, 1);
    return S;
}

// How long an orderly quit asked by the system may take: whatever still runs
// then (a request on a huge folder, a dialog that does not close), the
// helpers are ended and the program exits.
constexpr int CQuitDeadlineMs = 4000;

void ArmQuitDeadline() {
    static std::once_flag Once;
    std::call_once(Once, [] {
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(CQuitDeadlineMs));
            std::fputs("ridizidaze: a saida demorou demais; encerrando agora\n", stderr);
            ShutdownAudioJob();
            std::fflush(nullptr);
            _exit(0);
        }).detach();
    });
}

bool BootTimerCb(TFormMain* F) {
    try {
        F->BootTick();
    } catch (const std::exception& E) {
        TFormMain::DebugLog(std::string("BootTick error: ") + E.what());
    } catch (...) {
        TFormMain::DebugLog("BootTick error");
    }
    return true; // a disabled timer has been removed already
}

bool StreamTimerCb(TFormMain* F) {
    try {
        F->StreamTick();
    } catch (const std::exception& E) {
        TFormMain::DebugLog(std::string("StreamTick error: ") + E.what());
    } catch (...) {
        TFormMain::DebugLog("StreamTick error");
    }
    return true;
}
} // namespace

// ---- Boot log -------------------------------------------------------------------

std::string TFormMain::BootLogPath() {
    return DataFolder() + "ridizidaze-boot.log";
}

void TFormMain::DebugLog(const std::string& Msg) {
    AppendTextLine(BootLogPath(), LocalTimeText("%Y-%m-%d %H:%M:%S", true) + "  " + Msg);
}

// ---- Construction and destruction ---------------------------------------------

TFormMain::TFormMain(const THostOptions& Options) : FPort(Options.BasePort), FOptions(Options) {
    // Where this machine reaches the control server: the listen address, or
    // the loopback address when it listens on every interface.
    FProbeHost = FOptions.Listen.Address;
    if (FProbeHost.empty() || FProbeHost == "0.0.0.0") FProbeHost = "127.0.0.1";
    FUiUrl = UrlFor(FPort);

    std::string Err;
    switch (FInstance.Acquire(DataFolder(), &Err)) {
    case TSingleInstance::Acquired:
        break;
    case TSingleInstance::Busy: {
        // The running copy shows its window; this one says so and ends.
        const bool Shown = TSingleInstance::AskToShow(DataFolder());
        const std::string Msg = "Ruvia Davov ja esta em execucao.";
        DebugLog(Shown ? "Segunda copia: pedido de mostrar a janela entregue"
                       : "Segunda copia: a copia em execucao nao atendeu o pedido de mostrar a janela");
        std::fprintf(stderr, "%s\n", Msg.c_str());
        DebugLog(Msg);
        return;
    }
    case TSingleInstance::Failed:
        std::fprintf(stderr, "Nao foi possivel usar a pasta de dados %s: %s\n", DataFolder().c_str(),
                     Err.c_str());
        return;
    }
    if (FOptions.Listen.Token.empty()) {
        // Every request to the control server carries the station's secret.
        FOptions.Listen.Token = StationSecret(Err);
        if (FOptions.Listen.Token.empty()) {
            std::fprintf(stderr, "ridizidaze: %s\n", Err.c_str());
            DebugLog("Token de acesso: " + Err);
            return;
        }
    }
    FCreated = true;
    FAlive = std::make_shared<TFormMain*>(this);
    DebugLog("Form.Create start");
    FConfig = std::make_unique<TStreamConfig>();
    try {
        FConfig->LoadFromIni(TStreamConfig::DefaultIniPath());
    } catch (const std::exception& E) {
        DebugLog(std::string("Perfil nao carregado: ") + E.what());
    }
    // In memory only: the stored profile keeps what the user wrote.
    const std::string Ffmpeg = FConfig->Get().FfmpegPath;
    if (TrimText(Ffmpeg).empty() || !FileExists(Ffmpeg)) {
        const std::string Found = TAudioDeviceList::FindFFmpeg();
        FConfig->Update([&](TStreamProfile& P) { P.FfmpegPath = Found; });
    }
    FStartHidden = WantStartMinimized();

    FEngine = std::make_unique<TStreamEngine>(*FConfig);
    FEngine->OnGetPlayerFile = [this](TStreamEngine* Sender) { return GetPlayerFile(Sender); };
    FEngine->OnPlayerAdvance = [this](TStreamEngine* Sender) { return PlayerAdvance(Sender); };
    FEngine->OnGetSongTitle = [this](TStreamEngine* Sender, const std::string& Path) {
        return SongForFile(Sender, Path);
    };
    // Raised on the engine's pump thread; the player is told on the UI thread.
    FEngine->OnTrackOnAir = [Alive = std::weak_ptr<TFormMain*>(FAlive)](TStreamEngine*) {
        QueueOnUiThread([Alive] {
            if (auto Self = Alive.lock()) (*Self)->FollowTrackOnAir();
        });
    };

    FHistory = std::make_unique<THistoryStore>(DataFolder() + "ridizidaze-history.db");
    if (!FHistory->Ok()) DebugLog(FHistory->Error());
    FSampler = std::make_unique<TListenerSampler>(
        *FHistory, [this] { return FEngine->Status() == ssLive; },
        [this] {
            const TStreamStats S = TStatsFetcher::Fetch(FConfig.get());
            return TListenerSampler::TCount{S.Ok, S.CurrentListeners, S.PeakListeners};
        });

    // The station's playlist as it was left, its missing durations measured
    // in the background.
    FPlaylist = std::make_unique<TPlaylist>();
    try {
        FPlaylist->LoadFromFile();
    } catch (const std::exception& E) {
        DebugLog(std::string("Playlist nao carregada: ") + E.what());
    }
    if (const std::string Notice = FPlaylist->TakeLoadNotice(); !Notice.empty()) DebugLog(Notice);
    FPlaylist->EnsureDurWorker();

    FLibrary = std::make_unique<TMusicLibrary>();
    try {
        FLibrary->Load();
        // A named playlist that was active comes back as the working one.
        FLibrary->RestoreActivePlaylist(FPlaylist.get());
    } catch (const std::exception& E) {
        DebugLog(std::string("Biblioteca nao carregada: ") + E.what());
    }
    FPlayer = std::make_unique<TAudioPlayer>(*FPlaylist, *FConfig);

    if (!FOptions.Headless) CreateWindow();
    ApplyWindowsStartup();

    // The control server is created by the first boot tick.
    FBootTimer = AddUiTimer(100, [this] { return BootTimerCb(this); });
    FLastStreamTick = 0;
    FStreamTimer = AddUiTimer(500, [this] { return StreamTimerCb(this); });
    WatchShowRequests();
    const bool StartHidden = FStartHidden;
    if (FWindow) {
        // Starting hidden puts the window straight into the tray (which
        // needs MinimizeToTray); otherwise it appears.
        if (FStartHidden && FConfig->Get().MinimizeToTray)
            FormShow();
        else
            ShowFromTray();
    }
    DebugLog("Form.Create done, ui=" + FUiUrl + " startHidden=" + BoolText(StartHidden));
}

TFormMain::~TFormMain() {
    FAlive.reset();
    FSampler.reset();
    DisableBootTimer();
    DisableStreamTimer();
    if (FWindow) FWindow->SetTrayVisible(false);
    DebugLog("Form.Destroy — parando audio");
    GoOffAir();
    // A title on its way asks no more of the playlist about to go.
    if (FEngine) {
        FEngine->OnGetSongTitle = nullptr;
        FEngine->OnTrackOnAir = nullptr;
    }
    try {
        ShutdownAudioJob();
    } catch (...) {
        KillAllOurAudioHelpers();
    }
    FreeServer();
    FPlayer.reset();
    if (FPlaylist) {
        try {
            FPlaylist->SaveToFile();
        } catch (const std::exception& E) {
            DebugLog(std::string("Playlist nao gravada: ") + E.what());
        }
        FPlaylist.reset();
    }
    FLibrary.reset(); // saves itself (errors ignored)
    FEngine.reset();
    FConfig.reset(); // never saved on exit
    FInstance.Release();
    FWindow.reset();
}

void TFormMain::GoOffAir() {
    if (FPlayer) {
        try {
            FPlayer->Stop();
        } catch (...) {
        }
    }
    // A request still waiting to go on air must not start the engine again
    // once it has been stopped here.
    if (FWeb) FWeb->CancelLongWaits();
    if (FEngine) {
        try {
            FEngine->RequestStop();
            FEngine->Stop();
        } catch (...) {
        }
    }
}

int TFormMain::Run() {
    if (!FCreated) return 1;
    // A start or reconnection on the UI thread may be waiting for a server
    // that never answers: the engine is told to stop at once, so the quit
    // queued behind that wait gets its turn within moments. The shutdown
    // itself keeps its order (Destroy).
    InstallQuitHandler([this] { Quit(0); },
                       [this] {
                           FQuitAsked = true;
                           ArmQuitDeadline();
                           if (FEngine) FEngine->RequestStop();
                       });
    RunUiLoop();
    InstallQuitHandler(nullptr);
    return FExitCode;
}

void TFormMain::Quit(int ExitCode) {
    FForceQuit = true;
    FExitCode = ExitCode;
    // An open dialog runs a loop of its own, which would hold the program.
    if (FWindow) FWindow->Picker().Cancel();
    QuitUiLoop();
}

bool TFormMain::WantStartMinimized() const {
    return FStartHidden || FOptions.StartMinimized || (FConfig && FConfig->Get().StartMinimized);
}

std::string TFormMain::UrlFor(int32_t Port) const {
    return "http://" + FProbeHost + ":" + std::to_string(Port) + "/";
}

std::string TFormMain::UiUrlWithToken() const {
    return FUiUrl + "?token=" + UrlEncode(FOptions.Listen.Token);
}

// A second copy started on the same data folder asks this one to show its
// window (from the tray, or minimised).
void TFormMain::WatchShowRequests() {
    FInstance.WatchShowRequests([this] {
        if (!FWindow) return;
        DebugLog("Outra copia pediu a janela");
        ShowFromTray();
    });
}

void TFormMain::DisableBootTimer() {
    RemoveUiTimer(FBootTimer);
    FBootTimer = 0;
}

void TFormMain::DisableStreamTimer() {
    RemoveUiTimer(FStreamTimer);
    FStreamTimer = 0;
}

// ---- Control server ---------------------------------------------------------------

void TFormMain::FreeServer() {
    if (!FWeb) return;
    // No engine event may reach the server once it is gone.
    FJingleServer.store(nullptr);
    if (FEngine) {
        FEngine->OnLog = nullptr;
        FEngine->OnStatus = nullptr;
        // Assigning waits for a track end under way on the engine's thread,
        // which may still be asking the server.
        FEngine->OnPlayerAdvance = [this](TStreamEngine* Sender) { return PlayerAdvance(Sender); };
    }
    try {
        FWeb->Stop();
    } catch (...) {
    }
    FWeb.reset();
}

std::string TFormMain::GetPlayerFile(TStreamEngine*) {
    std::string Result;
    if (FPlayer) Result = FPlayer->ForceOnAirPath();
    if (Result.empty()) {
        if (FPlaylist)
            Result = FPlaylist->Current().Path;
        else if (FPlayer)
            Result = FPlayer->CurrentPath();
    }
    return Result;
}

std::string TFormMain::SongForFile(TStreamEngine*, const std::string& Path) {
    return SongOfFile(FPlaylist.get(), Path);
}

double TFormMain::OnAirTrackDuration() {
    const std::string Forced = FPlayer ? FPlayer->ForceOnAirPath() : std::string();
    if (!Forced.empty()) return FWeb ? FWeb->JingleDuration(Forced) : 0;
    return FPlaylist ? FPlaylist->EnsureDuration(FPlaylist->CurrentIndex()) : 0;
}

bool TFormMain::PlayerAdvance(TStreamEngine*) {
    if (!FPlaylist) return false;
    // What has just ended: a jingle forced on air, or the playlist's item.
    const std::string Forced = FPlayer ? FPlayer->ForceOnAirPath() : std::string();
    // The jingle sequencing may choose the next file, before the playlist.
    if (TRuviaHttpServer* Web = FJingleServer.load(); Web && Web->HandleTrackEnding()) {
        DebugLog("Player advance -> vinheta/jingle");
        return true;
    }

    const std::string FromPath = Forced.empty() ? FPlaylist->Current().Path : Forced;
    const double FromPos = FEngine ? FEngine->TrackElapsedSec() : 0;
    if (FEngine && !FromPath.empty()) FEngine->PrepareCrossfade(FromPath, FromPos);

    for (int Tried = 0; Tried < CMaxMissingFiles; ++Tried) {
        if (!FPlaylist->Advance()) return false;
        const std::string P = FPlaylist->Current().Path;
        const std::string Name = FileNamePart(P);
        if (!P.empty() && FileExists(P)) {
            DebugLog("Player advance -> " + Name);
            return true;
        }
        DebugLog("Player advance: arquivo ausente, pulando: " + Name);
    }
    return false;
}

bool TFormMain::ProbeServer() {
    try {
        httplib::Client C(FProbeHost, FPort);
        C.set_connection_timeout(0, 250000);
        C.set_read_timeout(0, 400000);
        C.set_write_timeout(0, 400000);
        httplib::Headers H;
        if (!FOptions.Listen.Token.empty()) H.emplace("Authorization", "Bearer " + FOptions.Listen.Token);
        auto R = C.Get("/api/status", H);
        return R && R->status == 200;
    } catch (...) {
        return false;
    }
}

void TFormMain::EnsureServer() {
    if (FWeb) return;
    const int32_t First = FOptions.BasePort;
    std::string Err;
    for (int32_t I = 0; I < CPortCount; ++I) {
        const int32_t TryPort = First + I;
        DebugLog("Starting HTTP server on " + std::to_string(TryPort));
        FreeServer();
        FWeb = std::make_unique<TRuviaHttpServer>(FConfig.get(), FEngine.get(), FPlaylist.get(),
                                                  FPlayer.get(), FLibrary.get(), TryPort, FOptions.Listen);
        FWeb->SetOnSettingsChanged([this] { SettingsChangedFromApi(); });
        AddHistoryRoutes(*FWeb, *FHistory, DataFolder() + "recordings");
        if (FWindow) {
            // Without a window no dialog can run: the pick routes then answer
            // as cancelled.
            FWeb->SetOnPickFiles([this] { return NativePickFiles(); });
            FWeb->SetOnPickFolder([this] { return NativePickFolder(); });
        }
        FWeb->Start();
        // Up to 200 ms for the listening socket (the UI thread waits).
        for (int Waited = 0; Waited < 200 && !FWeb->Listening() && FWeb->StartError().empty(); Waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));

        FPort = TryPort;
        // A port that another program holds may answer the probe too: only a
        // socket of our own counts.
        Err = FWeb->StartError();
        // Our own socket listens: a probe that goes unanswered means a slow
        // start (a loaded machine), so it is asked again a few times before
        // the port is given up.
        bool Answered = false;
        for (int Probe = 0; Probe < 5 && !Answered && Err.empty() && FWeb->Listening(); ++Probe)
            Answered = ProbeServer();
        if (Answered) {
            FUiUrl = UrlFor(TryPort);
            FJingleServer.store(FWeb.get());
            DebugLog("HTTP bound on " + std::to_string(TryPort));
            return;
        }
        if (Err.empty()) Err = "porta ocupada ou sem resposta";
        DebugLog("Port " + std::to_string(TryPort) + " falhou: " + Err);
        FreeServer();
    }
    throw std::runtime_error("Nenhuma porta livre entre " + std::to_string(First) + "-" +
                             std::to_string(First + CPortCount - 1) + ".\r\nUltimo erro: " + Err +
                             "\r\nFeche outras copias do Ruvia Davov e tente de novo.");
}

// ---- Timers ---------------------------------------------------------------------------

void TFormMain::BootTick() {
    ++FWaitTicks;
    try {
        EnsureServer();
    } catch (const std::exception& E) {
        ShowFallback(std::string("Erro ao iniciar servidor: ") + E.what());
        DisableBootTimer();
        FailIfHeadless();
        return;
    }

    if (!FServerReady) {
        if (ProbeServer()) {
            FServerReady = true;
            DebugLog("Server ready after " + std::to_string(FWaitTicks) + " ticks");
            {
                std::printf("Ruvia Davov: interface em %s\n", UiUrlWithToken().c_str());
                std::fflush(stdout);
            }
        } else {
            if (FWaitTicks > 120) {
                ShowFallback("Servidor local nao subiu (porta " + std::to_string(FPort) +
                             ").\r\nFeche outras copias do Ruvia Davov e abra de novo.\r\n"
                             "Se persistir, reinicie o PC ou aguarde 1 minuto (portas em TIME_WAIT).");
                DisableBootTimer();
                FailIfHeadless();
            }
            return;
        }
    }

    const bool AutoStart = FConfig && FConfig->Get().AutoStartStream;
    if (!FAutoStartDone && AutoStart) {
        ++FAutoStartTicks;
        if (FAutoStartAttempts == 0) {
            if (FAutoStartTicks >= 30) TryAutoStartStream();
        } else if (FAutoStartTicks % 40 == 0) {
            TryAutoStartStream();
        }
    }

    const bool AutoStartPending = !FAutoStartDone && AutoStart;
    if (FWindow) {
        BootBrowserSteps(AutoStartPending);
    } else if (!AutoStartPending) {
        // Without a window there is no browser to wait for: the boot timer
        // is done once the automatic stream start is settled.
        DisableBootTimer();
    }
}

void TFormMain::StreamTick() {
    if (!FEngine || !FConfig || FQuitAsked) return;
    UpdateTrayState();
    TStreamEngine& E = *FEngine;
    const TStreamProfile P = FConfig->Get();
    const uint64_t Now = TickMs();
    auto Due = [&](uint64_t SpacingMs) { return Now - FLastStreamTick >= SpacingMs; };

    // Automatic-start retry.
    if (!FAutoStartDone && P.AutoStartStream && !E.UserWantLive() && !E.IsRunning() && Due(4000)) {
        FLastStreamTick = Now;
        try {
            TryAutoStartStream();
        } catch (...) {
        }
    }

    if (!E.UserWantLive()) FFollowOnAir = false;
    if (!E.UserWantLive() || E.TrackSwitching()) return;
    try {
        // The time-based jingle breaks.
        if (FWeb) FWeb->TickJingleSchedule();

        // An armed switch that went on air without its event reaching us yet.
        if (FFollowOnAir && !E.SwitchArmed()) FollowTrackOnAir();

        if (E.NeedPlayerRestart()) {
            DebugLog("StreamTick: troca de faixa");
            // A jingle's length as much as a track's: the engine ends every
            // file on air ahead of its end, so the next follows without a gap.
            E.SetCurrentTrackDur(OnAirTrackDuration());
            if (E.SwitchPlayerTrack()) {
                // A switch at a track's end is armed and goes on air when the
                // track's last byte has gone: the player follows then
                // (OnTrackOnAir), and this tick does not wait for it.
                FFollowOnAir = E.SwitchArmed();
                if (!FFollowOnAir && FPlayer) FPlayer->NotifyExternalAdvance();
                return;
            }
            if (E.IsRunning() || E.Status() == ssLive) {
                if (Due(2500)) {
                    FLastStreamTick = Now;
                    DebugLog("StreamTick: switch falhou — mantendo stream, retry depois");
                }
                return;
            }
            E.SetNeedPlayerRestart(false);
            DebugLog("StreamTick: stream morto — Start completo");
            if (Due(3000)) {
                FLastStreamTick = Now;
                E.SetCurrentTrackDur(OnAirTrackDuration());
                E.StartIfWanted();
            }
            return;
        }

        // On air with the player: its clock follows the engine's track,
        // which starts when its first byte goes on air.
        if (FPlayer && P.Source() == asPlayer && E.IsRunning() && !E.NeedPlayerRestart() && !FFollowOnAir &&
            FPlayer->OverlayPath().empty())
            FPlayer->AlignClock(E.TrackElapsedSec());

        const TStreamStatus S = E.Status();
        if (!E.IsRunning() && P.Reconnect && (S == ssIdle || S == ssError) && Due(6000)) {
            FLastStreamTick = Now;
            DebugLog("StreamTick: reconectando (status=" + std::to_string(static_cast<int>(S)) + ")");
            if (P.Source() == asPlayer && FPlayer) FPlayer->Play();
            E.SetCurrentTrackDur(OnAirTrackDuration());
            // Only while the operator still wants the station on air: a stop
            // that answered since the check above is not undone.
            E.StartIfWanted();
        }
    } catch (const std::exception& Ex) {
        DebugLog(std::string("StreamTick error: ") + Ex.what());
    }
}

void TFormMain::FollowTrackOnAir() {
    // On the core the engine tells of each item the moment it is heard; else
    // only an armed switch is followed, once.
    const bool Heard = FEngine && FEngine->CoreMode();
    if (!FFollowOnAir && !Heard) return; // a switch the player was told of already
    FFollowOnAir = false;
    try {
        if (FPlayer) FPlayer->NotifyExternalAdvance();
    } catch (const std::exception& Ex) {
        DebugLog(std::string("StreamTick error: ") + Ex.what());
    }
}

void TFormMain::TryAutoStartStream() {
    if (FAutoStartDone || FQuitAsked) return;
    if (!FConfig || !FConfig->Get().AutoStartStream) {
        FAutoStartDone = true;
        return;
    }
    if (!FEngine) return;
    TStreamEngine& E = *FEngine;
    if (E.IsRunning() || E.Status() == ssConnecting || E.UserWantLive()) {
        if (E.IsRunning() || E.Status() == ssLive) FAutoStartDone = true;
        DebugLog("AutoStartStream: ja conectando/ao vivo");
        return;
    }
    const TStreamProfile P = FConfig->Get();
    if (TrimText(P.Host).empty() || TrimText(P.Password).empty()) {
        DebugLog("AutoStartStream: host/senha vazios — salve a aba Servidor");
        if (++FAutoStartAttempts >= 5) FAutoStartDone = true;
        return;
    }
    ++FAutoStartAttempts;
    DebugLog("AutoStartStream: tentativa " + std::to_string(FAutoStartAttempts) + " — " + P.Host + ":" +
             std::to_string(P.Port) + " source=" + P.AudioSource);
    try {
        if (P.Source() == asPlayer && FPlayer) FPlayer->Play();
        E.SetCurrentTrackDur(OnAirTrackDuration());
        if (E.Start()) {
            FAutoStartDone = true;
            DebugLog("AutoStartStream: Start OK");
        } else {
            E.SetUserWantLive(false);
            DebugLog("AutoStartStream: falhou — " + E.LastError());
            if (FAutoStartAttempts >= 8) {
                FAutoStartDone = true;
                DebugLog("AutoStartStream: desistindo apos 8 tentativas");
            }
        }
    } catch (const std::exception& Ex) {
        DebugLog(std::string("AutoStartStream exception: ") + Ex.what());
        try {
            E.SetUserWantLive(false);
        } catch (...) {
        }
        if (FAutoStartAttempts >= 8) FAutoStartDone = true;
    }
}

// ---- Options saved through the UI ----------------------------------------------------

void TFormMain::SettingsChangedFromApi() {
    std::weak_ptr<TFormMain*> Alive = FAlive;
    QueueOnUiThread([Alive] {
        if (auto Self = Alive.lock()) (*Self)->ApplyHostSettings();
    });
}

void TFormMain::ApplyHostSettings() {
    try {
        // The language is the UI's concern, and a changed MinimizeToTray
        // counts at the next minimise or close.
        const TStreamProfile P = FConfig->Get();
        ApplyWindowsStartup();
        if (FWindow) {
            FWindow->SetTrayVisible(true);
            FWindow->SetTaskbarButton(!FInTray);
            ApplyTrayLanguage();
        }
        DebugLog("Settings applied: lang=" + P.Language + " startWin=" + BoolText(P.StartWithWindows) +
                 " startMin=" + BoolText(P.StartMinimized) + " autoStream=" + BoolText(P.AutoStartStream));
    } catch (const std::exception& E) {
        DebugLog(std::string("ApplyHostSettings error: ") + E.what());
    }
}

void TFormMain::ShowFallback(const std::string& Msg) {
    DebugLog("FALLBACK: " + Msg);
    if (!FWindow) {
        std::fprintf(stderr, "%s\n", ForTerminal(Msg).c_str());
        return;
    }
    if (FInTray) ShowFromTray();
    FWindow->ShowFallback(Msg);
    FWindow->SetCaption(CCaption);
}

void TFormMain::FailIfHeadless() {
    if (!FWindow) Quit(1);
}
