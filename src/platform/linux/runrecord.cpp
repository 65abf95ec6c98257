// The record of a run of the program, and the ending of what a dead run left.
// A record is one small text file per run, named after the run's id:
//
//   pid 1234
//   start 567890        (clock ticks since boot, as /proc/<pid>/stat has it)
//   boot <boot id>
//   user 1000
//   cgroups /sys/fs/cgroup/...   (where its trees' cgroups go; may be empty)
//
// The pid and start time tell whether the run still runs, the boot id whether
// anything of it can still be there at all.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/linux/cgroup.h"
#include "platform/linux/leaders.h"
#include "platform/linux/proctable.h"
#include "platform/linux/sweep.h"
#include "platform/linux/syserror.h"
#include "platform/linux/treemark.h"
#include "platform/process.h"

namespace platform {

namespace {

using posix::ProcStat;

// Bounds how long a start spends ending one dead run's processes.
constexpr auto kEndLimit = std::chrono::seconds(10);

struct Record {
  pid_t pid = 0;
  unsigned long long start = 0;
  std::string boot;
  uid_t user = 0;
  std::string cgroups;
};

std::mutex gMu;
std::string gOwnRecord;  // guarded by gMu: the path of this run's record once written

std::string BootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

std::string Format(const Record& r) {
  std::ostringstream out;
  out << "pid " << r.pid << "\nstart " << r.start << "\nboot " << r.boot << "\nuser " << r.user << "\ncgroups "
      << r.cgroups << "\n";
  return out.str();
}

std::optional<Record> Parse(const std::string& path) {
  std::ifstream in(path);
  Record r;
  int fields = 0;
  for (std::string line; std::getline(in, line);) {
    size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    std::string key = line.substr(0, blank), value = line.substr(blank + 1);
    try {
      if (key == "pid") r.pid = static_cast<pid_t>(std::stol(value)), ++fields;
      else if (key == "start") r.start = std::stoull(value), ++fields;
      else if (key == "boot") r.boot = value, ++fields;
      else if (key == "user") r.user = static_cast<uid_t>(std::stoul(value)), ++fields;
      else if (key == "cgroups") r.cgroups = value, ++fields;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (fields != 5 || r.pid <= 0 || r.boot.empty()) return std::nullopt;
  return r;
}

bool RunAlive(const Record& r) {
  auto st = posix::ReadStat(r.pid);
  return st && st->start == r.start && !posix::Exited(st->state);
}

// This process and the ones it descends from: a start never ends what runs it,
// even if that was left by a dead run (a shell a command opened, say).
std::set<pid_t> SelfAndAncestors() {
  std::set<pid_t> out;
  for (pid_t p = ::getpid(); p > 1 && out.insert(p).second;) {
    auto st = posix::ReadStat(p);
    if (!st) break;
    p = st->ppid;
  }
  return out;
}

int EndRun(std::string_view run, const Record& r) {
  const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
  int ended = 0;
  // Its trees' cgroups hold whatever they started, marked or not.
  if (!r.cgroups.empty()) ended += posix::EndLeftoverCgroups(r.cgroups, run, r.user, deadline);
  // Then every process that carries its mark, acts as its user and started
  // after it. Such a process is no child of ours, so the sweep looks over the
  // whole table for them; they may be forking too.
  const std::set<pid_t> keep = SelfAndAncestors();
  posix::SweepRules rules;
  rules.descendants = false;
  rules.member = [&](const ProcStat& p) {
    if (keep.count(p.pid) || p.start < r.start || posix::Exited(p.state)) return false;
    auto user = posix::ReadUser(p.pid);
    if (!user || *user != r.user) return false;
    auto marker = posix::ReadMarker(p.pid);
    return marker && posix::RunOfMarker(*marker) == run;
  };
  ended += posix::StopAndEnd(rules, deadline);
  return ended;
}

base::Result<void> WriteRecord(const std::string& dir, const std::string& name, const Record& r) {
  const std::string path = dir + "/" + name, temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(posix::SysError("open", temp, errno));
  const std::string text = Format(r);
  ssize_t n = ::write(fd, text.data(), text.size());
  int err = n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : EIO);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return base::Fail(posix::SysError("write", path, err));
  }
  return {};
}

}  // namespace

base::Result<int> StartRunRecord(const std::string& dir) {
  auto run = posix::RunId();
  if (!run) return base::Fail(run.error());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(posix::SysError("mkdir", dir, errno));
  auto self = posix::ReadStat(::getpid());
  if (!self) return base::Fail("read /proc/self/stat: no such process");
  Record own;
  own.pid = ::getpid();
  own.start = self->start;
  own.boot = BootId();
  own.user = ::geteuid();
  own.cgroups = posix::TreeCgroupPlace().value_or("");

  int ended = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      if (posix::IsRunId(e->d_name) && e->d_name != *run) names.push_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
      const std::string path = dir + "/" + name;
      auto rec = Parse(path);
      if (!rec) {
        ::unlink(path.c_str());  // unreadable: it can tell nothing
        continue;
      }
      if (rec->user != own.user) continue;  // another user's run is not ours to end
      if (rec->boot != own.boot) {
        ::unlink(path.c_str());  // nothing of a run before the last boot is left
        continue;
      }
      if (RunAlive(*rec)) continue;
      ended += EndRun(name, *rec);
      ::unlink(path.c_str());
    }
  }
  if (auto r = WriteRecord(dir, *run, own); !r) return base::Fail(r.error());
  std::lock_guard l(gMu);
  gOwnRecord = dir + "/" + *run;
  return ended;
}

void EndRunRecord() {
  std::lock_guard l(gMu);
  if (gOwnRecord.empty()) return;
  {
    std::lock_guard leaders(posix::TheLeaders().mu);
    if (!posix::TheLeaders().live.empty()) return;  // a tree still runs: a later start ends it
  }
  ::unlink(gOwnRecord.c_str());
  gOwnRecord.clear();
}

}  // namespace platform
