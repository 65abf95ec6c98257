#pragma once
// The steps of the start-up lock and the replacement, one function each, shared
// between the module's sources and visible to its tests.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "instance/instance.h"
#include "platform/instance.h"

namespace instance {

using processInfo = platform::ProcessInfo;

// The port of a loopback address ("localhost", 127.0.0.0/8 or ::1); fails with
// the splitter's error, "只检查本机回环端口" or "无效的本机端口".
base::Result<int> addressPort(std::string_view address);

// Ids of the processes listening on the port, IPv4 and IPv6, distinct.
base::Result<std::vector<int>> listenerPIDs(int port);

// Fails with platform::kProcessEnded when the process no longer runs.
base::Result<processInfo> inspectProcess(int pid);
base::Result<processInfo> processFromHandle(platform::ProcessHandle& handle);

// Links resolved (when that works), absolute, cleaned; lower case where the
// system compares paths regardless of case.
std::string canonical(std::string_view path);
// The same executable file, or a build of this program under one of its names.
bool sameApplication(const std::string& ownExecutable, const std::string& otherExecutable);
// Same id, owner, start time and executable: the very process that was recorded.
bool sameProcess(const processInfo& a, const processInfo& b);

// How long the replacement gives an older instance: for the quit exchange,
// to exit once asked (and again after the re-check), and to be gone once ended.
// Tests on a loaded machine widen the waits that decide which way it goes.
struct ReplaceLimits {
  std::chrono::milliseconds quit{3000};
  std::chrono::milliseconds exit{3000};
  std::chrono::milliseconds ended{3000};
};

// Asks the control panel at `address` to quit the program behind it; true when
// the request was accepted. Limited to `limit` within ctx.
bool requestQuit(const base::Context& ctx, const std::string& address,
                 std::chrono::milliseconds limit = ReplaceLimits{}.quit);

// True once none of the processes is present (ended, or its id now belongs to
// another process); false when `limit` passes or ctx ends first.
bool waitGone(const base::Context& ctx, const std::vector<processInfo>& processes, std::chrono::milliseconds limit);

// Describes the process again and, with force, ends it if it is still the one
// recorded. A process that has ended or changed is left alone without error.
base::Result<void> stopVerified(const processInfo& info, bool force);
base::Result<void> stopProcess(const processInfo& info);

// ReplaceIncludingLegacy with the given limits.
base::Result<void> replaceWithin(const base::Context& ctx, const std::vector<std::string>& current,
                                 const std::vector<std::string>& former, const LogFunc& log,
                                 const std::vector<std::string>& panels, const ReplaceLimits& limits);

}  // namespace instance
