#pragma once
// Starting a child inside a given cgroup from its first instruction on.
// posix_spawn of this C library cannot place a child, and a child moved there
// after it runs could fork outside first; clone3 with CLONE_INTO_CGROUP puts it
// there as it is made.
#include <sys/types.h>

namespace platform::posix {

struct SpawnInto {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // nullptr: stay in the current directory
  int stdinFd;      // -1: /dev/null
  int stdoutFd;
  int stderrFd;
  int cgroupFd;
};

struct SpawnOutcome {
  pid_t pid = -1;  // the child, leading a new session and process group
  int err = 0;     // errno of the failed step
  enum Step { kNone, kClone, kChdir, kSetup, kExec } step = kNone;
};

// Like posix_spawn with POSIX_SPAWN_SETSID, a cleared signal mask and every
// signal at its default: returns once the child runs the program, or with the
// step that failed (the failed child has been waited for).
SpawnOutcome SpawnIntoCgroup(const SpawnInto& s);

}  // namespace platform::posix
