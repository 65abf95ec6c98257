/*
 * Takes URLs and network addresses apart into plain strings and puts URLs back together. ParseURL
 * copies the parser's view into a URL and refuses hosts that could be read in two ways; Origin and
 * WithQuery then rebuild text from those fields. SplitHostPort works on bare addresses without the
 * URL parser. SourceKey relies on LoopbackHost to set local clients apart before it reduces an
 * address to a counting key. No state is shared, so the functions can be called in any order.
 */
#include "net/url.h"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>

namespace net {

base::Result<URL> ParseURL(std::string_view text) {
  // The result is a view into text, which is why the parts are copied into strings that can
  // outlive it. A scheme is required: "/cb" alone fails here.
  auto u = boost::urls::parse_uri(boost::core::string_view(text.data(), text.size()));
  if (!u) return base::Fail("parse " + std::string(text) + ": " + u.error().message());
  URL out;
  out.scheme = std::string(u->scheme());
  for (auto& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  out.hasUserInfo = u->has_userinfo();
  switch (u->host_type()) {
    case boost::urls::host_type::ipv4:
      out.host = std::string(u->encoded_host());
      out.hostIsIP = true;
      break;
    case boost::urls::host_type::ipv6:
      // Unlike encoded_host, this leaves the brackets off: "[::1]" is stored as "::1", and Origin
      // puts them back.
      out.host = std::string(u->encoded_host_address());
      out.hostIsIP = true;
      break;
    case boost::urls::host_type::ipvfuture:
      out.host = std::string(u->encoded_host());
      out.hostIsIP = true;
      break;
    default: {
      auto h = u->encoded_host();
      out.host = std::string(h);
      if (out.host.find('%') != std::string::npos) {
        return base::Fail("parse " + std::string(text) + ": escaped characters in host");
      }
    }
  }
  out.port = std::string(u->port());
  out.hasPort = u->has_port();
  out.rawPath = std::string(u->encoded_path());
  // After an authority the path is empty or starts with "/". The parser reads
  // "http://127.0.0.1.evil.example/cb" as the address 127.0.0.1 and a path
  // ".evil.example/cb"; a browser goes to the whole name.
  if (u->has_authority() && !out.rawPath.empty() && out.rawPath.front() != '/') {
    return base::Fail("parse " + std::string(text) + ": invalid host");
  }
  out.path = u->path();
  out.hasQuery = u->has_query();
  out.rawQuery = std::string(u->encoded_query());
  out.hasFragment = u->has_fragment();
  out.fragment = u->fragment();
  return out;
}

std::string URL::Origin() const {
  std::string o = scheme + "://";
  // A registered name or IPv4 host holds no colon, so a colon tells that brackets are needed
  // before a port can follow.
  bool v6 = host.find(':') != std::string::npos;
  o += v6 ? "[" + host + "]" : host;
  if (!port.empty()) o += ":" + port;
  return o;
}

std::string URL::WithQuery(std::string_view q) const {
  std::string s = Origin() + rawPath;
  // An empty q drops the "?" as well, even when the parsed URL had one.
  if (!q.empty()) {
    s += "?";
    s += q;
  }
  if (hasFragment) s += "#" + fragment;
  return s;
}

base::Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return base::Fail("address " + std::string(address) + ": " + std::string(why));
  };
  HostPort out;
  if (!address.empty() && address.front() == '[') {
    auto end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail("missing port in address");
    if (address[end + 1] != ':') {
      // After the bracket, "[::1]80" has no colon and lacks a port, while "[::1]x:80" has one in
      // the wrong place.
      return fail(address.substr(end + 1).find(':') == std::string_view::npos ? "missing port in address"
                                                                                : "too many colons in address");
    }
    // For "[::1]:80" end is 4: the host is the 3 characters from 1, the port starts at 6.
    out.host = std::string(address.substr(1, end - 1));
    out.port = std::string(address.substr(end + 2));
    if (out.host.find('[') != std::string::npos) return fail("unexpected '[' in address");
  } else {
    // Splitting at the last colon leaves any extra one in the host: "::1" gives host ":" and port
    // "1", refused below.
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    out.host = std::string(address.substr(0, colon));
    out.port = std::string(address.substr(colon + 1));
    if (out.host.find(':') != std::string::npos) return fail("too many colons in address");
    if (out.host.find('[') != std::string::npos) return fail("unexpected '[' in address");
  }
  if (out.host.find(']') != std::string::npos || out.port.find_first_of("[]") != std::string::npos) {
    return fail("unexpected ']' in address");
  }
  return out;
}

bool LoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  if (auto v4 = boost::urls::parse_ipv4_address(host)) return v4->is_loopback();
  if (auto v6 = boost::urls::parse_ipv6_address(host)) {
    if (v6->is_loopback()) return true;
    return v6->is_v4_mapped() && v6->to_bytes()[12] == 127;
  }
  return false;
}

std::string SourceKey(std::string_view address) {
  std::string a(address);
  // Must precede LoopbackHost, which compares "localhost" exactly.
  for (auto& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (a.empty() || LoopbackHost(a)) return "";
  if (auto v6 = boost::urls::parse_ipv6_address(a)) {
    auto bytes = v6->to_bytes();
    // Mapped addresses share eight leading zero bytes; without this case they would all be counted
    // under "0:0:0:0::/64". They get the same key as the plain IPv4 form.
    if (v6->is_v4_mapped()) {
      return std::to_string(bytes[12]) + "." + std::to_string(bytes[13]) + "." + std::to_string(bytes[14]) + "." +
             std::to_string(bytes[15]);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int g = 0; g < 4; ++g) {
      unsigned v = (static_cast<unsigned>(bytes[2 * g]) << 8) | bytes[2 * g + 1];
      std::string group;
      for (int shift = 12; shift >= 0; shift -= 4) {
        unsigned nibble = (v >> shift) & 0xf;
        // Skips leading zeros but keeps the last digit: 0x0db8 gives "db8", 0 gives "0".
        if (!group.empty() || nibble != 0 || shift == 0) group += kHex[nibble];
      }
      out += group + ":";
    }
    // The last group already ended in ":", so 2001:db8:0:1::5 becomes "2001:db8:0:1::/64".
    return out + ":/64";
  }
  return a;  // IPv4, or not an address at all: counted as written
}

}  // namespace net
