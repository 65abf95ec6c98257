#pragma once
// The mounts of this process's namespace, as /proc/self/mountinfo tells, and
// which mount an open descriptor lies on. A mount that lies inside a protected
// folder (a bind mount of one of its files or subfolders) cannot be told by
// walking up through "..": the walk leaves the mount at its root, so the
// fence asks where the mount's files come from.
#include <cstdint>
#include <optional>
#include <string>

namespace platform::posix {

struct MountInfo {
  uint64_t id = 0;
  uint32_t major = 0;  // the file system the mount shows part of
  uint32_t minor = 0;
  std::string root;   // what part of it: a path within that file system
  std::string point;  // where it is mounted, in this namespace
};

// The mount with this id; nothing when there is none (it has gone) or the
// table cannot be read. The table is read again only after the kernel reports
// a change to it.
std::optional<MountInfo> MountById(uint64_t id);

// The id of the mount the descriptor lies on; nothing when it cannot be told.
std::optional<uint64_t> MountIdOf(int fd);

}  // namespace platform::posix
