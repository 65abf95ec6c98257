/*
 * Checks the names a tunnel may be reached under: ValidPublicOrigin takes a whole origin apart and
 * hands each part of its host to ValidDNSLabel.
 */
#include "tunnel/domains.h"

#include "net/url.h"

namespace tunnel {

bool ValidDNSLabel(std::string_view l) {
  if (l.empty() || l.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(l.front()) || !alnum(l.back())) return false;
  for (char c : l) {
    if (!alnum(c) && c != '-') return false;
  }
  return true;
}

bool ValidPublicOrigin(std::string_view origin) {
  auto u = net::ParseURL(origin);
  if (!u || u->scheme != "https") return false;
  // The scheme must be written in lower case too: the origin is compared byte
  // for byte with Host and Origin headers later.
  if (!origin.starts_with("https://")) return false;
  if (u->hasUserInfo) return false;
  if (u->hasPort) return false;
  if (u->hasQuery || u->hasFragment || !u->rawPath.empty()) return false;
  const std::string& host = u->host;
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  if (u->hostIsIP) return false;
  int labels = 0;
  std::string_view rest = host;
  for (;;) {
    auto dot = rest.find('.');
    // For the last label dot is npos, and substr takes all that is left. An empty label fails, so
    // a host such as a..com is refused.
    if (!ValidDNSLabel(rest.substr(0, dot))) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (labels < 2) return false;
  // The leading dot limits the match to whole labels: app.test is refused, while my.contest
  // passes.
  for (std::string_view reserved : {".local", ".localhost", ".internal", ".invalid", ".test"}) {
    if (host.ends_with(reserved)) return false;
  }
  return true;
}

}  // namespace tunnel
