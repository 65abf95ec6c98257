#pragma once
// The program's own children. The leader of each command is waited for by the
// command's owner; every other process that becomes our child was left behind
// by a tree (the program is their subreaper) and is the program's to reap, as
// soon as it exits. A child in the program's own session is neither: it was
// started some other way, and whoever started it waits for it.
#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/linux/proctable.h"

namespace platform::posix {

// The leaders of our commands that have not been reaped yet, each with the
// marker value its tree carries. The lock is held across each spawn and its
// entry, and by every search for left-behind processes, so a search never
// takes a leader that is just being born for a process its tree left behind.
struct Leaders {
  std::mutex mu;
  std::multimap<pid_t, std::string> live;  // a multimap: a reaped id may come back before its entry goes
};
Leaders& TheLeaders();

// A process one of our trees left behind: reparented to us and not one of our
// leaders. Every tree has a session of its own and no process can join a
// session it did not start, so a child in the program's own session never
// qualifies. Callers hold TheLeaders().mu.
bool LeftBehind(const ProcStat& p, pid_t self, pid_t ownSession);

// Reaps a left-behind process that has exited; false when it is not reapable
// yet (a zombie leader thread whose other threads still run). Its id cannot be
// reused while it is a zombie, and it is nobody's leader, so no owner is
// robbed of a status. Callers hold TheLeaders().mu.
bool ReapLeftBehind(pid_t pid);

// Reaps every left-behind process that has exited; returns how many. Callers
// hold TheLeaders().mu.
int ReapLeftBehindLocked();

// Starts, once, the reaper: a thread woken by SIGCHLD that reaps whatever left-
// behind process has exited, so that orphans cannot pile up as zombies while
// no command starts or ends.
void StartReaper();

}  // namespace platform::posix
