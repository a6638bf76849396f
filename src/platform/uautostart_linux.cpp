/*
 * Keeps the session autostart entry as a desktop-entry file in the XDG config folder, and every
 * path comes from ConfigHome, so all four functions reach the same file. AutostartExecLine builds
 * the Exec value, quoting through QuoteArg. WriteAutostartEntry writes the whole entry to a ".tmp"
 * sibling and renames it over the entry, so a reader sees either the old file or the new one.
 * ReadAutostartExec returns the first Exec= value of the [Desktop Entry] group as written, still
 * escaped, and RemoveAutostartEntry unlinks the file.
 */
#include "platform/uautostart.h"

#include "platform/upaths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {
// XDG_CONFIG_HOME is used only when it is an absolute path; otherwise HOME/.config, or
// /tmp/.config when HOME is unset or empty.
std::string ConfigHome() {
    if (const char* X = std::getenv("XDG_CONFIG_HOME"); X && *X == '/') return WithSlash(X);
    const char* H = std::getenv("HOME");
    return WithSlash(std::string(H && *H ? H : "/tmp") + "/.config");
}

std::string AutostartFolder() {
    return ConfigHome() + "autostart/";
}

std::string QuoteArg(const std::string& A) {
    // Inside quotes the format reserves ", `, $ and \ (escaped with \); then
    // the value as a whole is a string in which \ is written \\, and % starts
    // a field code unless doubled.
    std::string Q = "\"";
    for (char C : A) {
        if (C == '"' || C == '`' || C == '$' || C == '\\') Q += '\\';
        Q += C;
    }
    Q += '"';
    // Second pass over the quoted text, for example a"b%c becomes "a\"b%c" and then "a\\"b%%c".
    std::string Out;
    for (char C : Q) {
        if (C == '\\')
            Out += "\\\\";
        else if (C == '%')
            Out += "%%";
        else
            Out += C;
    }
    return Out;
}
} // namespace

std::string AutostartEntryPath() {
    return AutostartFolder() + "ridizidaze.desktop";
}

bool AutostartExecLine(const std::vector<std::string>& Args, std::string& Exec) {
    Exec.clear();
    for (const std::string& A : Args) {
        // A control byte in any argument rejects the whole line, leaving Exec partly built.
        for (unsigned char C : A)
            if (C < 0x20 || C == 0x7f) return false;
        if (!Exec.empty()) Exec += ' ';
        // Plain options need no quotes; the program's path always gets them.
        const bool Plain = !A.empty() && A[0] == '-' &&
                           A.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
        // Chosen by position, not by content: {"/usr/bin/app", "--tray"} gives "/usr/bin/app"
        // --tray, and an option such as "-X" with a capital letter is still quoted.
        Exec += (Plain && &A != &Args.front()) ? A : QuoteArg(A);
    }
    return true;
}

bool WriteAutostartEntry(const std::string& Exec, std::string& Err) {
    const std::string Dir = AutostartFolder();
    // The folder may not exist yet on a fresh account.
    if (!ForceDirectories(Dir)) {
        Err = "nao foi possivel criar " + Dir;
        return false;
    }
    const std::string Text = "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=Ruvia Davov\n"
                             "Comment=Transmissao da radio\n"
                             "Exec=" +
                             Exec +
                             "\n"
                             "Terminal=false\n"
                             "X-GNOME-Autostart-enabled=true\n";
    const std::string Path = AutostartEntryPath();
    // The temporary file sits in the same folder, so the rename stays on one file system.
    const std::string Tmp = Path + ".tmp";
    {
        std::ofstream F(Tmp, std::ios::binary | std::ios::trunc);
        F << Text;
        // Flushing before the state check makes a failed write show up here and not only when the
        // stream closes.
        F.flush();
        if (!F) {
            Err = "nao foi possivel gravar " + Tmp;
            std::remove(Tmp.c_str());
            return false;
        }
    }
    // The block above has closed the stream, so the file is complete before it replaces the entry.
    if (std::rename(Tmp.c_str(), Path.c_str()) != 0) {
        Err = std::string(std::strerror(errno)) + ": " + Path;
        std::remove(Tmp.c_str());
        return false;
    }
    return true;
}

bool ReadAutostartExec(std::string& Exec) {
    std::ifstream F(AutostartEntryPath(), std::ios::binary);
    // A missing or unreadable file means no entry; once the file opens, the result is true even if
    // no Exec line is found, with Exec left empty.
    if (!F) return false;
    Exec.clear();
    std::string Line;
    bool InEntry = false;
    while (std::getline(F, Line)) {
        // Files saved with CRLF line ends still match the header and the key.
        if (!Line.empty() && Line.back() == '\r') Line.pop_back();
        if (!Line.empty() && Line[0] == '[') {
            // Each group header switches InEntry, so an Exec= line in another group is ignored.
            InEntry = Line == "[Desktop Entry]";
        } else if (InEntry && Line.rfind("Exec=", 0) == 0) {
            Exec = Line.substr(5);
            break;
        }
    }
    return true;
}

bool RemoveAutostartEntry(std::string& Err) {
    Err.clear();
    if (unlink(AutostartEntryPath().c_str()) == 0) return true;
    // ENOENT means there was no entry, reported as false with Err empty.
    if (errno != ENOENT) Err = std::strerror(errno);
    return false;
}
