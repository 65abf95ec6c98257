#pragma once
// The POSIX directory handle, visible to the other POSIX sources that need its
// descriptor (the rooted directory walks up from it).
#include <mutex>

#include "platform/dirhandle.h"
#include "platform/linux/fd.h"

namespace platform::posix {

class PosixDirHandle final : public DirHandle {
 public:
  PosixDirHandle(int fd, std::string name, FileId id) : fd_(fd), name_(std::move(name)), id_(id) {}
  ~PosixDirHandle() override;
  PosixDirHandle(const PosixDirHandle&) = delete;
  PosixDirHandle& operator=(const PosixDirHandle&) = delete;

  int fd() const { return fd_; }
  const std::string& Name() const override { return name_; }
  FileId Id() const override { return id_; }
  std::optional<std::string> CurrentPath() const override;
  std::optional<FileId> IdOf(std::string_view name) const override;
  bool Exists(std::string_view name) const override;
  base::Result<std::string> ReadFileUpTo(std::string_view name, size_t limit) const override;
  base::Result<void> WriteFileAtomic(std::string_view name, std::string_view data,
                                     std::string_view tempPrefix) const override;
  base::Result<void> AppendFileOnce(std::string_view name, std::string_view data, uint32_t mode) const override;

 private:
  std::string Shown(std::string_view name) const;

  const int fd_;
  const std::string name_;
  const FileId id_;

  // The file appended to last, kept open: a record then costs one look at
  // the name instead of an open and a close. A name that leads to another
  // file (the log rotated, removed or replaced) is opened again.
  mutable std::mutex appendMu_;
  mutable std::string appendName_;
  mutable Fd appendFd_;
  mutable FileId appendId_;
};

// Replaces the file `name` in the directory dirFd as a whole: a new file (mode
// 0600, prefix + random suffix) written, flushed and renamed over it, removed on
// every failure. Messages name the files under dirShown.
base::Result<void> WriteFileAtomicIn(int dirFd, std::string_view dirShown, std::string_view name,
                                     std::string_view data, std::string_view tempPrefix);

// Where an open descriptor is now, from /proc; nothing for a removed file or
// when /proc cannot tell.
std::optional<std::string> PathOfFd(int fd);

}  // namespace platform::posix
