#include "platform/linux/sweep.h"

#include <signal.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/linux/leaders.h"

namespace platform::posix {

namespace {

using Clock = std::chrono::steady_clock;

// How long one wave waits for its stopped members to be held before it looks
// again; a stop normally takes effect within microseconds.
constexpr auto kSettleWait = std::chrono::milliseconds(20);

class Sweep {
 public:
  explicit Sweep(const SweepRules& rules) : rules_(rules), self_(::getpid()) {}
  ~Sweep() {
    for (auto& [pid, m] : members_) {
      if (m.pidfd >= 0) ::close(m.pidfd);
    }
  }

  int Run(Clock::time_point deadline) {
    StopGroup(SIGSTOP);
    bool changed = LookEverywhere();
    bool settled = false;
    while (Clock::now() < deadline) {
      // Children first and at once: a chain that forks as fast as it can is
      // caught up with only by following it member by member.
      if (LookAtChildren()) {
        changed = true;
        continue;
      }
      auto [ended, allHeld] = Settle(std::min(deadline, Clock::now() + kSettleWait));
      if (ended) {
        // A member that ended may have forked first: its child is ours now
        // (or init's), and the table is looked at once more before the end.
        changed = true;
        continue;
      }
      if (!allHeld) continue;
      if (!changed) {
        // The last look over the table found nothing new; a member still in an
        // uninterruptible wait may be inside a fork, so the kills are followed
        // by looks then.
        settled = !uninterruptible_;
        break;
      }
      StopGroup(SIGSTOP);
      changed = LookEverywhere();
    }
    // Held, all of them, or out of time: killed at once. Out of time, a member
    // not held yet may have forked meanwhile; a SIGKILL aborts a fork in
    // flight, so looks after the kills find whatever came before them.
    signal_ = SIGKILL;
    StopGroup(SIGKILL);
    for (auto& [pid, m] : members_) {
      if (m.pidfd >= 0 && !m.ended) SignalPidfd(m.pidfd, SIGKILL);
    }
    for (int look = 0; !settled && look < 10 && LookEverywhere(); ++look) {
    }
    std::vector<int> pidfds;
    for (auto& [pid, m] : members_) {
      if (m.pidfd >= 0) pidfds.push_back(m.pidfd);
      m.pidfd = -1;
    }
    const int killed = static_cast<int>(pidfds.size());
    AwaitExit(pidfds, std::max(deadline, Clock::now() + std::chrono::seconds(1)));
    return killed;
  }

 private:
  struct Member {
    unsigned long long start = 0;
    int pidfd = -1;  // -1: may not be signalled
    bool held = false;
    bool ended = false;
    bool childrenRead = false;  // read while held, so complete
  };

  void StopGroup(int sig) {
    if (rules_.group > 0) ::kill(-rules_.group, sig);
  }

  std::optional<std::unique_lock<std::mutex>> Lock() {
    if (!rules_.ourChildren) return std::nullopt;
    return std::unique_lock(TheLeaders().mu);
  }

  // Signals a process not yet known. True when something changed: a new
  // member, or a process that was there a moment ago and is gone (it may have
  // forked before it went).
  bool Take(const ProcStat& p) {
    if (p.pid == self_ || Exited(p.state)) return false;
    auto it = members_.find(p.pid);
    if (it != members_.end()) {
      if (it->second.start == p.start) return false;
      if (it->second.pidfd >= 0) ::close(it->second.pidfd);  // the id was reused
      members_.erase(it);
    }
    bool refused = false;
    int fd = SignalVerified(p, signal_, &refused);
    if (fd < 0 && !refused) return true;
    Member m;
    m.start = p.start;
    m.pidfd = fd;
    m.ended = fd < 0;  // refused: nothing to wait for
    members_.emplace(p.pid, m);
    return true;
  }

  // The whole table: members by themselves, and the descendants of members.
  bool LookEverywhere() {
    auto lock = Lock();
    std::vector<ProcStat> procs = ScanProcesses();
    std::multimap<pid_t, const ProcStat*> children;
    std::vector<const ProcStat*> todo;
    for (const ProcStat& p : procs) {
      if (rules_.descendants) children.emplace(p.ppid, &p);
      auto known = members_.find(p.pid);
      if ((known != members_.end() && known->second.start == p.start) || rules_.member(p)) todo.push_back(&p);
    }
    bool changed = false;
    std::map<pid_t, bool> seen;
    while (!todo.empty()) {
      const ProcStat* p = todo.back();
      todo.pop_back();
      if (!seen.emplace(p->pid, true).second) continue;
      changed = Take(*p) || changed;
      auto [b, e] = children.equal_range(p->pid);
      for (auto i = b; i != e; ++i) todo.push_back(i->second);
    }
    return changed;
  }

  // Waits until every member is held or has ended, at most until `until`.
  // Uninterruptible waits do not hold the wave up: such a process runs none of
  // its own code until it wakes, and the stop is taken as it does; its
  // children are found by the look over the table.
  std::pair<bool, bool> Settle(Clock::time_point until) {
    bool ended = false;
    for (;;) {
      bool allHeld = true;
      uninterruptible_ = false;
      for (auto& [pid, m] : members_) {
        if (m.ended || m.held) continue;
        auto st = ReadStat(pid);
        if (!st || st->start != m.start || Exited(st->state)) {
          m.ended = true;
          ended = true;
        } else if (Held(st->state)) {
          m.held = true;
        } else if (st->state == 'D') {
          uninterruptible_ = true;
        } else {
          allHeld = false;
        }
      }
      if (allHeld || ended || Clock::now() >= until) return {ended, allHeld};
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

  // The children of every member whose children have not been read while it
  // was held (a list read while the member runs may miss the next fork), and,
  // where members may become ours, our own children: the cheap look that keeps
  // up with a fast chain.
  bool LookAtChildren() {
    bool grew = false;
    if (rules_.descendants) {
      std::vector<pid_t> parents;
      for (auto& [pid, m] : members_) {
        if (!m.ended && !m.childrenRead) parents.push_back(pid);
      }
      for (pid_t parent : parents) {
        auto st = ReadStat(parent);
        if (!st || st->start != members_[parent].start) continue;
        const bool held = Held(st->state);
        bool listed = false;
        for (pid_t child : ChildrenOf(parent, listed)) {
          auto c = ReadStat(child);
          if (c && c->ppid == parent) grew = Take(*c) || grew;
        }
        members_[parent].childrenRead = held && listed;
      }
    }
    if (rules_.ourChildren) {
      auto lock = Lock();
      for (const ProcStat& p : OurChildren()) {
        auto known = members_.find(p.pid);
        if (known != members_.end() && known->second.start == p.start) continue;
        if (!Exited(p.state) && rules_.member(p)) grew = Take(p) || grew;
      }
    }
    return grew;
  }

  const SweepRules& rules_;
  const pid_t self_;
  int signal_ = SIGSTOP;
  bool uninterruptible_ = false;  // a member was in an uninterruptible wait at the last settling
  std::map<pid_t, Member> members_;
};

}  // namespace

int StopAndEnd(const SweepRules& rules, std::chrono::steady_clock::time_point deadline) {
  return Sweep(rules).Run(deadline);
}

}  // namespace platform::posix
