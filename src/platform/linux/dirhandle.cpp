/*
 * Works on files by name relative to one open directory descriptor, so the directory may be
 * renamed or its path replaced without the calls landing elsewhere. DirHandle::Open takes the
 * descriptor and its file id once; the name-taking methods then pass PlainName before the name
 * reaches an *at system call. Messages show the path given at opening, which may be outdated,
 * while CurrentPath asks /proc where the directory is now. Only appending keeps state between
 * calls: a cached descriptor, guarded by a mutex.
 */
#include "platform/linux/dirhandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/encoding.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/linux/fd.h"
#include "platform/linux/syserror.h"
#include "platform/random.h"

namespace platform {

namespace posix {

namespace {

// A single file name: no separator, no NUL, not "." or "..". Anything else could
// reach past the directory the handle stands for.
bool PlainName(std::string_view name) {
  // The NUL check matters because the system calls take c_str(): "a\0b" would otherwise pass here
  // and act on "a".
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> PathOfFd(int fd) {
  // Asked on every path decision: a buffer on the stack for the usual length,
  // a larger one only for a path that fills it.
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char small[1024];
  std::string buf;
  ssize_t n = ::readlink(link, small, sizeof small);
  if (n < 0) return std::nullopt;
  // readlink cuts a long target without an error, so a completely filled buffer counts as cut:
  // 1023 bytes are taken, 1024 go to the larger buffer.
  if (static_cast<size_t>(n) < sizeof small) {
    buf.assign(small, static_cast<size_t>(n));
  } else {
    buf.resize(8192);
    for (;;) {
      n = ::readlink(link, buf.data(), buf.size());
      if (n < 0) return std::nullopt;
      if (static_cast<size_t>(n) < buf.size()) {
        buf.resize(static_cast<size_t>(n));
        break;
      }
      // The buffer doubles from 8192 bytes to 1 MiB; a target that fills even that gives nothing
      // rather than a cut path.
      if (buf.size() >= (1u << 20)) return std::nullopt;
      buf.resize(buf.size() * 2);
    }
  }
  // Not a place in the tree (a pipe, an anonymous file) or no longer in it.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.empty() || buf[0] != '/') return std::nullopt;
  if (buf.size() >= kDeleted.size() && buf.compare(buf.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    struct stat st;
    // A name that really ends so is still a name: ask whether the file is linked.
    if (::fstat(fd, &st) != 0 || st.st_nlink == 0) return std::nullopt;
  }
  return buf;
}

PosixDirHandle::~PosixDirHandle() { ::close(fd_); }

std::string PosixDirHandle::Shown(std::string_view name) const { return Join(name_, name); }

std::optional<std::string> PosixDirHandle::CurrentPath() const { return PathOfFd(fd_); }

std::optional<FileId> PosixDirHandle::IdOf(std::string_view name) const {
  if (!PlainName(name)) return std::nullopt;
  struct stat st;
  // A symbolic link gives its own id here, not its target's. Exists follows links, so a dangling
  // link has an id yet does not exist.
  if (::fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

bool PosixDirHandle::Exists(std::string_view name) const {
  if (!PlainName(name)) return false;
  struct stat st;
  return ::fstatat(fd_, std::string(name).c_str(), &st, 0) == 0;
}

base::Result<std::string> PosixDirHandle::ReadFileUpTo(std::string_view name, size_t limit) const {
  if (!PlainName(name)) return base::Fail(SysError("open", Shown(name), EINVAL));
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang.
  Fd fd(::openat(fd_, std::string(name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    int err = errno;
    auto e = SysError("open", Shown(name), err);
    // Only a missing file carries kFileNotExist, so callers can tell it from one that cannot be
    // read.
    if (err == ENOENT) return base::Fail(e.Text(), kFileNotExist);
    return base::Fail(e);
  }
  return ReadUpTo(fd.get(), limit, Shown(name));
}

// Takes the name as it is; the method below checks it with PlainName first, and a direct caller
// has to do the same.
base::Result<void> WriteFileAtomicIn(int dirFd, std::string_view dirShown, std::string_view name,
                                     std::string_view data, std::string_view tempPrefix) {
  auto shown = [&](std::string_view n) { return Join(dirShown, n); };
  std::string temp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    unsigned char bytes[6];
    if (auto r = FillRandom(bytes, sizeof bytes); !r) return base::Fail(r.error());
    temp = std::string(tempPrefix) + base::HexEncode(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
    // O_EXCL makes a taken name fail with EEXIST instead of opening someone else's file; only that
    // error draws a new suffix, at most 100 times.
    raw = ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (raw < 0 && errno != EEXIST) return base::Fail(SysError("open", shown(temp), errno));
  }
  if (raw < 0) return base::Fail(SysError("createtemp", shown(std::string(tempPrefix) + "*"), EEXIST));
  Fd fd(raw);
  struct Cleanup {
    int dir;
    const std::string& name;
    bool armed = true;
    ~Cleanup() {
      if (armed) ::unlinkat(dir, name.c_str(), 0);
    }
  } cleanup{dirFd, temp};
  // The umask may have narrowed the creation mode; owner read/write is the point.
  if (::fchmod(fd.get(), 0600) != 0) return base::Fail(SysError("chmod", shown(temp), errno));
  if (auto r = WriteAll(fd.get(), data, shown(temp)); !r) return r;
  // Flushed before the rename, so a crash cannot leave the new name on empty blocks.
  if (::fsync(fd.get()) != 0) return base::Fail(SysError("sync", shown(temp), errno));
  // Closed by hand to catch a late write error; release() first, so the destructor does not close
  // the same number again.
  if (::close(fd.release()) != 0) return base::Fail(SysError("close", shown(temp), errno));
  if (::renameat(dirFd, temp.c_str(), dirFd, std::string(name).c_str()) != 0) {
    return base::Fail(base::Error("rename " + shown(temp) + " " + shown(name) + ": " + ErrnoText(errno)));
  }
  // The temporary name is gone after the rename, so there is nothing left to unlink.
  cleanup.armed = false;
  return {};
}

base::Result<void> PosixDirHandle::WriteFileAtomic(std::string_view name, std::string_view data,
                                                   std::string_view tempPrefix) const {
  if (!PlainName(name)) return base::Fail(SysError("open", Shown(name), EINVAL));
  return WriteFileAtomicIn(fd_, name_, name, data, tempPrefix);
}

base::Result<void> PosixDirHandle::AppendFileOnce(std::string_view name, std::string_view data, uint32_t mode) const {
  if (!PlainName(name)) return base::Fail(SysError("open", Shown(name), EINVAL));
  const std::string n(name);
  std::lock_guard lock(appendMu_);
  struct stat st;
  // The open descriptor keeps its inode from being reused, so equal ids mean the same file. If
  // "log" was renamed and created anew, the ids differ; if it is missing, fstatat fails. Both lead
  // to a reopen.
  const bool same = appendFd_.get() >= 0 && appendName_ == n && ::fstatat(fd_, n.c_str(), &st, 0) == 0 &&
                    FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} == appendId_;
  if (!same) {
    // Emptied first, so that after a failed open the next call tries again.
    appendFd_ = Fd();
    Fd fd(::openat(fd_, n.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, mode));
    if (fd.get() < 0) return base::Fail(SysError("open", Shown(name), errno));
    // Asked of the descriptor, not the name, which may already lead to another file.
    if (::fstat(fd.get(), &st) != 0) return base::Fail(SysError("stat", Shown(name), errno));
    appendId_ = FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    appendName_ = n;
    appendFd_ = std::move(fd);
  }
  return WriteOnce(appendFd_.get(), data, Shown(name));
}

}  // namespace posix

base::Result<std::shared_ptr<DirHandle>> DirHandle::Open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return base::Fail(posix::SysError("open", "", EINVAL));
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(posix::SysError("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Fail(posix::SysError("stat", path, err));
  }
  // From here the handle owns the descriptor and closes it in its destructor.
  return std::shared_ptr<DirHandle>(new posix::PosixDirHandle(fd, path, FileId{st.st_dev, st.st_ino}));
}

}  // namespace platform
