#include "platform/linux/proctable.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/process.h"

namespace platform::posix {

namespace {

// The whole of a small /proc file, read with plain calls: the scans read
// thousands of them while a tree is being stopped.
bool ReadSmall(const char* path, std::string& out, size_t limit = 1 << 16) {
  out.clear();
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() >= limit) break;
  }
  ::close(fd);
  return true;
}

std::string ProcPath(pid_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

bool ParsePid(const char* s, pid_t& out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (v <= 0 || end == s || *end != '\0') return false;
  out = static_cast<pid_t>(v);
  return true;
}

void AppendPids(std::string_view text, std::vector<pid_t>& out) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t j = i;
    long v = 0;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') v = v * 10 + (text[j++] - '0');
    if (j > i) out.push_back(static_cast<pid_t>(v));
    i = j + 1;
  }
}

}  // namespace

std::optional<ProcStat> ReadStat(pid_t pid) {
  std::string line;
  if (!ReadSmall(ProcPath(pid, "stat").c_str(), line, 4096)) return std::nullopt;
  // The command name may hold spaces and parentheses: count from the last ')'.
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  ProcStat st;
  st.pid = pid;
  st.state = line[close + 2];
  const char* p = line.c_str() + close + 3;
  bool whole = true;
  auto next = [&p, &whole]() -> unsigned long long {
    char* end = nullptr;
    unsigned long long v = std::strtoull(p, &end, 10);
    whole = whole && end != p;
    p = end;
    return v;
  };
  st.ppid = static_cast<pid_t>(next());
  st.pgrp = static_cast<pid_t>(next());
  st.session = static_cast<pid_t>(next());
  // Fields 7 to 21, then the start time (field 22).
  for (int i = 0; i < 15; ++i) next();
  st.start = next();
  if (!whole) return std::nullopt;
  return st;
}

std::vector<ProcStat> ScanProcesses() {
  std::vector<ProcStat> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    pid_t pid;
    if (!ParsePid(e->d_name, pid)) continue;
    if (auto st = ReadStat(pid)) out.push_back(*st);
  }
  ::closedir(d);
  return out;
}

std::vector<pid_t> ChildrenOf(pid_t pid, bool& listed) {
  listed = false;
  std::vector<pid_t> out;
  const std::string taskDir = ProcPath(pid, "task");
  DIR* d = ::opendir(taskDir.c_str());
  if (!d) return out;
  std::string text;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (!ReadSmall((taskDir + "/" + e->d_name + "/children").c_str(), text, 1 << 24)) continue;
    listed = true;
    AppendPids(text, out);
  }
  ::closedir(d);
  return out;
}

std::vector<ProcStat> OurChildren() {
  bool listed = false;
  std::vector<pid_t> pids = ChildrenOf(::getpid(), listed);
  if (!listed) return ScanProcesses();
  std::vector<ProcStat> out;
  out.reserve(pids.size());
  for (pid_t pid : pids) {
    if (auto st = ReadStat(pid)) out.push_back(*st);
  }
  return out;
}

bool IsMarker(std::string_view entry) {
  return entry.size() > kTreeMarker.size() && entry.substr(0, kTreeMarker.size()) == kTreeMarker &&
         entry[kTreeMarker.size()] == '=';
}

std::optional<std::string> ReadMarker(pid_t pid) {
  std::string env;
  if (!ReadSmall(ProcPath(pid, "environ").c_str(), env, 1 << 22)) return std::nullopt;
  std::string_view rest = env;
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    if (IsMarker(entry)) return std::string(entry.substr(kTreeMarker.size() + 1));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<uid_t> ReadUser(pid_t pid) {
  std::string status;
  if (!ReadSmall(ProcPath(pid, "status").c_str(), status)) return std::nullopt;
  size_t at = status.find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  // Real, effective, saved, file system: the effective one is who it acts as.
  const char* p = status.c_str() + at + 5;
  char* end = nullptr;
  std::strtoul(p, &end, 10);
  if (end == p) return std::nullopt;
  p = end;
  unsigned long effective = std::strtoul(p, &end, 10);
  if (end == p) return std::nullopt;
  return static_cast<uid_t>(effective);
}

int SignalVerified(const ProcStat& seen, int sig, bool* refused) {
  if (refused) *refused = false;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, seen.pid, 0));
  if (pidfd < 0) {
    if (errno == ENOSYS && ::kill(seen.pid, sig) != 0 && errno == EPERM && refused) *refused = true;
    return -1;
  }
  auto now = ReadStat(seen.pid);
  if (now && now->start == seen.start) {
    if (SignalPidfd(pidfd, sig)) return pidfd;
    if (errno == EPERM && refused) *refused = true;
  }
  ::close(pidfd);
  return -1;
}

bool SignalPidfd(int pidfd, int sig) { return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0; }

void AwaitExit(std::vector<int>& pidfds, std::chrono::steady_clock::time_point deadline) {
  std::vector<pollfd> fds;
  for (int fd : pidfds) fds.push_back({fd, POLLIN, 0});
  size_t open = fds.size();
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(left));
    if (n < 0 && errno != EINTR) break;
    for (auto& p : fds) {
      if (p.fd >= 0 && p.revents) {
        p.fd = -1;  // poll ignores negative descriptors
        --open;
      }
    }
  }
  for (int fd : pidfds) ::close(fd);
  pidfds.clear();
}

}  // namespace platform::posix
