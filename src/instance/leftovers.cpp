// A run that died without ending its commands (killed, crashed) leaves their
// processes running; the next start ends them before it starts any of its own.
#include "instance/instance.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace instance {

namespace {
constexpr std::string_view kLeftoversEnded = "已结束上次运行遗留的进程: ";
constexpr std::string_view kRecordFailed = "无法记录本次运行启动的进程: ";
}  // namespace

ReleaseFunc EndLeftovers(const std::string& dataDir, const LogFunc& log) {
  auto ended = platform::StartRunRecord(platform::Join(dataDir, "trees"));
  if (!ended) {
    if (log) log(std::string(kRecordFailed) + ended.error().Text());
    return [] {};
  }
  if (*ended > 0 && log) log(std::string(kLeftoversEnded) + std::to_string(*ended));
  return [] { platform::EndRunRecord(); };
}

}  // namespace instance
