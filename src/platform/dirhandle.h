#pragma once
// A directory held open for as long as the program needs it. It keeps its
// identity when it, or any folder above it, is renamed: its current place can
// always be asked, and files inside it are read and written by name through the
// handle, so they are found wherever the directory has gone.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

// What a file or directory is, independent of any name for it.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  friend auto operator<=>(const FileId&, const FileId&) = default;
};

class DirHandle {
 public:
  // Opens the directory (following links in the path).
  static base::Result<std::shared_ptr<DirHandle>> Open(const std::string& path);
  virtual ~DirHandle() = default;

  // The path it was opened with; used in messages.
  virtual const std::string& Name() const = 0;
  virtual FileId Id() const = 0;
  // Where the directory is now, as the kernel tells; nothing when it has been
  // removed or the answer cannot be had.
  virtual std::optional<std::string> CurrentPath() const = 0;
  // The entry's identity, a final link not followed; nothing when absent.
  virtual std::optional<FileId> IdOf(std::string_view name) const = 0;
  virtual bool Exists(std::string_view name) const = 0;

  // As the functions of the same names in fs.h, for a file in this directory.
  virtual base::Result<std::string> ReadFileUpTo(std::string_view name, size_t limit) const = 0;
  virtual base::Result<void> WriteFileAtomic(std::string_view name, std::string_view data,
                                             std::string_view tempPrefix) const = 0;
  virtual base::Result<void> AppendFileOnce(std::string_view name, std::string_view data, uint32_t mode) const = 0;
};

}  // namespace platform
