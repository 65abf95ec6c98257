// Processes on the ports: who listens, who they are, whether they are still the
// process that was recorded, and ending one only once that has been checked
// again through a handle that cannot move to another process.
#include <chrono>

#include "instance/internal.h"

namespace instance {

namespace {
constexpr std::chrono::milliseconds kPollInterval{50};
}  // namespace

base::Result<std::vector<int>> listenerPIDs(int port) {
  return platform::TCPListenerPIDs(static_cast<std::uint16_t>(port));
}

base::Result<processInfo> processFromHandle(platform::ProcessHandle& handle) { return handle.Describe(); }

base::Result<processInfo> inspectProcess(int pid) {
  auto handle = platform::ProcessHandle::Open(pid);
  if (!handle) return base::Fail(handle.error());
  return processFromHandle(**handle);
}

bool sameProcess(const processInfo& a, const processInfo& b) {
  return a.pid == b.pid && a.owner == b.owner && a.started == b.started &&
         canonical(a.executable) == canonical(b.executable);
}

bool waitGone(const base::Context& ctx, const std::vector<processInfo>& processes, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool present = false;
    for (const auto& recorded : processes) {
      auto now = inspectProcess(recorded.pid);
      // Not knowing counts as present: only an ended or replaced process is gone.
      if (!now ? !now.error().Is(platform::kProcessEnded) : sameProcess(*now, recorded)) {
        present = true;
        break;
      }
    }
    if (!present) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (ctx.WaitFor(kPollInterval)) return false;
  }
}

base::Result<void> stopProcess(const processInfo& info) {
  auto handle = platform::ProcessHandle::Open(info.pid);
  if (!handle) {
    if (handle.error().Is(platform::kProcessEnded)) return {};
    return base::Fail(handle.error());
  }
  // Checked once more through the handle the kill goes through.
  auto now = processFromHandle(**handle);
  if (!now) {
    if (now.error().Is(platform::kProcessEnded)) return {};
    return base::Fail(now.error());
  }
  if (!sameProcess(*now, info)) return {};
  if (auto r = (*handle)->Terminate(); !r) {
    if (r.error().Is(platform::kProcessEnded)) return {};
    return r;
  }
  return {};
}

base::Result<void> stopVerified(const processInfo& info, bool force) {
  auto now = inspectProcess(info.pid);
  if (!now) {
    if (now.error().Is(platform::kProcessEnded)) return {};
    return base::Fail(now.error());
  }
  if (!sameProcess(*now, info)) return {};
  if (!force) return {};
  return stopProcess(info);
}

}  // namespace instance
