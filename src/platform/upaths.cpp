// Path helpers shared by every system: the parts of upaths.h that are the same everywhere.
#include "platform/upaths.h"

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<uint64_t> GLogSizeLimit{0};

constexpr uint64_t CDefaultLogSizeLimit = 10 * 1000 * 1000;
} // namespace

uint64_t LogSizeLimit() {
    if (uint64_t Set = GLogSizeLimit.load()) return Set;
    const char* Env = std::getenv("RIDIZIDAZE_LOG_LIMIT");
    if (Env && *Env) {
        char* End = nullptr;
        const unsigned long long V = std::strtoull(Env, &End, 10);
        if (End && *End == '\0' && V >= 1024) return V;
    }
    return CDefaultLogSizeLimit;
}

void SetLogSizeLimit(uint64_t Bytes) {
    GLogSizeLimit.store(Bytes);
}

std::string RotatedLogName(const std::string& Path) {
    // The name's extension: after the last dot of its last part ('\' also
    // separates folders on Windows), not a leading one.
    const size_t Slash = Path.find_last_of("/\\");
    const size_t Dot = Path.rfind('.');
    if (Dot == std::string::npos || (Slash != std::string::npos && Dot < Slash) || Dot == Slash + 1)
        return Path + ".1";
    return Path.substr(0, Dot) + ".1" + Path.substr(Dot);
}

std::string KeepDamagedCopy(const std::string& Path, const std::string& Text, const std::string& Why) {
    const std::string Aside = AsideName(Path);
    if (Aside.empty() || ReplaceFileText(Aside, Text, 0600) != 0)
        return Why + ": " + Path + " (nao foi possivel guardar uma copia)";
    return Why + ": " + Path + " copiado para " + Aside;
}

std::string SetAsideNotice(const std::string& Path, const std::string& Why) {
    const std::string Aside = SetAsideFile(Path);
    if (Aside.empty()) return Why + ": " + Path + " (nao foi possivel guarda-lo a parte)";
    return Why + ": " + Path + " guardado como " + Aside;
}
