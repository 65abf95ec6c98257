// Freeing the ports before this start binds them. Every listener on a busy
// port is identified first; only when all of a port's listeners are older
// instances of this program, run by this user, are they asked to quit and,
// failing that, ended, each checked again right before. Any other holder of a
// current port stops the start and is left alone.
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "instance/instance.h"
#include "instance/internal.h"
#include "net/server.h"

namespace instance {

namespace {

constexpr std::string_view kCheckPort = "检查启动端口 ";
constexpr std::string_view kCannotVerifySelf = "无法核验当前进程";
constexpr std::string_view kOldInstanceStuck = "旧实例未能退出，请手工退出后重试";
constexpr std::string_view kQuitPolitely = "已退出占用端口的本程序旧实例";
constexpr std::string_view kEndedVerified = "旧实例未响应正常退出，已结束经核验的旧进程";

std::string unknownHolder(int port) {
  return "端口 " + std::to_string(port) + " 被占用，无法核验占用进程；未结束任何程序";
}

std::string foreignHolder(int port, int pid) {
  return "端口 " + std::to_string(port) + " 被其他程序或无法核验的进程占用（PID " + std::to_string(pid) +
         "），请先释放该端口";
}

void say(const LogFunc& log, std::string_view text) {
  if (log) log(text);
}

std::vector<processInfo> values(const std::map<int, processInfo>& m) {
  std::vector<processInfo> out;
  for (const auto& [pid, info] : m) out.push_back(info);
  return out;
}

}  // namespace

base::Result<void> ReplaceIncludingLegacy(const base::Context& ctx, const std::vector<std::string>& current,
                                          const std::vector<std::string>& former, const LogFunc& log,
                                          const std::vector<std::string>& panels) {
  return replaceWithin(ctx, current, former, log, panels, ReplaceLimits{});
}

base::Result<void> replaceWithin(const base::Context& ctx, const std::vector<std::string>& current,
                                 const std::vector<std::string>& former, const LogFunc& log,
                                 const std::vector<std::string>& panels, const ReplaceLimits& limits) {
  // Ports only the former addresses use. A bad current address is reported,
  // with its address, by the probe below.
  std::set<int> currentPorts;
  for (const auto& a : current) {
    if (auto p = addressPort(a)) currentPorts.insert(*p);
  }
  std::set<int> formerOnly;
  for (const auto& a : former) {
    auto p = addressPort(a);
    if (!p) return base::Fail(p.error());
    if (!currentPorts.count(*p)) formerOnly.insert(*p);
  }

  // A port is busy when listening on exactly its address fails.
  std::map<int, std::string> busy;
  std::vector<std::string> probed = current;
  probed.insert(probed.end(), former.begin(), former.end());
  for (const auto& a : probed) {
    auto p = addressPort(a);
    if (!p) return base::Fail(std::string(kCheckPort) + a, p.error());
    auto l = net::Listener::Listen(a);
    if (!l) {
      busy.emplace(*p, a);
      continue;
    }
    l->Close();
  }

  if (busy.empty()) return {};

  auto self = platform::DescribeSelf();
  if (!self) return base::Fail(kCannotVerifySelf, self.error());

  // Identify every listener; nothing is ended before all are known.
  std::map<int, processInfo> recorded;
  std::map<int, std::set<int>> onPort;
  for (const auto& [port, address] : busy) {
    const bool skippable = formerOnly.count(port) > 0;
    auto pids = listenerPIDs(port);
    if (!pids || pids->empty()) {
      if (skippable) continue;
      return base::Fail(unknownHolder(port));
    }
    std::map<int, processInfo> found;
    int foreignPID = 0;
    bool foreign = false;
    for (int pid : *pids) {
      auto info = inspectProcess(pid);
      if (!info || info->pid == self->pid || info->owner != self->owner ||
          !sameApplication(self->executable, info->executable)) {
        foreign = true;
        foreignPID = pid;
        break;
      }
      found.emplace(pid, *info);
    }
    if (foreign) {
      if (skippable) continue;
      return base::Fail(foreignHolder(port, foreignPID));
    }
    for (auto& [pid, info] : found) {
      recorded.emplace(pid, info);
      onPort[port].insert(pid);
    }
  }

  // Every busy port was a former-only one left alone: no older instance to
  // wait for, and none to report as gone.
  if (recorded.empty()) return {};

  // Ask politely, through each control panel that may answer.
  std::map<int, processInfo> asked;
  for (const auto& panel : panels) {
    auto port = addressPort(panel);
    if (!port) continue;
    auto it = onPort.find(*port);
    if (it == onPort.end()) continue;
    for (int pid : it->second) {
      const processInfo& info = recorded.at(pid);
      auto now = inspectProcess(pid);
      if (!now || !sameProcess(*now, info)) continue;
      if (requestQuit(ctx, panel, limits.quit)) asked.emplace(pid, info);
    }
  }

  if (!asked.empty()) (void)waitGone(ctx, values(asked), limits.exit);

  if (auto err = ctx.Err()) return base::Fail(*err);

  // Re-verify what is left.
  for (const auto& [pid, info] : recorded) {
    if (auto r = stopVerified(info, false); !r) return r;
  }

  const auto all = values(recorded);
  if (waitGone(ctx, all, limits.exit)) {
    say(log, kQuitPolitely);
    return {};
  }

  // End the verified processes that are still there.
  if (auto err = ctx.Err()) return base::Fail(*err);
  for (const auto& [pid, info] : recorded) {
    if (auto r = stopVerified(info, true); !r) return r;
  }

  if (!waitGone(ctx, all, limits.ended)) return base::Fail(std::string(kOldInstanceStuck));
  say(log, kEndedVerified);
  return {};
}

}  // namespace instance
