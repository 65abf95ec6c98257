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

  // Keyed by deadline and a serial number, so a state can erase its own entry by
  // key without caring whether the timer thread has already taken it out.
  using Key = std::pair<Clock::time_point, uint64_t>;
  using Entries = std::map<Key, std::weak_ptr<ContextState>>;

  // Inserts the entry and marks the state armed in one step, so the timer thread
  // can never fire an entry whose state does not yet know it is armed.
  void Arm(Clock::time_point when, const std::shared_ptr<ContextState>& s);

  void Disarm(const Key& key) {
    std::lock_guard l(mu_);
    entries_.erase(key);
  }

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  Entries entries_;
  bool started_ = false;
  uint64_t serial_ = 0;
};

struct ContextState {
  std::stop_source source;
  std::atomic<int> reason{kRunning};
  std::optional<Clock::time_point> deadline;  // own or inherited, the earliest
  std::shared_ptr<ContextState> parent;

  // Set once, before the timer can fire, and read only afterwards.
  std::optional<DeadlineTimer::Key> timerKey;

  std::optional<std::stop_callback<std::function<void()>>> parentLink;
  std::optional<std::stop_callback<std::function<void()>>> disarm;

  void End(int why) {
    int expected = kRunning;
    if (reason.compare_exchange_strong(expected, why)) source.request_stop();
  }

  void Disarm() {
    if (timerKey) DeadlineTimer::Get().Disarm(*timerKey);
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
  Key key{when, ++serial_};
  s->timerKey = key;
  entries_.emplace(key, s);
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
    // A copy: the entry may be erased while this thread waits.
    const Clock::time_point when = it->first.first;
    if (when > Clock::now()) {
      cv_.wait_until(l, when);
      continue;
    }
    std::shared_ptr<ContextState> s = it->second.lock();
    entries_.erase(it);
    if (!s) continue;  // its destructor's erase by key then finds nothing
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
