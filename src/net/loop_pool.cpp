// The event-loop pool: one io_context per loop, normally one thread each;
// handlers run on those threads, and a watchdog adds a thread to a loop whose
// threads are all stuck in handlers. Surplus threads leave once their handler
// returns.
#include "net/server_internal.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "platform/cpu.h"
#include "platform/env.h"

namespace net {

namespace {
thread_local LoopSlot* currentSlot = nullptr;
constexpr auto kStuck = std::chrono::milliseconds(5);
constexpr std::size_t kMaxLoopThreads = 1024;
}  // namespace

int Server::Impl::DefaultEventLoops() {
  // Tests pin the count; a value that is not a number of loops is ignored.
  if (auto v = platform::LookupEnv("VANTRY_EVENT_LOOPS")) {
    try {
      std::size_t used = 0;
      int n = std::stoi(*v, &used);
      if (used == v->size() && n >= 1) return std::min(n, kMaxEventLoops);
    } catch (const std::exception&) {
    }
  }
  return std::min(platform::UsableCores(), kMaxEventLoops);
}

void Server::Impl::StartThreads() {
  std::lock_guard lock(poolMu);
  if (started || stopping) return;
  started = true;
  acceptWork.emplace(acceptIo.get_executor());
  acceptThread = std::thread([this] { acceptIo.run(); });
  for (auto& loop : loops) {
    loop->work.emplace(loop->io.get_executor());
    SpawnLoopThread(*loop);
  }
  watchdog = std::jthread([this](std::stop_token st) { Watchdog(st); });
}

void Server::Impl::SpawnLoopThread(Loop& loop) {
  // Join threads that have left, so the list stays short.
  for (std::size_t i = 0; i < loop.slots.size();) {
    if (loop.slots[i]->finished.load()) {
      loop.threads[i].join();
      loop.threads.erase(loop.threads.begin() + static_cast<std::ptrdiff_t>(i));
      loop.slots.erase(loop.slots.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  auto slot = std::make_shared<LoopSlot>();
  loop.slots.push_back(slot);
  loop.running.fetch_add(1);
  loop.threads.emplace_back([this, &loop, slot] { RunLoop(loop, slot); });
}

void Server::Impl::RunLoop(Loop& loop, std::shared_ptr<LoopSlot> slot) {
  currentSlot = slot.get();
  while (!slot->leave.load()) {
    if (loop.io.run_one() == 0) break;  // no work left: the server is gone
  }
  std::lock_guard lock(poolMu);
  if (!slot->leave.load()) loop.running.fetch_sub(1);  // leaving threads were counted out already
  slot->finished = true;
  poolCv.notify_all();
}

void Server::Impl::RunHandler(Loop& loop, std::function<void()> fn) {
  asio::post(loop.io, [this, &loop, fn = std::move(fn)] {
    LoopSlot* slot = currentSlot;
    busy.fetch_add(1);
    if (watchdogIdle.load()) {
      std::lock_guard lock(poolMu);
      poolCv.notify_all();
    }
    if (slot) slot->handlerSince = Clock::now().time_since_epoch().count();
    fn();
    if (slot) slot->handlerSince = 0;
    busy.fetch_sub(1);
    // A thread added while the loop's other one was stuck goes again once it
    // is one too many.
    if (slot && loop.running.load() > 1) {
      std::lock_guard lock(poolMu);
      if (loop.running.load() > 1) {
        loop.running.fetch_sub(1);
        slot->leave = true;
      }
    }
  });
}

void Server::Impl::Watchdog(std::stop_token stop) {
  std::unique_lock lock(poolMu);
  while (!stop.stop_requested() && !stopping) {
    if (busy.load() == 0) {
      // Nothing runs: sleep until a handler starts (it wakes us only now).
      watchdogIdle = true;
      poolCv.wait(lock, stop, [&] { return busy.load() > 0 || stopping; });
      watchdogIdle = false;
      continue;
    }
    poolCv.wait_for(lock, stop, kStuck, [&] { return stopping; });
    if (stop.stop_requested() || stopping) break;
    auto now = Clock::now().time_since_epoch().count();
    int total = 0;
    for (auto& loop : loops) total += loop->running.load();
    for (auto& loop : loops) {
      int free = 0;
      for (const auto& s : loop->slots) {
        if (s->finished.load() || s->leave.load()) continue;
        auto since = s->handlerSince.load();
        if (since == 0 || now - since < std::chrono::nanoseconds(kStuck).count()) ++free;
      }
      if (free == 0 && total < static_cast<int>(kMaxLoopThreads)) {
        SpawnLoopThread(*loop);
        ++total;
      }
    }
  }
}

}  // namespace net
