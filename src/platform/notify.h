#pragma once
// Desktop notices: a short message the desktop shows on its own, which the
// owner can click. On Windows it is the tray icon's balloon, so there is none
// without the tray; on Linux it goes to the desktop's notification service on
// the session bus.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace platform {

// Why a notice was not shown.
inline constexpr std::string_view kNoticeNoBus = "无法连接会话总线";
inline constexpr std::string_view kNoticeNoService = "桌面通知服务不可用";
inline constexpr std::string_view kNoticeNoTray = "系统托盘不可用";
inline constexpr std::string_view kNoticeRefused = "无法显示托盘通知";

struct Notice {
  std::string title, body;
  // Runs on a thread of its own when the owner clicks the notice.
  std::function<void()> activate;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows the notice without waiting for the desktop; a notice that cannot be
  // shown is reported to the notifier's failure function, once.
  virtual void Show(Notice notice) = 0;
};

// Notices until shutdown ends (later ones are dropped). failed is called, on
// the notifier's own thread or the caller's, with why a notice was not shown.
std::shared_ptr<Notifier> StartNotifier(const base::Context& shutdown,
                                        std::function<void(const base::Error&)> failed);

}  // namespace platform
