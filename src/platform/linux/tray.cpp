#include "platform/tray.h"

namespace platform {

base::Result<void> StartTray(const base::Context&, std::function<void()>, std::function<void()>) {
  // No notification area is offered on this desktop yet; the program runs on
  // without one.
  return base::Fail(std::string(kTrayUnavailable));
}

}  // namespace platform
