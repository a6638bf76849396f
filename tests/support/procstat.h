// What a running process costs, read from /proc: CPU time (with its
// children's), resident memory, open file descriptors.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Every live process below Root (children, their children, ...).
std::vector<pid_t> Descendants(pid_t Root);
// CPU seconds (user + system) of Pid and of its children that have ended and
// were reaped; 0 when it cannot be read.
double CpuSeconds(pid_t Pid);
// CPU seconds of Pid's own threads only.
double OwnCpuSeconds(pid_t Pid);
// Its command line, the arguments joined by blanks ("" when unknown).
std::string CommandLine(pid_t Pid);
// CpuSeconds of Root and of every live descendant: what Root and its helpers
// have used so far.
double TreeCpuSeconds(pid_t Root);
// Resident set size and its peak, in KiB (-1 when unknown).
long RssKiB(pid_t Pid);
long PeakRssKiB(pid_t Pid);
// Open file descriptors (-1 when unknown).
int OpenFds(pid_t Pid);
