#include "platform/linux/cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/env.h"

namespace platform::posix {

namespace {

constexpr std::string_view kPrefix = "veldrin-";

std::atomic<bool> gGaveUp{false};

// The tree cgroups of this run not yet removed. A program that ends while a
// command's end is still on its way (its cgroup emptied, the command not yet
// reaped) leaves no empty cgroup behind: they go at exit. One still holding a
// process stays, for a later start to end (the run's record names it).
struct Made {
  std::mutex mu;
  std::set<std::string> paths;
};
Made& TheMade() {
  static Made* made = new Made;  // never destroyed: used at exit
  return *made;
}

void RemoveEmptyAtExit() {
  std::lock_guard l(TheMade().mu);
  for (const std::string& path : TheMade().paths) ::rmdir(path.c_str());
}

// mountinfo writes a blank, tab, newline and backslash in a path as \ooo.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto octal = [&](size_t j) { return j < s.size() && s[j] >= '0' && s[j] <= '7'; };
    if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<std::string> FindPlace() {
  std::string own;
  {
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("0::")) own = line.substr(3);
    }
  }
  if (own.empty() || own[0] != '/') return std::nullopt;  // no cgroup2, or not within this namespace's view
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type;
    tail >> type;
    if (type != "cgroup2") continue;
    std::istringstream head(line.substr(0, dash));
    std::string id, parent, dev, root, point;
    head >> id >> parent >> dev >> root >> point;
    root = Unescape(root);
    point = Unescape(point);
    // The mount shows the part of the hierarchy below its root.
    std::string rel;
    if (root == "/") {
      rel = own;
    } else if (own == root || own.starts_with(root + "/")) {
      rel = own.substr(root.size());
    } else {
      continue;
    }
    if (rel == "/") rel.clear();
    return point + rel;
  }
  return std::nullopt;
}

bool SwitchedOff() { return !platform::Getenv(kNoCgroupVariable).empty(); }

// The whole of cgroup.events says "populated 0" once no process is left in the
// cgroup or below it (zombies no longer count).
bool Populated(int events) {
  char buf[512];
  ssize_t n = ::pread(events, buf, sizeof buf - 1, 0);
  if (n <= 0) return true;
  std::string_view text(buf, static_cast<size_t>(n));
  return text.find("populated 0") == std::string_view::npos;
}

// Waits for the cgroup behind dirFd to be empty; the kernel signals every change
// of cgroup.events as an exceptional condition on it.
bool AwaitEmpty(int dirFd, Deadline deadline) {
  int events = ::openat(dirFd, "cgroup.events", O_RDONLY | O_CLOEXEC);
  if (events < 0) return false;
  bool empty = false;
  for (;;) {
    if (!Populated(events)) {
      empty = true;
      break;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{events, POLLPRI, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100))) < 0 && errno != EINTR) break;
  }
  ::close(events);
  return empty;
}

bool WriteKill(int dirFd) {
  int kill = ::openat(dirFd, "cgroup.kill", O_WRONLY | O_CLOEXEC);
  if (kill < 0) return false;
  ssize_t n;
  do {
    n = ::write(kill, "1", 1);
  } while (n < 0 && errno == EINTR);
  ::close(kill);
  return n == 1;
}

std::vector<std::string> SubFolders(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = ::opendir(path.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_type == DT_DIR && e->d_name[0] != '.') out.push_back(path + "/" + e->d_name);
  }
  ::closedir(d);
  return out;
}

// Removes the cgroup and any below it (a command that ran this program makes
// its own trees' cgroups inside its own). A cgroup goes only once empty.
void RemoveTree(const std::string& path, Deadline deadline) {
  for (int attempt = 0;; ++attempt) {
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return;
    if (errno != EBUSY || std::chrono::steady_clock::now() >= deadline || attempt >= 50) return;
    for (const std::string& sub : SubFolders(path)) RemoveTree(sub, deadline);
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    WriteKill(fd);
    AwaitEmpty(fd, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
    ::close(fd);
  }
}

int CountProcesses(const std::string& path) {
  int n = 0;
  std::ifstream in(path + "/cgroup.procs");
  for (long pid; in >> pid;) ++n;
  for (const std::string& sub : SubFolders(path)) n += CountProcesses(sub);
  return n;
}

}  // namespace

std::optional<std::string> TreeCgroupPlace() {
  static const std::optional<std::string> place = FindPlace();
  return place;
}

std::unique_ptr<TreeCgroup> TreeCgroup::Make(const std::string& marker) {
  if (gGaveUp.load() || SwitchedOff()) return nullptr;
  auto place = TreeCgroupPlace();
  if (!place) return nullptr;
  std::string path = *place + "/" + std::string(kPrefix) + marker;
  if (::mkdir(path.c_str(), 0755) != 0) {
    // Only the limit on descendants is worth trying again later.
    if (errno != EAGAIN) GiveUp();
    return nullptr;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Kernels before 5.14 have no cgroup.kill; such a cgroup could not be ended at once.
  if (fd < 0 || ::faccessat(fd, "cgroup.kill", W_OK, 0) != 0) {
    if (fd >= 0) ::close(fd);
    ::rmdir(path.c_str());
    GiveUp();
    return nullptr;
  }
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(RemoveEmptyAtExit); });
  {
    std::lock_guard l(TheMade().mu);
    TheMade().paths.insert(path);
  }
  return std::unique_ptr<TreeCgroup>(new TreeCgroup(std::move(path), fd));
}

void TreeCgroup::GiveUp() { gGaveUp.store(true); }

TreeCgroup::~TreeCgroup() { Remove(); }

bool TreeCgroup::Kill(Deadline deadline) {
  if (fd_ < 0) return true;
  int events = ::openat(fd_, "cgroup.events", O_RDONLY | O_CLOEXEC);
  // Most trees are over by the time they are ended: nothing to kill.
  const bool empty = events >= 0 && !Populated(events);
  if (events >= 0) ::close(events);
  if (empty) return true;
  if (!WriteKill(fd_)) return false;
  return AwaitEmpty(fd_, deadline);
}

void TreeCgroup::Remove() {
  if (fd_ < 0) return;
  RemoveTree(path_, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ::close(fd_);
  fd_ = -1;
  std::lock_guard l(TheMade().mu);
  TheMade().paths.erase(path_);
}

int EndLeftoverCgroups(const std::string& place, std::string_view run, uid_t user, Deadline deadline) {
  const std::string prefix = std::string(kPrefix) + std::string(run) + ".";
  int ended = 0;
  for (const std::string& path : SubFolders(place)) {
    std::string_view name = std::string_view(path).substr(place.size() + 1);
    if (!name.starts_with(prefix)) continue;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || st.st_uid != user) continue;
    ended += CountProcesses(path);
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    if (WriteKill(fd)) AwaitEmpty(fd, deadline);
    ::close(fd);
    RemoveTree(path, deadline);
  }
  return ended;
}

}  // namespace platform::posix
