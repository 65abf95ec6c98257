#pragma once
// A TCP end as the program writes it, "127.0.0.1:53122" or "[::1]:53122", split
// into its host text and port, for the sources that ask the system about it.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// False unless there is a host and a port from 1 to 65535.
inline bool SplitEndpoint(std::string_view text, std::string& host, std::uint16_t& port) {
  std::string_view h, p;
  if (!text.empty() && text.front() == '[') {
    auto end = text.find("]:");
    if (end == std::string_view::npos) return false;
    h = text.substr(1, end - 1);
    p = text.substr(end + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [at, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  if (h.empty() || ec != std::errc() || at != p.data() + p.size() || value == 0 || value > 65535) return false;
  host = std::string(h);
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace platform
