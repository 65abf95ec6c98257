// Only loopback ports are checked and freed: an address elsewhere is not this
// user's own instance to replace.
#include <charconv>
#include <string>

#include "instance/internal.h"
#include "net/url.h"

namespace instance {

namespace {
constexpr std::string_view kNotLoopback = "只检查本机回环端口";
constexpr std::string_view kInvalidPort = "无效的本机端口";
}  // namespace

base::Result<int> addressPort(std::string_view address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return base::Fail(hp.error());
  if (!net::LoopbackHost(hp->host)) return base::Fail(std::string(kNotLoopback));
  const std::string& p = hp->port;
  unsigned long port = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port < 1 || port > 65535) {
    return base::Fail(std::string(kInvalidPort));
  }
  return static_cast<int>(port);
}

}  // namespace instance
