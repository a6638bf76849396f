/*
 * Starts a private desktop as child programs in order: an Xvfb display, then a session bus, then
 * optionally openbox and a StatusNotifier watcher. Each waits until it is ready, or throws if it
 * dies or times out. Later programs and every Run call get Env(), which points at this display,
 * this bus and the private home. Screenshots, OCR and window searches are built on Run and
 * RunToEnd, and the destructor stops the programs in reverse order.
 */
#include "support/desktop.h"

#include "support/procs.h"
#include "support/spawn.h"

#include <filesystem>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace fs = std::filesystem;

TDesktopSession::TDesktopSession(TOptions Options) {
    // Path() ends with '/', so these become hidden folders inside the private home; the runtime
    // folder is made owner-only, as the XDG runtime folder must be.
    for (const char* D : {"config", "data", "cache", "runtime"})
        fs::create_directories(FHome.Path() + "." + D);
    chmod((FHome.Path() + ".runtime").c_str(), 0700);

    // Xvfb picks a free display number itself and writes it to its output.
    FXvfb = std::make_unique<TProgram>(
        "/usr/bin/Xvfb", std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1280x800x24",
                                                  "-nolisten", "tcp", "-noreset"});
    // With -displayfd 1 Xvfb prints the display number it chose on stdout, ended by a newline; the
    // wait also stops if Xvfb exits, and an empty Number then means failure.
    std::string Number;
    WaitUntil(
        [&] {
            std::smatch M;
            const std::string Out = FXvfb->Stdout();
            static const std::regex Line(R"(^(\d+)\n)");
            if (std::regex_search(Out, M, Line)) Number = M[1];
            return !Number.empty() || !FXvfb->Running();
        },
        15000);
    if (Number.empty()) throw std::runtime_error("Xvfb did not start: " + FXvfb->Stderr());
    FDisplay = ":" + Number;

    // The bus listens on a socket in the runtime folder; the socket file appearing is the sign it
    // is ready.
    FBus = "unix:path=" + FHome.Path() + ".runtime/bus";
    FBusDaemon = std::make_unique<TProgram>(
        "/usr/bin/dbus-daemon",
        std::vector<std::string>{"--session", "--nofork", "--nopidfile", "--address=" + FBus});
    if (!WaitUntil([&] { return fs::exists(FHome.Path() + ".runtime/bus") || !FBusDaemon->Running(); },
                   10000) ||
        !FBusDaemon->Running())
        throw std::runtime_error("dbus-daemon did not start: " + FBusDaemon->Stderr());

    if (Options.WindowManager) {
        // Given Env() so openbox manages the Xvfb display; wmctrl -m succeeds only once a window
        // manager is running.
        FWm = std::make_unique<TProgram>("/usr/bin/openbox", std::vector<std::string>{"--sm-disable"}, Env());
        // openbox owns the WM selection once it manages the screen.
        if (!WaitUntil([&] { return Run("wmctrl", {"-m"}) == 0 || !FWm->Running(); }, 10000) ||
            !FWm->Running())
            throw std::runtime_error("openbox did not start: " + FWm->Stderr());
    }
    if (Options.TrayWatcher) {
        FWatcher =
            std::make_unique<TProgram>("/usr/bin/status-notifier-watcher", std::vector<std::string>{}, Env());
        // Asks the bus whether the watcher's name has an owner; the daemon stopping also ends the
        // wait, and is then reported as failure.
        auto Owned = [&] {
            std::string Out;
            Run("gdbus",
                {"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                 "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                 "org.kde.StatusNotifierWatcher"},
                &Out);
            return Out.find("true") != std::string::npos || !FWatcher->Running();
        };
        if (!WaitUntil(Owned, 10000) || !FWatcher->Running())
            throw std::runtime_error("status-notifier-watcher did not start: " + FWatcher->Stderr());
    }
}

TDesktopSession::~TDesktopSession() {
    // In reverse order, each by its own handle.
    FWatcher.reset();
    FWm.reset();
    FBusDaemon.reset();
    FXvfb.reset();
}

std::vector<std::string> TDesktopSession::Env() const {
    const std::string H = FHome.Path();
    return {"DISPLAY=" + FDisplay,
            "DBUS_SESSION_BUS_ADDRESS=" + FBus,
            "HOME=" + H.substr(0, H.size() - 1),
            "XDG_CONFIG_HOME=" + H + ".config",
            "XDG_DATA_HOME=" + H + ".data",
            "XDG_CACHE_HOME=" + H + ".cache",
            "XDG_RUNTIME_DIR=" + H + ".runtime",
            "NO_AT_BRIDGE=1",
            "GTK_A11Y=none",
            "GDK_BACKEND=x11",
            "WAYLAND_DISPLAY="};
}

int TDesktopSession::Run(const std::string& Tool, const std::vector<std::string>& Args, std::string* Output,
                         int TimeoutMs) const {
    return RunToEnd(FindInPath(Tool), Args, Output, TimeoutMs, Env());
}

bool TDesktopSession::Screenshot(const std::string& Path) const {
    // Success needs both a zero exit and the file to exist.
    return Run("import", {"-window", "root", Path}) == 0 && fs::exists(Path);
}

int TDesktopSession::ColourCount(const std::string& PngPath) {
    std::string Out;
    // %k is identify's count of unique colours; 0 when identify fails.
    if (RunToEnd(FindInPath("identify"), {"-format", "%k", PngPath}, &Out) != 0) return 0;
    return std::atoi(Out.c_str());
}

std::string TDesktopSession::ReadText(const std::string& PngPath) {
    // Light text on the dark background reads best negated, enlarged and grey.
    const std::string Prepared = PngPath + ".ocr.png";
    // The prepared image is written next to the original with an ".ocr.png" suffix; an empty
    // string when convert fails. Tesseract's exit code is ignored and it gets up to 60 s.
    if (RunToEnd(FindInPath("convert"),
                 {PngPath, "-negate", "-colorspace", "Gray", "-resize", "200%", Prepared}) != 0)
        return std::string();
    std::string Out;
    RunToEnd(FindInPath("tesseract"), {Prepared, "stdout"}, &Out, 60000);
    return Out;
}

std::vector<std::string> TDesktopSession::FindWindows(const std::string& Title, bool OnlyVisible) const {
    std::vector<std::string> Args{"search"};
    if (OnlyVisible) Args.push_back("--onlyvisible");
    // xdotool takes a regular expression.
    Args.insert(Args.end(), {"--name", std::regex_replace(Title, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)")});
    std::string Out;
    std::vector<std::string> Ids;
    if (Run("xdotool", Args, &Out) != 0) return Ids;
    std::istringstream In(Out);
    // Only lines starting with a digit are kept as window ids; any other output is skipped.
    for (std::string L; std::getline(In, L);)
        if (!L.empty() && std::isdigit(static_cast<unsigned char>(L[0]))) Ids.push_back(L);
    return Ids;
}
