// Test helper: a private desktop for window tests. An Xvfb display on a free
// number, a session bus of its own, optionally a window manager (openbox) and a
// StatusNotifier watcher (the tray host), and a private HOME with its XDG
// folders. Everything it starts ends with it (by the pids it got).
#pragma once

#include "support/program.h"
#include "support/tempdir.h"

#include <memory>
#include <string>
#include <vector>

class TDesktopSession {
  public:
    struct TOptions {
        bool WindowManager = false; // openbox: minimise and close buttons
        bool TrayWatcher = false;   // status-notifier-watcher on the session bus
    };
    // Throws std::runtime_error when a part cannot start.
    explicit TDesktopSession(TOptions Options);
    TDesktopSession() : TDesktopSession(TOptions{}) {}
    ~TDesktopSession();
    TDesktopSession(const TDesktopSession&) = delete;
    TDesktopSession& operator=(const TDesktopSession&) = delete;

    const std::string& Display() const { return FDisplay; } // ":N"
    const std::string& BusAddress() const { return FBus; }
    // The private home folder (with a trailing '/').
    const std::string& Home() const { return FHome.Path(); }
    // DISPLAY, the bus, HOME and the XDG folders, no accessibility bus: the
    // environment of programs on this desktop.
    std::vector<std::string> Env() const;

    // Runs a tool (xdotool, wmctrl, import, gdbus, ...) on this desktop to its
    // end; its exit code, -1 when it did not start or took longer than TimeoutMs.
    int Run(const std::string& Tool, const std::vector<std::string>& Args, std::string* Output = nullptr,
            int TimeoutMs = 20000) const;

    // A screenshot of the whole screen saved at Path (PNG).
    bool Screenshot(const std::string& Path) const;
    // Number of distinct colours in an image (1 for a blank one).
    static int ColourCount(const std::string& PngPath);
    // The text that OCR reads in an image (white-on-dark made readable first).
    static std::string ReadText(const std::string& PngPath);

    // Windows whose title contains Title (plain text), as xdotool ids
    // (visible ones only with OnlyVisible).
    std::vector<std::string> FindWindows(const std::string& Title, bool OnlyVisible) const;

  private:
    TTempDir FHome;
    std::string FDisplay, FBus;
    std::unique_ptr<TProgram> FXvfb, FBusDaemon, FWm, FWatcher;
};
