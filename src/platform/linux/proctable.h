#pragma once
// The process table as /proc shows it: a process's state, parent, group,
// session, start time and user; the whole table or one process's children;
// the tree marker a process carries; and signals that reach only the very
// process that was seen.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::posix {

struct ProcStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  char state = '?';
  unsigned long long start = 0;  // start time in clock ticks since boot
};

// One line of /proc/<pid>/stat; nothing once the process is gone.
std::optional<ProcStat> ReadStat(pid_t pid);
// Every process of the system that can be read.
std::vector<ProcStat> ScanProcesses();
// The ids in every thread's children list of the process; listed is false
// when the kernel keeps no such lists or the process is gone. The lists are
// exact only while the process cannot fork: stopped, or the caller itself.
std::vector<pid_t> ChildrenOf(pid_t pid, bool& listed);
// Our own children (a reparented process may land on any thread of ours); the
// whole process table where the kernel keeps no lists.
std::vector<ProcStat> OurChildren();

bool IsMarker(std::string_view entry);
// The marker value in the process's environment as it was at its last exec;
// nothing when there is none or it cannot be read (gone, a zombie, another user).
std::optional<std::string> ReadMarker(pid_t pid);
// The effective user the process acts as.
std::optional<uid_t> ReadUser(pid_t pid);

// Stopped ('T'), or traced and held ('t'): it runs no instruction, so it forks
// nothing, until it is continued.
inline bool Held(char state) { return state == 'T' || state == 't'; }
inline bool Exited(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// Sends sig to the process only if it is still the one that was seen: the pidfd
// pins the identity, the unchanged start time proves it. Returns the pidfd
// (the caller closes it) or -1; refused is set when the process is there but
// not ours to signal. Where pidfds do not exist the signal goes by id.
int SignalVerified(const ProcStat& seen, int sig, bool* refused = nullptr);
bool SignalPidfd(int pidfd, int sig);

// Waits until each process behind the pidfds has ended, at most until the
// deadline; closes the descriptors.
void AwaitExit(std::vector<int>& pidfds, std::chrono::steady_clock::time_point deadline);

}  // namespace platform::posix
