#pragma once
// URLs as the authorisation checks look at them: every component kept apart,
// parsed strictly (RFC 3986), so a check on one part cannot be fooled by
// another.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace net {

struct URL {
  std::string scheme;     // lower-cased
  bool hasUserInfo = false;
  std::string host;       // as written; IPv6 without brackets
  bool hostIsIP = false;  // IPv4 or IPv6 literal
  std::string port;       // "" when absent or empty
  bool hasPort = false;   // a ":" after the host, even with no digits
  std::string path;       // percent-decoded
  std::string rawPath;    // as written
  bool hasQuery = false;  // a "?" is present (maybe with nothing after it)
  std::string rawQuery;
  bool hasFragment = false;
  std::string fragment;

  // scheme "://" host [":" port]; IPv6 hosts in brackets.
  std::string Origin() const;
  // The whole URL again, with the query replaced.
  std::string WithQuery(std::string_view rawQuery) const;
};

// Absolute URLs only ("https://host/path?query#fragment").
base::Result<URL> ParseURL(std::string_view text);

struct HostPort {
  std::string host;  // IPv6 without brackets
  std::string port;  // as written, not checked
};
// Splits "host:port" or "[v6]:port". Errors read as the usual resolver words:
// "address 127.0.0.1: missing port in address", "...: too many colons in
// address", "...: missing ']' in address", "...: unexpected '[' in address".
base::Result<HostPort> SplitHostPort(std::string_view address);
// "localhost", or an IP literal of a loopback address (127.0.0.0/8, ::1, or
// an IPv4-mapped 127.x address).
bool LoopbackHost(std::string_view host);

// The key under which a client address is counted: the address in lower case,
// an IPv6 address by its /64 (one subscriber's network, every address of which
// its owner may use). Loopback and "" give "": no outside address is known.
std::string SourceKey(std::string_view address);

}  // namespace net
