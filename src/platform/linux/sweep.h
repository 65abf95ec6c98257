#pragma once
// Ending a set of processes that may be growing as fast as it can fork,
// without a cgroup to hold it: its members are stopped (SIGSTOP) wave after
// wave, each stopped member's children looked up as soon as it is held, until
// a look over the whole process table finds no member that is not held; then
// all of them are killed at once. A held process runs no instruction, so it
// can start nothing more; killing members one by one instead lets the newest,
// forked between the look and the kill, run on.
#include <sys/types.h>

#include <chrono>
#include <functional>

#include "platform/linux/proctable.h"

namespace platform::posix {

struct SweepRules {
  // Whether a process of the table belongs to the set by itself.
  std::function<bool(const ProcStat&)> member;
  // Whether every descendant of a member belongs to it too.
  bool descendants = true;
  // A process group stopped, and at the end killed, in one call on each wave
  // (forks in flight go with it); 0 for none.
  pid_t group = 0;
  // Whether members may become our children (reparented to the subreaper):
  // then those are looked at on every wave, and every look is made under the
  // leaders' lock, as the member test asks who our leaders are.
  bool ourChildren = false;
};

// Stops, then kills, every member; returns once they have ended or the
// deadline has passed, with how many were killed. Processes that cannot be
// signalled are left out.
int StopAndEnd(const SweepRules& rules, std::chrono::steady_clock::time_point deadline);

}  // namespace platform::posix
