#pragma once
// A cgroup v2 of its own for each command's tree, where the program may make
// one. The tree's first process is born in it, so everything the tree starts
// is in it too and cannot leave (short of write access to another cgroup);
// cgroup.kill then ends all of it at once, forks in flight included, however
// fast it forks. The cgroups sit beside the program in its own cgroup, named
// "veldrin-<tree marker>", so the run that made one can be told from its name.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::posix {

// Set to any value, the program ends trees by stop sweeps instead of cgroups.
// Only tests set it: the sweeps otherwise run only on machines without a
// cgroup2 the program may write to, and their tests must run on every machine.
inline constexpr const char* kNoCgroupVariable = "VELDRIN_NO_CGROUP";

using Deadline = std::chrono::steady_clock::time_point;

// The program's own cgroup as a folder of the cgroup2 mount, where this run
// makes its trees' cgroups; nothing without a cgroup2 mount that shows it.
std::optional<std::string> TreeCgroupPlace();

class TreeCgroup {
 public:
  // Makes the tree's cgroup. Nothing when cgroups are switched off or cannot
  // be made here, which is then not tried again in this run.
  static std::unique_ptr<TreeCgroup> Make(const std::string& marker);
  // A spawn into a cgroup failed in a way that says they do not work here:
  // later trees go without.
  static void GiveUp();

  ~TreeCgroup();
  TreeCgroup(const TreeCgroup&) = delete;
  TreeCgroup& operator=(const TreeCgroup&) = delete;

  // The cgroup's folder, open, as CLONE_INTO_CGROUP takes it.
  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }
  // Kills every process in it and waits until none is left, at most until the
  // deadline; true once it is empty.
  bool Kill(Deadline deadline);
  // Kills whatever is left in it and removes it. Done by the destructor too.
  void Remove();

 private:
  TreeCgroup(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

// Kills, empties and removes the cgroups a dead run left at `place` (those
// named after its run id and owned by its user). Returns how many processes
// they still held.
int EndLeftoverCgroups(const std::string& place, std::string_view run, uid_t user, Deadline deadline);

}  // namespace platform::posix
