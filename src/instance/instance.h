#pragma once
// One instance per user: a start-up lock that serialises starts, and the
// replacement that frees the ports of an older instance of this program before
// the new one binds them. A process is ended only after its owner, start time
// and executable have been checked, and checked again just before.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace instance {

using LogFunc = std::function<void(std::string_view)>;
// Unlocks and closes the lock file; a second call does nothing.
using ReleaseFunc = std::function<void()>;

// Waits (bounded by ctx) for the start-up lock "desktop.lock" in
// <user cache dir>/Veldrin/startup and takes it.
base::Result<ReleaseFunc> Acquire(const base::Context& ctx);
// The same in a given folder (tests).
base::Result<ReleaseFunc> acquireAt(const base::Context& ctx, const std::string& dir);

// Frees the ports of `current` and `former` (host:port, loopback only): a port
// held by an older instance of this program run by the same user is freed by
// asking it to quit through its control panel (tried at `panels` in order),
// else by ending the verified process. Any other holder of a current port
// stops the start with an error and is left alone; former-only ports that
// cannot be freed are skipped. `log` may be empty.
base::Result<void> ReplaceIncludingLegacy(const base::Context& ctx, const std::vector<std::string>& current,
                                          const std::vector<std::string>& former, const LogFunc& log,
                                          const std::vector<std::string>& panels);

// Ends what runs of this program that died without ending their commands left
// running, and records this run in the data directory for a later start (see
// platform::StartRunRecord). Failures are logged and the start goes on. The
// returned function removes this run's record at a clean end.
ReleaseFunc EndLeftovers(const std::string& dataDir, const LogFunc& log);

}  // namespace instance
