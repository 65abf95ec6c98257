#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace base {
namespace detail {

enum Reason : int { kRunning = 0, kReasonCanceled = 1, kReasonDeadline = 2 };

struct ContextState;

// One thread for every deadline in the process, so a context with a deadline
// costs a map entry rather than a thread.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never destroyed: contexts may outlive static destruction at exit.
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }

  using Entries = std::multimap<Clock::time_point, std::weak_ptr<ContextState>>;

  // Inserts the entry and marks the state armed in one step, so the timer thread
  // can never fire an entry whose state does not yet know it is armed.
  void Arm(Clock::time_point when, const std::shared_ptr<ContextState>& s);

  std::mutex& Mutex() { return mu_; }
  void EraseLocked(Entries::iterator it) { entries_.erase(it); }

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  Entries entries_;
  bool started_ = false;
};

struct ContextState {
  std::stop_source source;
  std::atomic<int> reason{kRunning};
  std::optional<Clock::time_point> deadline;  // own or inherited, the earliest
  std::shared_ptr<ContextState> parent;

  // Guarded by the timer's mutex.
  bool timerArmed = false;
  DeadlineTimer::Entries::iterator timerEntry;

  std::optional<std::stop_callback<std::function<void()>>> parentLink;
  std::optional<std::stop_callback<std::function<void()>>> disarm;

  void End(int why) {
    int expected = kRunning;
    if (reason.compare_exchange_strong(expected, why)) source.request_stop();
  }

  void Disarm() {
    std::lock_guard l(DeadlineTimer::Get().Mutex());
    if (timerArmed) {
      timerArmed = false;
      DeadlineTimer::Get().EraseLocked(timerEntry);
    }
  }

  ~ContextState() {
    // Drop the links first: their callbacks point at this state.
    parentLink.reset();
    disarm.reset();
    Disarm();
  }
};

void DeadlineTimer::Arm(Clock::time_point when, const std::shared_ptr<ContextState>& s) {
  std::lock_guard l(mu_);
  if (!started_) {
    started_ = true;
    std::thread([this] { Loop(); }).detach();
  }
  s->timerEntry = entries_.emplace(when, s);
  s->timerArmed = true;
  cv_.notify_one();
}

void DeadlineTimer::Loop() {
  std::unique_lock l(mu_);
  for (;;) {
    if (entries_.empty()) {
      cv_.wait(l);
      continue;
    }
    auto it = entries_.begin();
    if (it->first > Clock::now()) {
      cv_.wait_until(l, it->first);
      continue;
    }
    std::shared_ptr<ContextState> s = it->second.lock();
    entries_.erase(it);
    if (!s) continue;
    s->timerArmed = false;
    l.unlock();
    s->End(kReasonDeadline);
    s.reset();
    l.lock();
  }
}

}  // namespace detail

using detail::ContextState;

bool Context::Done() const { return s_ && s_->reason.load() != detail::kRunning; }

std::optional<Error> Context::Err() const {
  if (!s_) return std::nullopt;
  switch (s_->reason.load()) {
    case detail::kReasonCanceled:
      return Error("context canceled", kCanceled);
    case detail::kReasonDeadline:
      return Error("context deadline exceeded", kDeadlineExceeded);
    default:
      return std::nullopt;
  }
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

std::stop_token Context::StopToken() const {
  if (!s_) return std::stop_token();
  return s_->source.get_token();
}

bool Context::WaitFor(Clock::duration timeout) const {
  if (!s_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  return cv.wait_for(l, s_->source.get_token(), timeout, [] { return false; }) || Done();
}

void Context::Wait() const {
  if (!s_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  cv.wait(l, s_->source.get_token(), [] { return false; });
}

namespace {
class StopDoneCallback final : public DoneCallback {
 public:
  StopDoneCallback(std::stop_token t, std::function<void()> fn) : cb_(std::move(t), std::move(fn)) {}

 private:
  std::stop_callback<std::function<void()>> cb_;
};
class NoDoneCallback final : public DoneCallback {};
}  // namespace

std::unique_ptr<DoneCallback> Context::OnDone(std::function<void()> fn) const {
  if (!s_) return std::make_unique<NoDoneCallback>();
  return std::make_unique<StopDoneCallback>(s_->source.get_token(), std::move(fn));
}

namespace {
std::shared_ptr<ContextState> NewChild(const std::shared_ptr<ContextState>& parent) {
  auto s = std::make_shared<ContextState>();
  if (parent) {
    s->parent = parent;
    s->deadline = parent->deadline;
    ContextState* raw = s.get();
    ContextState* p = parent.get();
    // Runs at once when the parent has already ended.
    s->parentLink.emplace(parent->source.get_token(), std::function<void()>([raw, p] { raw->End(p->reason.load()); }));
  }
  return s;
}
}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewChild(parent.s_);
  CancelFunc cancel = [s] { s->End(detail::kReasonCanceled); };
  return {Context(s), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = NewChild(parent.s_);
  if (!s->deadline || deadline < *s->deadline) {
    s->deadline = deadline;
    if (deadline <= Clock::now()) {
      s->End(detail::kReasonDeadline);
    } else if (!s->source.stop_requested()) {
      detail::DeadlineTimer::Get().Arm(deadline, s);
      ContextState* raw = s.get();
      s->disarm.emplace(s->source.get_token(), std::function<void()>([raw] { raw->Disarm(); }));
    }
  }
  CancelFunc cancel = [s] { s->End(detail::kReasonCanceled); };
  return {Context(s), cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace base
