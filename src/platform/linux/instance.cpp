// Linux side of the single-instance control: an open-file-description lock on
// byte 0, listeners found through /proc/net/tcp{,6} and the socket links under
// /proc/*/fd, and processes held through a pidfd so that a description or a
// kill can never land on a process that took over a reused id.
#include "platform/instance.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/fd.h"
#include "platform/linux/syserror.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace platform {

namespace {

using posix::Fd;
using posix::SysError;

// ---- lock file ---------------------------------------------------------------

class PosixLockFile : public LockFile {
 public:
  PosixLockFile(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  base::Result<bool> TryLock() override {
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    // An OFD lock belongs to this open file, not to the process: a second open
    // in the same process is a rival holder, as another start would be.
    while (::fcntl(fd_.get(), F_OFD_SETLK, &fl) != 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EACCES) return false;
      return base::Fail(SysError("lock", path_, errno));
    }
    return true;
  }

  void Unlock() override {
    struct flock fl{};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    // Closing drops the lock as well, so a failure here changes nothing.
    (void)::fcntl(fd_.get(), F_OFD_SETLK, &fl);
  }

 private:
  Fd fd_;
  std::string path_;
};

// ---- small readers -------------------------------------------------------------

struct ReadOutcome {
  int err = 0;  // errno of the failed open or read
  std::string data;
  bool overLimit = false;
};

// Reads at most limit bytes of a file; one more shows that it is longer.
ReadOutcome ReadProcFile(const std::string& path, std::size_t limit) {
  ReadOutcome out;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    out.err = errno;
    return out;
  }
  char buf[65536];
  while (out.data.size() <= limit) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.err = errno;
      return out;
    }
    if (n == 0) break;
    out.data.append(buf, static_cast<std::size_t>(n));
  }
  if (out.data.size() > limit) {
    out.overLimit = true;
    out.data.resize(limit);
  }
  return out;
}

// The target of a link, or the errno of the failure.
int ReadLink(const std::string& path, std::string& target) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) < buf.size()) {
      target.assign(buf.data(), static_cast<std::size_t>(n));
      return 0;
    }
    if (buf.size() >= (1u << 20)) return ENAMETOOLONG;
    buf.resize(buf.size() * 2);
  }
}

template <class T>
bool ParseNumber(std::string_view text, T& value, int base = 10) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// ---- listeners -----------------------------------------------------------------

// The same bound as the table the Windows form asks the system for.
constexpr std::size_t kTCPTableLimit = 32u << 20;
constexpr std::string_view kListenState = "0A";

// Adds the inodes of the sockets in `path` that listen on `port`.
base::Result<void> ListeningInodes(const std::string& path, std::uint16_t port, std::set<std::uint64_t>& inodes) {
  ReadOutcome r = ReadProcFile(path, kTCPTableLimit);
  // Without IPv6 in the kernel there is no tcp6 table, and nothing listens there.
  if (r.err == ENOENT) return {};
  if (r.err != 0) return base::Fail(SysError("read", path, r.err));
  if (r.overLimit) return base::Fail(std::string(kInvalidTCPTable));
  std::string_view text = r.data;
  std::size_t headerEnd = text.find('\n');
  if (headerEnd == std::string_view::npos) return base::Fail(std::string(kInvalidTCPTable));
  if (text.back() != '\n') return base::Fail(std::string(kIncompleteTCPTable));
  text.remove_prefix(headerEnd + 1);
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    auto f = Fields(line);
    if (f.empty()) continue;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    if (f.size() < 10) return base::Fail(std::string(kIncompleteTCPTable));
    if (f[3] != kListenState) continue;
    std::size_t colon = f[1].rfind(':');
    unsigned localPort = 0;
    if (colon == std::string_view::npos || !ParseNumber(f[1].substr(colon + 1), localPort, 16) ||
        localPort > 0xFFFF) {
      return base::Fail(std::string(kInvalidTCPTable));
    }
    if (localPort != port) continue;
    std::uint64_t inode = 0;
    if (!ParseNumber(f[9], inode)) return base::Fail(std::string(kInvalidTCPTable));
    if (inode != 0) inodes.insert(inode);
  }
  return {};
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

enum class FdScan { kFound, kNotFound, kEmpty };

// Looks through one descriptor folder (/proc/<pid>/fd or a thread's).
FdScan ScanFds(int procDir, const std::string& fdPath, const std::set<std::uint64_t>& inodes) {
  int dfd = ::openat(procDir, fdPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return FdScan::kNotFound;  // gone, or not ours to look into
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return FdScan::kNotFound;
  }
  FdScan result = FdScan::kEmpty;
  constexpr std::string_view kPrefix = "socket:[";
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    result = FdScan::kNotFound;
    char buf[64];
    ssize_t n = ::readlinkat(dfd, e->d_name, buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) continue;
    std::string_view link(buf, static_cast<std::size_t>(n));
    if (!link.starts_with(kPrefix) || !link.ends_with("]")) continue;
    std::uint64_t inode = 0;
    if (ParseNumber(link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1), inode) && inodes.count(inode)) {
      result = FdScan::kFound;
      break;
    }
  }
  ::closedir(d);
  return result;
}

// Whether one of the process's descriptors is one of the sockets.
bool HoldsSocket(int procDir, const char* pid, const std::set<std::uint64_t>& inodes) {
  FdScan scan = ScanFds(procDir, std::string(pid) + "/fd", inodes);
  if (scan != FdScan::kEmpty) return scan == FdScan::kFound;
  // No descriptors at all: the first thread has exited and took its view of
  // them along, but the other threads may still hold the sockets.
  const std::string taskDir = std::string(pid) + "/task";
  int tfd = ::openat(procDir, taskDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tfd < 0) return false;
  DIR* tasks = ::fdopendir(tfd);
  if (!tasks) {
    ::close(tfd);
    return false;
  }
  bool found = false;
  while (dirent* e = ::readdir(tasks)) {
    if (!AllDigits(e->d_name) || std::string_view(e->d_name) == pid) continue;
    if (ScanFds(procDir, taskDir + "/" + e->d_name + "/fd", inodes) == FdScan::kFound) {
      found = true;
      break;
    }
  }
  ::closedir(tasks);
  return found;
}

// ---- processes -----------------------------------------------------------------

bool Ended(int err) { return err == ENOENT || err == ESRCH; }

base::Error EndedError(int pid) {
  return base::Error("process " + std::to_string(pid) + " has ended", kProcessEnded);
}

std::string ProcPath(int pid, std::string_view leaf) { return "/proc/" + std::to_string(pid) + "/" + std::string(leaf); }

// The exited-but-uncollected state counts as ended, like a process that is
// gone, once no thread of it runs any more.
bool EndedState(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

class PidfdHandle : public ProcessHandle {
 public:
  PidfdHandle(int pid, Fd fd) : pid_(pid), fd_(std::move(fd)) {}

  int Pid() const override { return pid_; }

  base::Result<ProcessInfo> Describe() override {
    ProcessInfo info;
    info.pid = pid_;

    const std::string statPath = ProcPath(pid_, "stat");
    ReadOutcome stat = ReadProcFile(statPath, 4096);
    if (Ended(stat.err)) return base::Fail(EndedError(pid_));
    if (stat.err != 0) return base::Fail(SysError("read", statPath, stat.err));
    // The command name in parentheses may hold anything, ")" included; the
    // fields after the last ")" start with field 3, the state.
    std::size_t close = stat.data.rfind(')');
    if (close == std::string::npos) return base::Fail("invalid " + statPath);
    auto f = Fields(std::string_view(stat.data).substr(close + 1));
    constexpr std::size_t kStartTime = 22 - 3;
    if (f.size() <= kStartTime || f[0].size() != 1 || !AllDigits(f[kStartTime])) {
      return base::Fail("invalid " + statPath);
    }
    // The first thread turns zombie while the others may still be exiting,
    // holding the process's sockets; the pidfd tells when all are gone.
    if (EndedState(f[0][0]) && !Alive()) return base::Fail(EndedError(pid_));
    info.started = std::string(f[kStartTime]);

    const std::string statusPath = ProcPath(pid_, "status");
    ReadOutcome status = ReadProcFile(statusPath, 1 << 16);
    if (Ended(status.err)) return base::Fail(EndedError(pid_));
    if (status.err != 0) return base::Fail(SysError("read", statusPath, status.err));
    std::string_view rest = status.data;
    while (!rest.empty()) {
      std::size_t eol = rest.find('\n');
      std::string_view line = rest.substr(0, eol);
      rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
      if (!line.starts_with("Uid:")) continue;
      auto ids = Fields(line.substr(4));
      // real, effective, saved, file system: the effective one is who it acts as.
      if (ids.size() >= 2 && AllDigits(ids[1])) info.owner = std::string(ids[1]);
      break;
    }
    if (info.owner.empty()) return base::Fail("invalid " + statusPath);

    std::string exePath = ProcPath(pid_, "exe");
    if (int err = ReadLink(exePath, info.executable); err != 0) {
      // A process between exit and collection has no image any more.
      if (Ended(err) && !Alive()) return base::Fail(EndedError(pid_));
      // A first thread that has exited has none either, while the others still
      // run the process's image.
      if (!Ended(err) || !OtherThreadsImage(exePath, info.executable)) {
        return base::Fail(SysError("readlink", exePath, err));
      }
    }
    info.executable = UndeletedName(exePath, std::move(info.executable));

    // Everything above was read by id. The process behind the pidfd still
    // running now means the id has been its own all along.
    if (!Alive()) return base::Fail(EndedError(pid_));
    return info;
  }

  base::Result<void> Terminate() override {
    if (::syscall(SYS_pidfd_send_signal, fd_.get(), SIGKILL, nullptr, 0) != 0) {
      if (errno == ESRCH) return base::Fail(EndedError(pid_));
      return base::Fail(SysError("kill", std::to_string(pid_), errno));
    }
    return {};
  }

 private:
  // A pidfd turns readable when its process has exited.
  bool Alive() const {
    pollfd p{fd_.get(), POLLIN, 0};
    int n;
    do {
      n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 0;
  }

  // The image as another thread of the process sees it; exePath becomes the
  // link that was read.
  bool OtherThreadsImage(std::string& exePath, std::string& image) const {
    const std::string taskDir = ProcPath(pid_, "task");
    DIR* d = ::opendir(taskDir.c_str());
    if (!d) return false;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
      if (!AllDigits(e->d_name) || std::to_string(pid_) == e->d_name) continue;
      std::string link = taskDir + "/" + e->d_name + "/exe";
      if (ReadLink(link, image) == 0) {
        exePath = std::move(link);
        found = true;
        break;
      }
    }
    ::closedir(d);
    return found;
  }

  // The kernel names an image whose file was removed or replaced (an update
  // in place) "<path> (deleted)". That path is where the program lives, so it
  // is what gets reported; a file really named so keeps its name.
  static std::string UndeletedName(const std::string& exePath, std::string name) {
    constexpr std::string_view kDeleted = " (deleted)";
    if (!std::string_view(name).ends_with(kDeleted)) return name;
    struct stat image{}, named{};
    if (::stat(exePath.c_str(), &image) != 0) return name;
    if (::stat(name.c_str(), &named) == 0 && named.st_dev == image.st_dev && named.st_ino == image.st_ino) {
      return name;
    }
    name.resize(name.size() - kDeleted.size());
    return name;
  }

  int pid_;
  Fd fd_;
};

}  // namespace

base::Result<std::unique_ptr<LockFile>> LockFile::Open(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return base::Fail(SysError("open", path, errno));
  return std::unique_ptr<LockFile>(new PosixLockFile(std::move(fd), path));
}

base::Result<std::vector<int>> TCPListenerPIDs(std::uint16_t port) {
  std::set<std::uint64_t> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto r = ListeningInodes(table, port, inodes); !r) return base::Fail(r.error());
  }
  std::vector<int> pids;
  if (inodes.empty()) return pids;

  int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (procFd < 0) return base::Fail(SysError("open", "/proc", errno));
  DIR* proc = ::fdopendir(procFd);
  if (!proc) {
    int err = errno;
    ::close(procFd);
    return base::Fail(SysError("open", "/proc", err));
  }
  // /proc lists each process once (threads live under task/), so the ids
  // found are distinct.
  while (dirent* e = ::readdir(proc)) {
    int pid = 0;
    if (!ParseNumber(std::string_view(e->d_name), pid) || pid <= 0) continue;
    if (HoldsSocket(procFd, e->d_name, inodes)) pids.push_back(pid);
  }
  ::closedir(proc);
  return pids;
}

base::Result<std::unique_ptr<ProcessHandle>> ProcessHandle::Open(int pid) {
  if (pid <= 0) return base::Fail("invalid process id " + std::to_string(pid));
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
  if (fd < 0) {
    if (errno == ESRCH) return base::Fail(EndedError(pid));
    return base::Fail(SysError("pidfd_open", std::to_string(pid), errno));
  }
  // A pidfd is always close-on-exec: children started later do not keep it.
  return std::unique_ptr<ProcessHandle>(new PidfdHandle(pid, Fd(static_cast<int>(fd))));
}

base::Result<ProcessInfo> DescribeProcess(int pid) {
  auto h = ProcessHandle::Open(pid);
  if (!h) return base::Fail(h.error());
  return (*h)->Describe();
}

int CurrentPID() { return static_cast<int>(::getpid()); }

base::Result<ProcessInfo> DescribeSelf() { return DescribeProcess(CurrentPID()); }

}  // namespace platform
