#include "support/procstat.h"

#include "support/procs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

long StatusKiB(pid_t Pid, const char* Key) {
    std::ifstream In("/proc/" + std::to_string(Pid) + "/status");
    std::string Line;
    const size_t N = std::strlen(Key);
    while (std::getline(In, Line))
        if (Line.compare(0, N, Key) == 0) return std::atol(Line.c_str() + N);
    return -1;
}

} // namespace

std::vector<pid_t> Descendants(pid_t Root) {
    std::vector<pid_t> Out{Root};
    const std::vector<pid_t> All = AllPids();
    // Parents come and go: widen the set until nothing new joins.
    for (bool Grew = true; Grew;) {
        Grew = false;
        for (pid_t P : All) {
            if (std::find(Out.begin(), Out.end(), P) != Out.end()) continue;
            const pid_t Parent = ProcessParent(P);
            if (Parent != 0 && std::find(Out.begin(), Out.end(), Parent) != Out.end() && ProcessAlive(P)) {
                Out.push_back(P);
                Grew = true;
            }
        }
    }
    Out.erase(Out.begin());
    return Out;
}

namespace {
// User and system time of Pid's stat fields First to Last (14 to 17 are
// utime, stime, cutime, cstime), in seconds.
double StatSeconds(pid_t Pid, int First, int Last) {
    std::ifstream In("/proc/" + std::to_string(Pid) + "/stat");
    std::string Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    // The command name may hold blanks: the fields start after its ')'.
    const size_t Close = Text.rfind(')');
    if (Close == std::string::npos) return 0;
    std::istringstream Fields(Text.substr(Close + 2));
    std::string F;
    double Ticks = 0;
    // Fields 3.. of stat: utime, stime, cutime and cstime are 14 to 17.
    for (int I = 3; I <= Last && Fields >> F; ++I)
        if (I >= First) Ticks += std::atof(F.c_str());
    return Ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}
} // namespace

double CpuSeconds(pid_t Pid) {
    return StatSeconds(Pid, 14, 17);
}

double OwnCpuSeconds(pid_t Pid) {
    return StatSeconds(Pid, 14, 15);
}

std::string CommandLine(pid_t Pid) {
    std::ifstream In("/proc/" + std::to_string(Pid) + "/cmdline");
    std::string Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    std::replace(Text.begin(), Text.end(), '\0', ' ');
    return Text;
}

double TreeCpuSeconds(pid_t Root) {
    double Sum = CpuSeconds(Root);
    for (pid_t P : Descendants(Root))
        Sum += CpuSeconds(P);
    return Sum;
}

long RssKiB(pid_t Pid) {
    return StatusKiB(Pid, "VmRSS:");
}

long PeakRssKiB(pid_t Pid) {
    return StatusKiB(Pid, "VmHWM:");
}

int OpenFds(pid_t Pid) {
    DIR* D = opendir(("/proc/" + std::to_string(Pid) + "/fd").c_str());
    if (!D) return -1;
    int N = 0;
    while (dirent* E = readdir(D))
        if (E->d_name[0] != '.') ++N;
    closedir(D);
    return N;
}
