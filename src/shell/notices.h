#pragma once
// A desktop notice for each new connection request waiting for the owner;
// clicking it opens the control panel on the approval card.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"

namespace platform {
class Notifier;
}

namespace shell {

inline constexpr std::string_view kRequestNoticeTitle = "新的连接请求";
// The log line of a notice that could not be shown, before the reason.
inline constexpr std::string_view kNoticeFailed = "桌面通知失败: ";
// The page's mark for its approval card.
inline constexpr std::string_view kApprovalsFragment = "#approvals";

// "<client> 请求连接，核对码 <code>"
std::string requestNoticeBody(std::string_view client, std::string_view matchCode);
// The panel's address that shows the approval card.
std::string approvalsURL(std::string_view panelURL);

class RequestNotices {
 public:
  // open runs when the owner clicks a notice; log gets one line for each
  // notice that could not be shown. Notices end with shutdown.
  RequestNotices(const base::Context& shutdown, std::function<void()> open,
                 std::function<void(std::string_view)> log);
  // Does not wait for the desktop to show it.
  void Announce(std::string_view client, std::string_view matchCode);

 private:
  std::shared_ptr<platform::Notifier> notifier_;
  std::function<void()> open_;
};

}  // namespace shell
