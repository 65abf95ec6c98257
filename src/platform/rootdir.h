#pragma once
// A directory opened once, through which files are read, written, listed, moved
// and removed by paths relative to it. No operation can reach outside it: not
// through "..", not through a symbolic link (absolute or relative) that leads
// out, not through a link swapped in while the operation runs. On Linux the
// kernel enforces this (openat2 with RESOLVE_BENEATH, then *at() calls on the
// parent's descriptor); no path string is compared.
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace platform {

enum class FileType { kRegular, kDirectory, kSymlink, kFifo, kSocket, kCharDevice, kBlockDevice, kOther };

struct FileInfo {
  std::string name;  // the last element
  FileType type = FileType::kOther;
  uint32_t mode = 0;  // permission bits
  int64_t size = 0;
  base::SysTime modified;
  base::SysTime accessed;
  base::SysTime changed;  // status change (Windows: creation)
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
  // Flushes to disk.
  virtual base::Result<void> Sync() = 0;
  virtual base::Result<void> Close() = 0;
};

// Kind of the error of an operation that could not even open its path (as
// opposed to one that failed while reading or writing).
inline constexpr std::string_view kOpenFailed = "rootdir.open_failed";

// Kind of the error of an operation on a path that does not exist.
inline constexpr std::string_view kNotExist = "rootdir.not_exist";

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
  static base::Result<std::unique_ptr<RootDir>> Open(const std::string& path);
  virtual ~RootDir() = default;

  // The path the root was opened with.
  virtual const std::string& Name() const = 0;

  virtual base::Result<std::unique_ptr<File>> OpenRead(std::string_view rel) = 0;
  // Creates or truncates; perm applies to a new file.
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
  // Renames within the root; replaces a file at `to` unless noReplace.
  virtual base::Result<void> Rename(std::string_view from, std::string_view to, bool noReplace) = 0;
  // Removes a file or an empty directory.
  virtual base::Result<void> Remove(std::string_view rel) = 0;

  // Visits rel and everything below it, depth first, entries in name order.
  // Links are reported, never followed; visit gets the path relative to the
  // root and the entry. An unreadable directory is reported through onError
  // and skipped.
  virtual base::Result<void> Walk(std::string_view rel,
                                  const std::function<WalkStep(const std::string& path, const FileInfo& info)>& visit,
                                  const std::function<void(const std::string& path, const base::Error& err)>& onError) = 0;
};

}  // namespace platform
