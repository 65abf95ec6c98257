#pragma once
// A directory opened once, through which files are read, written, listed, moved
// and removed by paths relative to it. No operation can reach outside it: not
// through "..", not through a symbolic link (absolute or relative) that leads
// out, not through a link swapped in while the operation runs. On Linux the
// kernel enforces this (openat2 with RESOLVE_BENEATH, then *at() calls on the
// parent's descriptor); no path string is compared.
//
// A root may also carry a fence: places inside it (or anywhere) that no
// operation may reach, known by identity rather than by name. What an operation
// actually opened is checked against the fence before anything is read, written,
// truncated, created or moved, so neither a link swapped in after a path check
// nor a renamed ancestor leads into a fenced place.
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "platform/dirhandle.h"

namespace platform {

enum class FileType { kRegular, kDirectory, kSymlink, kFifo, kSocket, kCharDevice, kBlockDevice, kOther };

struct FileInfo {
  std::string name;  // the last element
  FileType type = FileType::kOther;
  uint32_t mode = 0;  // permission bits
  int64_t size = 0;
  uint32_t uid = 0;  // owner and group (0 where the system has none)
  uint32_t gid = 0;
  base::SysTime modified;
  base::SysTime accessed;
  base::SysTime changed;  // status change (Windows: creation)
};

// A directory entry as a listing names it.
struct DirEntry {
  std::string name;
  FileType type = FileType::kOther;
};

// An open file. Files are opened non-blocking, so reading or writing a FIFO or
// a device never blocks the caller (a read finds nothing rather than waiting);
// regular files are unaffected by that.
class File {
 public:
  virtual ~File() = default;
  // Up to n bytes (possibly fewer, even before the end); an empty result at
  // the end of the file.
  virtual base::Result<std::string> Read(size_t n) = 0;
  virtual base::Result<void> Write(std::string_view data) = 0;
  virtual base::Result<FileInfo> Stat() = 0;
  virtual base::Result<void> Chmod(uint32_t mode) = 0;
  // Gives the file this owner and group; fails where the system does not allow it.
  virtual base::Result<void> Chown(uint32_t uid, uint32_t gid) = 0;
  // Flushes to disk.
  virtual base::Result<void> Sync() = 0;
  virtual base::Result<void> Close() = 0;
};

// Kind of the error of an operation that could not even open its path (as
// opposed to one that failed while reading or writing).
inline constexpr std::string_view kOpenFailed = "rootdir.open_failed";

// Kind of the error of an operation on a path that does not exist.
inline constexpr std::string_view kNotExist = "rootdir.not_exist";

// Kind of the error of an operation refused because it would reach a fenced place.
inline constexpr std::string_view kProtected = "rootdir.protected";

// Places no operation through a root may reach, held open so that renaming them
// or a folder above them does not move them out of the fence.
struct Fence {
  // Nothing at or below these directories; none of them, nor a directory that
  // contains one, may be moved or removed.
  std::vector<std::shared_ptr<const DirHandle>> dirs;
  // These files (directory and name), under whatever other name they are reached.
  std::vector<std::pair<std::shared_ptr<const DirHandle>, std::string>> files;
  // Folders that may be worked in but stay where they are: neither they nor a
  // directory that holds one may be moved or removed, and nothing may be moved
  // onto them (an inner workspace folder moved away, and a folder with a link
  // put in its place, would carry the workspace somewhere else).
  std::vector<std::shared_ptr<const DirHandle>> pinned;
  // Names no operation may reach (true: refused), asked of the place what was
  // opened really is, after the open: a path checked by name beforehand can be
  // renamed or swapped for a link before the open.
  std::function<bool(std::string_view path)> hiddenName;
};

// Bounds for a walk: how many entries it may hand to the visitor in all, and a
// test asked between batches of a large directory (true: stop now). Only the
// first entries in name order of each directory are kept, so memory stays
// bounded by maxEntries however large a directory is.
struct WalkLimits {
  size_t maxEntries = SIZE_MAX;
  std::function<bool()> stop;
};

// Reads until the end of the file or until `limit` bytes have arrived.
inline base::Result<std::string> ReadUpTo(File& f, size_t limit) {
  std::string data;
  while (data.size() < limit) {
    auto chunk = f.Read(limit - data.size());
    if (!chunk) return base::Fail(chunk.error());
    if (chunk->empty()) break;
    data += *chunk;
  }
  return data;
}

enum class WalkStep { kContinue, kSkipDir, kStop };

class RootDir {
 public:
  // Opens path (following links in it; the root is what the owner named).
  static base::Result<std::unique_ptr<RootDir>> Open(const std::string& path,
                                                     std::shared_ptr<const Fence> fence = nullptr);
  virtual ~RootDir() = default;

  // The path the root was opened with.
  virtual const std::string& Name() const = 0;
  // The directory the root stands for, whatever its name is now.
  virtual FileId Id() const = 0;

  virtual base::Result<std::unique_ptr<File>> OpenRead(std::string_view rel) = 0;
  // Creates or truncates; perm applies to a new file. The file is truncated only
  // after it has been checked against the fence. A final link is written through
  // to an existing file inside the root; nothing is created through a link.
  virtual base::Result<std::unique_ptr<File>> Create(std::string_view rel, uint32_t perm) = 0;
  // Creates a new file; fails if anything is there already.
  virtual base::Result<std::unique_ptr<File>> CreateExclusive(std::string_view rel, uint32_t perm) = 0;
  virtual base::Result<std::unique_ptr<File>> Append(std::string_view rel, uint32_t perm) = 0;
  virtual base::Result<void> Mkdir(std::string_view rel, uint32_t perm) = 0;
  // Makes every missing directory on the way; fine if it exists as a directory.
  virtual base::Result<void> MkdirAll(std::string_view rel, uint32_t perm) = 0;
  // Follows links (within the root).
  virtual base::Result<FileInfo> Stat(std::string_view rel) = 0;
  // Describes a final link itself.
  virtual base::Result<FileInfo> Lstat(std::string_view rel) = 0;
  // The directory's entries, sorted by name, described without following links;
  // at most `max` of them, taken in the order the file system gives them.
  virtual base::Result<std::vector<FileInfo>> ReadDir(std::string_view rel, size_t max = SIZE_MAX) = 0;
  // The same entries with their names and types alone (sorted, links not
  // followed), where the system tells the type without a look at each entry.
  virtual base::Result<std::vector<DirEntry>> ReadDirNames(std::string_view rel, size_t max = SIZE_MAX) {
    auto infos = ReadDir(rel, max);
    if (!infos) return base::Fail(infos.error());
    std::vector<DirEntry> out;
    out.reserve(infos->size());
    for (auto& i : *infos) out.push_back({std::move(i.name), i.type});
    return out;
  }
  // Renames within the root; replaces a file at `to` unless noReplace.
  virtual base::Result<void> Rename(std::string_view from, std::string_view to, bool noReplace) = 0;
  // Removes a file or an empty directory.
  virtual base::Result<void> Remove(std::string_view rel) = 0;

  // Visits rel and everything below it, depth first, entries in name order.
  // Links are reported, never followed; visit gets the path relative to the
  // root and the entry. An unreadable or fenced directory is reported through
  // onError and not entered.
  virtual base::Result<void> Walk(std::string_view rel,
                                  const std::function<WalkStep(const std::string& path, const FileInfo& info)>& visit,
                                  const std::function<void(const std::string& path, const base::Error& err)>& onError,
                                  const WalkLimits& limits = {}) = 0;
};

}  // namespace platform
