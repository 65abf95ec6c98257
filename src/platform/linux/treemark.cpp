#include "platform/linux/treemark.h"

#include <mutex>

#include "base/random.h"

namespace platform::posix {

namespace {
constexpr size_t kIdLength = 16;

bool Hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
}  // namespace

base::Result<std::string> RunId() {
  static std::mutex mu;
  static std::string id;
  std::lock_guard l(mu);
  if (id.empty()) {
    auto made = base::RandomHex(kIdLength / 2);
    if (!made) return base::Fail(made.error());
    id = *made;
  }
  return id;
}

base::Result<std::string> NewTreeMarker() {
  auto run = RunId();
  if (!run) return base::Fail(run.error());
  auto tree = base::RandomHex(kIdLength / 2);
  if (!tree) return base::Fail(tree.error());
  return *run + "." + *tree;
}

bool IsRunId(std::string_view text) { return text.size() == kIdLength && Hex(text); }

std::string_view RunOfMarker(std::string_view marker) {
  size_t dot = marker.find('.');
  if (dot == std::string_view::npos) return {};
  std::string_view run = marker.substr(0, dot);
  return IsRunId(run) ? run : std::string_view{};
}

}  // namespace platform::posix
