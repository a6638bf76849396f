// The desktop face of the host: the main window with the embedded browser and
// the fallback panel, the tray icon with its menu, and the native file and
// folder dialogs.
//
// It is built as a module of its own (ridizidaze-desktop.so, GTK 3, WebKitGTK
// and Ayatana AppIndicator) that the program loads only when it runs with a
// window, so that the program builds and runs headless on a machine without
// those libraries. The window does what the host tells it and reports what the
// user did through THostWindowEvents; every decision is the host's. Everything
// here runs on the UI thread.
#pragma once

#include "platform/udialogs.h"

#include <functional>
#include <string>

// What the window reports to the host (each may be empty).
struct THostWindowEvents {
    std::function<void()> OnCloseQuery;     // the close button; the window stays until the host quits
    std::function<void()> OnMinimized;      // the window became minimised
    std::function<void()> OnShown;          // the window was shown
    std::function<void()> OnOpenClick;      // fallback panel: "Abrir no navegador"
    std::function<void()> OnQuitClick;      // fallback panel: "Sair"
    std::function<void()> OnMenuOpen;       // tray menu: "Abrir Ruvia Davov"
    std::function<void()> OnMenuOptions;    // tray menu: "Opcoes..."
    std::function<void()> OnMenuQuit;       // tray menu: "Sair"
    std::function<void()> OnBrowserCreated; // after a CreateBrowser that returned true
    std::function<void(const std::string&)> OnBrowserError; // the embedded browser failed or died
    std::function<void(const std::string&)> OnLog;          // a line for the boot log
};

class THostWindow {
  public:
    virtual ~THostWindow() = default;

    // The window's caption, and its icon from a file (false with Err when it
    // cannot be loaded; the built-in icon stays). The tray gets the same icon.
    virtual void SetCaption(const std::string& Caption) = 0;
    virtual bool LoadIcon(const std::string& Path, std::string& Err) = 0;

    // Shows the window, brings it to the front and gives it the focus.
    virtual void Present() = 0;
    virtual void Hide() = 0;
    virtual bool Visible() const = 0;
    // Undoes a minimise.
    virtual void Unminimize() = 0;
    // Whether the window has a button in the task bar.
    virtual void SetTaskbarButton(bool Shown) = 0;

    // The tray icon with its menu ("Abrir Ruvia Davov" first, "Opcoes...",
    // a separator, "Sair") and its hint.
    virtual void SetupTray(const std::string& Hint) = 0;
    virtual void SetTrayVisible(bool Shown) = 0;
    // The menu's three items in the operator's language.
    virtual void SetTrayTexts(const std::string& Open, const std::string& Options,
                              const std::string& Quit) = 0;
    // The icon shows whether the station is on air; the hint says its state.
    virtual void SetTrayState(bool OnAir, const std::string& Hint) = 0;
    // Whether a tray shows the icon: a StatusNotifier host answered, or the
    // desktop has a classic (XEmbed) tray. Without one a hidden window could
    // not be brought back.
    virtual bool TrayHostPresent() const = 0;
    // Minimises the window (to the task bar or the window manager's list).
    virtual void Minimize() = 0;

    // Asks for the embedded browser, its data kept in DataDir. True when the
    // request was accepted: OnBrowserCreated follows (or OnBrowserError).
    // Handle is a text that identifies the browser's host window, for the log.
    virtual bool CreateBrowser(const std::string& DataDir, std::string& Handle) = 0;
    virtual void Navigate(const std::string& Url) = 0;

    // The fallback panel above the browser, with its message; once shown it
    // stays.
    virtual void ShowFallback(const std::string& Msg) = 0;
    virtual void SetFallbackText(const std::string& Msg) = 0;

    // The native dialogs, parented to this window.
    virtual TFilePicker& Picker() = 0;
};

// The module's entry: a window (not shown yet) when a display can be used;
// otherwise nullptr and Err says why.
using TCreateHostWindowFn = THostWindow* (*)(const THostWindowEvents* Events, std::string* Err);
inline constexpr const char* CCreateHostWindowSymbol = "RidizIdazeCreateHostWindow";
inline constexpr const char* CDesktopModuleName = "ridizidaze-desktop.so";
