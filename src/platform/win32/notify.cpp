// Desktop notices on Windows: the tray icon's balloon, clicked through the
// icon's own messages; no tray, no balloon.
#include "platform/notify.h"

#include "platform/win32/tray.h"
#include "platform/win32/wide.h"

namespace platform {

namespace {

class TrayNotifier final : public Notifier {
 public:
  TrayNotifier(base::Context shutdown, std::function<void(const base::Error&)> failed)
      : shutdown_(std::move(shutdown)), failed_(std::move(failed)) {}

  void Show(Notice notice) override {
    if (shutdown_.Done()) return;
    const win32::Balloon shown =
        win32::ShowTrayBalloon(win32::Widen(notice.title), win32::Widen(notice.body), std::move(notice.activate));
    if (shown == win32::Balloon::kShown || !failed_) return;
    failed_(base::Error(std::string(shown == win32::Balloon::kNoTray ? kNoticeNoTray : kNoticeRefused)));
  }

 private:
  base::Context shutdown_;
  std::function<void(const base::Error&)> failed_;
};

}  // namespace

std::shared_ptr<Notifier> StartNotifier(const base::Context& shutdown, std::function<void(const base::Error&)> failed) {
  return std::make_shared<TrayNotifier>(shutdown, std::move(failed));
}

}  // namespace platform
