// The host's desktop side: loading the window module, the embedded browser's
// boot steps and fallbacks, the tray and the window's behaviour (hiding to the
// tray instead of minimising or closing, starting hidden), the application
// icon, the start with the desktop session, and the native dialogs.
#include "engine/ustreamer.h"
#include "host/umain.h"
#include "host/uwindow.h"
#include "platform/uautostart.h"
#include "platform/umodule.h"
#include "platform/upaths.h"
#include "platform/uprocess.h"
#include "platform/uprocutil.h"
#include "playlist/ufilesystem_pick.h"
#include "profile/uconfig.h"

#include <cstdio>
#include <cstdlib>
#include <glib.h>
#include <stdexcept>

namespace {
// Where the embedded browser keeps its data: $XDG_DATA_HOME/RidizIdaze/webview.
std::string BrowserDataFolder() {
    const char* X = std::getenv("XDG_DATA_HOME");
    std::string Base = X && *X == '/' ? X : std::string(g_get_home_dir()) + "/.local/share";
    return WithSlash(Base) + "RidizIdaze/webview";
}

// The tray's texts in the profile's language (the program's own words in
// Portuguese, as everywhere else).
struct TTrayTexts {
    const char *Open, *Options, *Quit, *OnAir, *Connecting, *OffAir, *Error;
};

const TTrayTexts& TrayTexts(const std::string& Language) {
    static const TTrayTexts Pt{"Abrir Ruvia Davov", "Opcoes...",  "Sair", "NO AR",
                               "conectando",        "fora do ar", "ERRO"};
    static const TTrayTexts En{"Open Ruvia Davov", "Options...", "Quit", "ON AIR",
                               "connecting",       "off air",    "ERROR"};
    static const TTrayTexts Es{"Abrir Ruvia Davov", "Opciones...",    "Salir", "AL AIRE",
                               "conectando",        "fuera del aire", "ERROR"};
    if (Language == "en") return En;
    if (Language == "es") return Es;
    return Pt;
}

// The desktop module beside the program, or in the library folder of an
// installed program.
std::string DesktopModulePath() {
    const std::string Beside = ExeFolder() + CDesktopModuleName;
    if (FileExists(Beside)) return Beside;
    return ExeFolder() + "../lib/ridizidaze/" + CDesktopModuleName;
}

// Events come from GTK's C code: nothing may be thrown through it.
std::function<void()> Guarded(const char* Name, std::function<void()> Fn) {
    return [Name, Fn = std::move(Fn)] {
        try {
            Fn();
        } catch (const std::exception& E) {
            TFormMain::DebugLog(std::string(Name) + " error: " + E.what());
        } catch (...) {
            TFormMain::DebugLog(std::string(Name) + " error");
        }
    };
}

const char* CBrowserPackage = "\"libwebkit2gtk-4.1-0\"";
} // namespace

// ---- Window -----------------------------------------------------------------------

void TFormMain::CreateWindow() {
    THostWindowEvents Ev;
    Ev.OnCloseQuery = Guarded("FormCloseQuery", [this] { FormCloseQuery(); });
    Ev.OnMinimized = Guarded("FormWindowStateChange", [this] { FormWindowStateChange(); });
    Ev.OnShown = Guarded("FormShow", [this] { FormShow(); });
    Ev.OnOpenClick = Guarded("DoOpen", [this] { DoOpen(); });
    Ev.OnQuitClick = Guarded("DoQuit", [this] { DoQuit(); });
    Ev.OnMenuOpen = Guarded("MenuOpen", [this] { MenuOpen(); });
    Ev.OnMenuOptions = Guarded("MenuOptions", [this] { MenuOptions(); });
    Ev.OnMenuQuit = Guarded("MenuQuit", [this] { MenuQuit(); });
    Ev.OnBrowserCreated = Guarded("BrowserAfterCreated", [this] { BrowserAfterCreated(); });
    Ev.OnBrowserError = [this](const std::string& Msg) {
        Guarded("BrowserInitError", [this, Msg] { BrowserInitError(Msg); })();
    };
    Ev.OnLog = [](const std::string& Msg) { DebugLog(Msg); };

    std::string Err;
    const std::string Path = DesktopModulePath();
    THostWindow* W = nullptr;
    if (void* M = OpenModule(Path, Err)) {
        auto Create = reinterpret_cast<TCreateHostWindowFn>(ModuleSymbol(M, CCreateHostWindowSymbol));
        if (Create)
            W = Create(&Ev, &Err);
        else
            Err = Path + ": sem " + CCreateHostWindowSymbol;
    }
    if (!W) {
        // The station runs on without a window; the UI is in any browser.
        const std::string Msg = "Sem janela (" + Err + "); seguindo sem interface grafica.";
        DebugLog(Msg);
        std::fprintf(stderr, "ridizidaze: %s\n", Msg.c_str());
        return;
    }
    FWindow.reset(W);
    g_set_application_name(CCaption);
    FWindow->SetCaption(CCaption);
    LoadAppIcon();
    SetupTray();
    LoadAppIcon(); // the second time the tray gets it too
    ForceDirectories(BrowserDataFolder());
}

void TFormMain::LoadAppIcon() {
    if (!FWindow) return;
    const std::string Exe = ExeFolder();
    for (const std::string& Path :
         {Exe + "ridizidaze.ico", Exe + "ui/ridizidaze.ico", Exe + "../ui/ridizidaze.ico"}) {
        if (!FileExists(Path)) continue;
        std::string Err;
        if (FWindow->LoadIcon(Path, Err))
            DebugLog("Icon loaded: " + Path);
        else
            DebugLog("Icon load fail: " + Err);
        return;
    }
}

void TFormMain::SetupTray() {
    if (!FWindow) return;
    FWindow->SetupTray("Ruvia Davov");
    FWindow->SetTrayVisible(true);
    ApplyTrayLanguage();
}

void TFormMain::ApplyTrayLanguage() {
    if (!FWindow || !FConfig) return;
    const TTrayTexts& T = TrayTexts(FConfig->Get().Language);
    FWindow->SetTrayTexts(T.Open, T.Options, T.Quit);
    FTrayState = -1; // the hint again, in the new language
    UpdateTrayState();
}

void TFormMain::UpdateTrayState() {
    if (!FWindow || !FConfig) return;
    int State = 0; // off air
    if (FEngine) {
        const TStreamStatus S = FEngine->Status();
        if (FEngine->IsRunning() || S == ssLive)
            State = 1;
        else if (S == ssConnecting)
            State = 2;
        else if (S == ssError && FEngine->UserWantLive())
            State = 3;
    }
    if (State == FTrayState) return;
    FTrayState = State;
    const TTrayTexts& T = TrayTexts(FConfig->Get().Language);
    const char* Word = State == 1 ? T.OnAir : State == 2 ? T.Connecting : State == 3 ? T.Error : T.OffAir;
    FWindow->SetTrayState(State == 1, std::string("Ruvia Davov \xE2\x80\x94 ") + Word);
    DebugLog(std::string("Tray: ") + (State == 1 ? "on air" : "off air") + " (" + Word + ")");
}

void TFormMain::ShowFromTray() {
    if (!FWindow) return;
    FInTray = false;
    FWindow->SetTaskbarButton(true);
    FWindow->Present();
    FWindow->SetTrayVisible(true);
}

void TFormMain::HideToTray() {
    if (!FWindow || !FConfig->Get().MinimizeToTray) return;
    if (!FWindow->TrayHostPresent()) {
        // No tray would show the icon that brings the window back.
        DebugLog("HideToTray: sem bandeja na area de trabalho, janela minimizada");
        FWindow->Minimize();
        return;
    }
    FInTray = true;
    FWindow->Hide();
    FWindow->SetTaskbarButton(false);
    FWindow->SetTrayVisible(true);
}

void TFormMain::FormShow() {
    if (!FStartHidden) return;
    FStartHidden = false;
    HideToTray();
}

void TFormMain::FormWindowStateChange() {
    if (!FWindow || !FConfig->Get().MinimizeToTray || !FWindow->TrayHostPresent()) return;
    // Hidden first: back to normal on a hidden window only clears the state,
    // without showing it again on the way.
    HideToTray();
    FWindow->Unminimize();
}

void TFormMain::FormCloseQuery() {
    if (!FForceQuit && FConfig->Get().MinimizeToTray) {
        HideToTray();
        return;
    }
    // The program really quits: off air, no audio helper left.
    GoOffAir();
    try {
        KillAllOurAudioHelpers();
    } catch (...) {
    }
    if (FWindow) FWindow->SetTrayVisible(false);
    Quit(0);
}

void TFormMain::MenuOpen() {
    ShowFromTray();
}

void TFormMain::MenuOptions() {
    ShowFromTray();
    if (FBrowserReady && FWindow) FWindow->Navigate(BrowserUrl("#options"));
}

std::string TFormMain::BrowserUrl(const std::string& Fragment) const {
    // With an access token the view's visits carry it, and the server sets
    // its cookie for the page's own requests. It is never logged.
    return UiUrlWithToken() + Fragment;
}

void TFormMain::MenuQuit() {
    FForceQuit = true;
    FormCloseQuery();
}

void TFormMain::DoQuit() {
    FForceQuit = true;
    FormCloseQuery();
}

void TFormMain::DoOpen() {
    try {
        EnsureServer();
    } catch (const std::exception& E) {
        if (FWindow) FWindow->SetFallbackText(std::string("Erro servidor: ") + E.what());
        return;
    }
    std::string Err;
    if (!StartDetached("xdg-open", {UiUrlWithToken()}, &Err)) DebugLog("Abrir no navegador falhou: " + Err);
}

// ---- Embedded browser ---------------------------------------------------------------

void TFormMain::BootBrowserSteps(bool AutoStartPending) {
    if (FBrowserReady) {
        if (!AutoStartPending) DisableBootTimer();
        return;
    }
    TryCreateBrowser();
    if (!FBrowserReady && FWaitTicks > 150) {
        ShowFallback(std::string("O navegador embutido (WebKitGTK) demorou demais a iniciar.\r\n"
                                 "Use \"Abrir no navegador\" ou reinstale o pacote ") +
                     CBrowserPackage + ".\r\n" + FUiUrl);
        if (!AutoStartPending) DisableBootTimer();
    }
}

void TFormMain::TryCreateBrowser() {
    if (!FWindow || FBrowserReady || FCreateRequested) return;
    // The browser is only created once the UI can be served.
    if (!FServerReady) return;
    ++FCreateAttempts;
    std::string Handle;
    const bool Accepted = FWindow->CreateBrowser(BrowserDataFolder(), Handle);
    DebugLog("CreateBrowser attempt " + std::to_string(FCreateAttempts) + " handle=" + Handle);
    if (Accepted) {
        FCreateRequested = true;
        DebugLog("CreateBrowser returned True (waiting AfterCreated)");
    }
}

void TFormMain::BrowserAfterCreated() {
    FBrowserReady = true;
    FCreateRequested = true;
    if (FAutoStartDone || !FConfig->Get().AutoStartStream) DisableBootTimer();
    DebugLog("WebView AfterCreated");
    FWindow->Navigate(BrowserUrl(""));
    FWindow->SetCaption(CCaption);
    if (FStartHidden || FInTray) HideToTray();
}

void TFormMain::BrowserInitError(const std::string& Msg) {
    DebugLog("WebView InitError: " + Msg);
    ShowFallback("O navegador embutido (WebKitGTK) nao iniciou.\r\n" + Msg + "\r\n\r\nInstale o pacote " +
                 CBrowserPackage + " e reinicie.\r\nOu use \"Abrir no navegador\" abaixo.\r\n" + FUiUrl);
}

// ---- Start with the desktop session ------------------------------------------------------

void TFormMain::ApplyWindowsStartup() {
    // The entry starts the program with its window at the desktop login; a
    // headless station is started by its service manager instead, so it
    // leaves the desktop's entry as it is.
    if (!FWindow) return;
    try {
        const std::string Exe = ExePath();
        if (!FileExists(Exe)) {
            DebugLog("ApplyWindowsStartup: exe nao encontrado: " + Exe);
            return;
        }
        const TStreamProfile P = FConfig->Get();
        std::string Err;
        if (!P.StartWithWindows) {
            if (RemoveAutostartEntry(Err))
                DebugLog("Autostart entry removed");
            else if (Err.empty())
                DebugLog("Autostart entry already absent (startWin=off)");
            else
                DebugLog("ApplyWindowsStartup: " + AutostartEntryPath() + " nao removido: " + Err);
            return;
        }
        // The session starts the program with this station's data folder and
        // ports, not the defaults.
        std::vector<std::string> Args{Exe};
        if (DataFolder() != ExeFolder()) {
            std::string Dir = DataFolder();
            if (Dir.size() > 1) Dir.pop_back();
            Args.insert(Args.end(), {"--data-dir", Dir});
        }
        if (FOptions.BasePort != THostOptions().BasePort)
            Args.insert(Args.end(), {"--port", std::to_string(FOptions.BasePort)});
        if (P.StartMinimized) Args.push_back("--minimized");
        std::string Cmd;
        if (!AutostartExecLine(Args, Cmd)) {
            DebugLog("ApplyWindowsStartup: caminho impossivel numa entrada de autostart: " + Exe);
            return;
        }
        if (!WriteAutostartEntry(Cmd, Err)) {
            DebugLog("ApplyWindowsStartup: gravar " + AutostartEntryPath() + " falhou: " + Err);
            return;
        }
        std::string Got;
        ReadAutostartExec(Got);
        if (Got == Cmd)
            DebugLog("Autostart entry set OK: " + Cmd);
        else
            DebugLog("Autostart entry write mismatch: got [" + Got + "] expected [" + Cmd + "]");
    } catch (const std::exception& E) {
        DebugLog(std::string("ApplyWindowsStartup error: ") + E.what());
    }
}

// ---- Native dialogs ---------------------------------------------------------------------

std::string TFormMain::NativePickFiles() {
    if (!FWindow) return "{\"ok\":false,\"cancelled\":true,\"paths\":[]}";
    return FsPickFilesJson(FWindow->Picker());
}

std::string TFormMain::NativePickFolder() {
    if (!FWindow) return std::string();
    return FsPickFolder(FWindow->Picker());
}
