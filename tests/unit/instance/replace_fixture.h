#pragma once
// Helpers of the replacement's tests: addresses and texts, one bounded
// replacement with its log lines, and a stand-in older instance.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "instance/instance.h"
#include "instance/internal.h"
#include "unit/instance/fixtures.h"

namespace replacetest {

using namespace std::chrono_literals;

inline const std::string kPolite = "已退出占用端口的本程序旧实例";
inline const std::string kForced = "旧实例未响应正常退出，已结束经核验的旧进程";

inline std::string Loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

inline std::string Foreign(int port, int pid) {
  return "端口 " + std::to_string(port) + " 被其他程序或无法核验的进程占用（PID " + std::to_string(pid) +
         "），请先释放该端口";
}

// Waits wide enough that a slow machine never turns a polite exit into a
// forced one.
inline const instance::ReplaceLimits kPatient{.quit = 30s, .exit = 60s, .ended = 60s};
// A frozen instance answers nothing however long it is given: no need to wait
// long before ending it, only for it to be gone after.
inline const instance::ReplaceLimits kBrief{.quit = 300ms, .exit = 300ms, .ended = 60s};

// One replacement, bounded, with its log lines collected. Without limits it is
// the program's own ReplaceIncludingLegacy.
struct Replacement {
  std::mutex mu;
  std::vector<std::string> lines;

  base::Result<void> Run(const std::vector<std::string>& current, const std::vector<std::string>& former,
                         const std::vector<std::string>& panels,
                         std::optional<instance::ReplaceLimits> limits = std::nullopt) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 180s);
    instance::LogFunc log = [this](std::string_view line) {
      std::lock_guard l(mu);
      lines.emplace_back(line);
    };
    auto r = limits ? instance::replaceWithin(ctx, current, former, log, panels, *limits)
                    : instance::ReplaceIncludingLegacy(ctx, current, former, log, panels);
    cancel();
    return r;
  }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu);
    return lines;
  }
};

// A stand-in older instance: this test program under `name` (and the
// platform's ending for programs), serving its panel.
struct StandIn {
  std::unique_ptr<instancetest::Child> child;
  int panel = 0, second = 0;

  StandIn(const std::string& dir, const std::string& name) {
    const std::string path = instancetest::CopyOfThisProgram(dir, name + instancetest::kExe);
    child = std::make_unique<instancetest::Child>(
        path, std::vector<std::string>{name, instancetest::kOlderInstanceFlag, instancetest::kToken});
    auto ports = instancetest::ParseTwo(child->FirstLine());
    panel = ports.a;
    second = ports.b;
  }
};

}  // namespace replacetest
