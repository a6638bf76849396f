// Audio helper containment on Windows: the audio job is a job object that
// kills every member when its last handle closes, which happens when the
// program ends, also when it crashes or is killed. The sweeps read the
// system's process snapshot (tool help) and each process's image path.
#include "platform/uprocutil.h"

#include "platform/uaudiojob.h"
#include "platform/upaths.h"
#include "platform/uprocess.h"
#include "platform/uwide_win.h"

#include <windows.h>

#include <tlhelp32.h>

#include <mutex>
#include <vector>

namespace {

constexpr DWORD CKillWaitMs = 800;
constexpr UINT CKilledExitCode = 128 + 9;

std::mutex GJobLock;
HANDLE GAudioJob = nullptr;

HANDLE NewKillOnCloseJob() {
    HANDLE Job = CreateJobObjectW(nullptr, nullptr);
    if (!Job) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION Info{};
    Info.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!SetInformationJobObject(Job, JobObjectExtendedLimitInformation, &Info, sizeof Info)) {
        CloseHandle(Job);
        return nullptr;
    }
    return Job;
}

struct TProcessEntry {
    DWORD Pid;
    DWORD Parent;
    std::string Name; // the executable's file name
};

std::vector<TProcessEntry> Snapshot() {
    std::vector<TProcessEntry> R;
    HANDLE S = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (S == INVALID_HANDLE_VALUE) return R;
    PROCESSENTRY32W E{};
    E.dwSize = sizeof E;
    for (BOOL Ok = Process32FirstW(S, &E); Ok; Ok = Process32NextW(S, &E))
        R.push_back({E.th32ProcessID, E.th32ParentProcessID, Narrow(E.szExeFile)});
    CloseHandle(S);
    return R;
}

std::string ImagePath(HANDLE Process) {
    std::wstring Buf(32768, L'\0');
    DWORD N = static_cast<DWORD>(Buf.size());
    if (!QueryFullProcessImageNameW(Process, 0, Buf.data(), &N)) return {};
    Buf.resize(N);
    return Narrow(Buf);
}

// Hard kill through a handle opened on the id, so the process it names
// cannot change in between; Ours decides on that handle.
template <class TOurs> void KillIfOurs(DWORD Pid, TOurs Ours) {
    if (Pid == 0 || Pid == GetCurrentProcessId()) return;
    if (KillOwnedChild(static_cast<pid_t>(Pid), static_cast<int>(CKillWaitMs))) return;
    HANDLE H = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, Pid);
    if (!H) return;
    if (Ours(H)) {
        TerminateProcess(H, CKilledExitCode);
        WaitForSingleObject(H, CKillWaitMs);
    }
    CloseHandle(H);
}

// An image path's folder (with its '\') and file name.
std::string ImageFolder(const std::string& Image) {
    return Image.substr(0, Image.find_last_of("\\/") + 1);
}

std::string ImageName(const std::string& Image) {
    return Image.substr(Image.find_last_of("\\/") + 1);
}

bool IsHelperImage(HANDLE H) {
    return IsAudioHelperName(ImageName(ImagePath(H)));
}

} // namespace

void EnsureAudioJob() {
    std::lock_guard<std::mutex> L(GJobLock);
    if (!GAudioJob) GAudioJob = NewKillOnCloseJob();
}

void AssignPidToAudioJob(pid_t Pid) {
    if (Pid <= 0) return;
    EnsureAudioJob();
    HANDLE H = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(Pid));
    if (!H) return;
    std::lock_guard<std::mutex> L(GJobLock);
    if (GAudioJob) AssignProcessToJobObject(GAudioJob, H);
    CloseHandle(H);
}

void LeaveAudioJob(pid_t) {
    // A process never leaves a job object on Windows; children that must
    // outlive the program are started outside it (StartDetached).
}

void ForceKillPid(pid_t Pid) {
    if (Pid <= 0) return;
    KillIfOurs(static_cast<DWORD>(Pid), [](HANDLE) { return true; });
}

void KillChildAudioProcesses() {
    const DWORD Self = GetCurrentProcessId();
    for (const TProcessEntry& E : Snapshot())
        if (E.Parent == Self && IsAudioHelperName(E.Name)) KillIfOurs(E.Pid, IsHelperImage);
}

void KillAllOurAudioHelpers() {
    KillChildAudioProcesses();
    const std::string OwnDir = ExeFolder();
    for (const TProcessEntry& E : Snapshot()) {
        if (!IsAudioHelperName(E.Name)) continue;
        KillIfOurs(E.Pid, [&](HANDLE H) {
            const std::string Image = ImagePath(H);
            return IsAudioHelperName(ImageName(Image)) && SamePath(ImageFolder(Image), OwnDir);
        });
    }
}

void ShutdownAudioJob() {
    HANDLE Job = nullptr;
    {
        std::lock_guard<std::mutex> L(GJobLock);
        std::swap(Job, GAudioJob);
    }
    if (Job) {
        TerminateJobObject(Job, CKilledExitCode);
        CloseHandle(Job);
    }
    KillAllOurAudioHelpers();
}

// ---------------------------------------------------------------- helper groups

struct TAudioHelperGroup::TImpl {
    std::mutex M;
    std::vector<HANDLE> Members; // a handle keeps its process's id from being reused
};

TAudioHelperGroup::TAudioHelperGroup() : F(std::make_unique<TImpl>()) {}

TAudioHelperGroup::~TAudioHelperGroup() {
    for (HANDLE H : F->Members)
        CloseHandle(H);
}

namespace {
bool HasEnded(HANDLE H) {
    return WaitForSingleObject(H, 0) == WAIT_OBJECT_0;
}

void DropEnded(std::vector<HANDLE>& Members) {
    std::erase_if(Members, [](HANDLE H) {
        if (!HasEnded(H)) return false;
        CloseHandle(H);
        return true;
    });
}
} // namespace

void TAudioHelperGroup::Add(pid_t Pid) {
    if (Pid <= 0) return;
    HANDLE H = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                           static_cast<DWORD>(Pid));
    if (!H) return;
    std::lock_guard<std::mutex> L(F->M);
    DropEnded(F->Members);
    if (HasEnded(H))
        CloseHandle(H);
    else
        F->Members.push_back(H);
}

void TAudioHelperGroup::KillAll() {
    std::vector<HANDLE> Members;
    {
        std::lock_guard<std::mutex> L(F->M);
        Members.swap(F->Members);
    }
    for (HANDLE H : Members) {
        const DWORD Pid = GetProcessId(H);
        if (!KillOwnedChild(static_cast<pid_t>(Pid), static_cast<int>(CKillWaitMs))) {
            TerminateProcess(H, CKilledExitCode);
            WaitForSingleObject(H, CKillWaitMs);
        }
        CloseHandle(H);
    }
}

size_t TAudioHelperGroup::Count() {
    std::lock_guard<std::mutex> L(F->M);
    DropEnded(F->Members);
    return F->Members.size();
}
