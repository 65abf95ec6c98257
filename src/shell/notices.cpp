#include "shell/notices.h"

#include "platform/notify.h"

namespace shell {

std::string requestNoticeBody(std::string_view client, std::string_view matchCode) {
  return std::string(client) + " 请求连接，核对码 " + std::string(matchCode);
}

std::string approvalsURL(std::string_view panelURL) {
  std::string url(panelURL);
  if (!url.ends_with('/')) url += '/';
  return url + std::string(kApprovalsFragment);
}

RequestNotices::RequestNotices(const base::Context& shutdown, std::function<void()> open,
                               std::function<void(std::string_view)> log)
    : notifier_(platform::StartNotifier(shutdown,
                                        [log = std::move(log)](const base::Error& why) {
                                          if (log) log(std::string(kNoticeFailed) + why.Text());
                                        })),
      open_(std::move(open)) {}

void RequestNotices::Announce(std::string_view client, std::string_view matchCode) {
  notifier_->Show({std::string(kRequestNoticeTitle), requestNoticeBody(client, matchCode), open_});
}

}  // namespace shell
