#pragma once
// The two HTTP run modes, desktop and http: take over from an older instance,
// move the former default ports, then serve the connection service and the
// control panel (and in desktop mode the tray and the app window) until the
// shutdown context ends, and stop everything in order.
#include <string>
#include <vector>

#include "app/options.h"
#include "base/context.h"
#include "base/result.h"
#include "guard/config.h"

namespace guard {
class Manager;
}

namespace app {

// The ports earlier versions used by default, and the ones that replace them.
inline constexpr int kFormerMCPPort = 8927, kMCPPort = 18927;
inline constexpr int kFormerPanelPort = 8926, kPanelPort = 18926;

// Saves the configuration with the former default ports replaced, when it
// holds either.
base::Result<void> isolatePreviewPorts(guard::Manager& manager);

// The addresses a start uses and frees, computed from the options and the
// stored (not yet migrated) configuration.
struct StartAddresses {
  std::string panel, mcp;
  std::vector<std::string> former;  // ports this start migrates away from
  std::vector<std::string> panels;  // where an older instance's panel may answer
};
StartAddresses startAddresses(const Options& opts, const guard::Config& stored);

// Frees the ports (older instance of this program) and migrates them.
base::Result<void> takeOver(const Options& opts, guard::Manager& manager, const base::Context& startupWindow);

// Serves until shutdown ends (nothing) or the control panel fails (its error).
// `quit` ends shutdown; `release` frees the start-up lock once started.
base::Result<void> runHTTP(const Options& opts, guard::Manager& manager, const base::Context& shutdown,
                           const base::CancelFunc& quit, const std::function<void()>& release);

}  // namespace app
