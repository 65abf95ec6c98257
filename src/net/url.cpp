#include "net/url.h"

#include <boost/url/parse.hpp>

namespace net {

base::Result<URL> ParseURL(std::string_view text) {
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
  out.path = u->path();
  out.hasQuery = u->has_query();
  out.rawQuery = std::string(u->encoded_query());
  out.hasFragment = u->has_fragment();
  out.fragment = u->fragment();
  return out;
}

std::string URL::Origin() const {
  std::string o = scheme + "://";
  bool v6 = host.find(':') != std::string::npos;
  o += v6 ? "[" + host + "]" : host;
  if (!port.empty()) o += ":" + port;
  return o;
}

std::string URL::WithQuery(std::string_view q) const {
  std::string s = Origin() + rawPath;
  if (!q.empty()) {
    s += "?";
    s += q;
  }
  if (hasFragment) s += "#" + fragment;
  return s;
}

}  // namespace net
