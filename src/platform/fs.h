#pragma once
// File system operations that state files need. Errors read like
// "open /path: permission denied": the operation, the path, the system's words.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

base::Result<std::string> ReadFile(const std::string& path);

// Kind of the error when the file to open does not exist.
inline constexpr std::string_view kFileNotExist = "fs.not_exist";
// Reads at most `limit` bytes of the file (a longer file yields its first
// `limit` bytes, so callers can ask for one byte more than they accept).
// Opening a missing file fails with kind kFileNotExist.
base::Result<std::string> ReadFileUpTo(const std::string& path, std::size_t limit);
// Reads the last `limit` bytes of the file (all of a shorter one). Opening a
// missing file fails with kind kFileNotExist; a read that fails midway keeps
// what was read.
base::Result<std::string> ReadFileTail(const std::string& path, std::size_t limit);

struct FileStat {
  bool isDir = false;
  bool isRegular = false;
  uint32_t mode = 0;  // permission bits
  int64_t size = 0;
};
// Follows symbolic links.
base::Result<FileStat> Stat(const std::string& path);
bool Exists(const std::string& path);

// Creates the directory and its missing parents with the given mode.
base::Result<void> MkdirAll(const std::string& path, uint32_t mode);
base::Result<void> Chmod(const std::string& path, uint32_t mode);
base::Result<void> Remove(const std::string& path);

// Replaces path with data as a whole: a new file named prefix + random suffix in
// the same directory, mode 0600, data written and flushed to disk, closed, then
// renamed over path. A reader sees the old or the new content, never a mix; the
// new file is removed on every failure.
base::Result<void> WriteFileAtomic(const std::string& path, std::string_view data, std::string_view tempPrefix);

// Removes what a killed writer of WriteFileAtomic left in dir: regular files of
// this user named prefix + 12 lowercase hex digits whose last change is older
// than olderThan. A save holds its file for milliseconds, so a file that old
// is abandoned even while another process saves into the same folder. Returns
// how many were removed; a folder that cannot be read counts as none.
int RemoveStaleTempFiles(const std::string& dir, std::string_view tempPrefix, std::chrono::seconds olderThan);
// The age the program's own state files use for it at start.
inline constexpr std::chrono::minutes kAbandonedTempAge{10};

// Creates path with data and mode only if it does not exist yet (the whole file
// appears at once). Returns false when another writer got there first.
base::Result<bool> CreateFileExclusive(const std::string& path, std::string_view data, uint32_t mode);

// Appends data with a single write on a descriptor opened for appending
// (created with mode when missing), then closes it: concurrent appenders never
// interleave within one call's data.
base::Result<void> AppendFileOnce(const std::string& path, std::string_view data, uint32_t mode);

// A new folder "prefix" + random suffix in the system's temporary directory
// that only the current user can open (0700, nothing inherited).
base::Result<std::string> MakePrivateTempDir(std::string_view prefix);
// Removes path and everything below it; a missing path is no error. Links are
// removed, never followed.
base::Result<void> RemoveAll(const std::string& path);

}  // namespace platform
