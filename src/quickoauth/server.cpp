/*
 * Runs a small OAuth authorization server for one HTTPS resource whose address may change at run
 * time. A client registers, opens an authorization request that waits for a decision, and trades
 * the resulting code for an access and a refresh token; a wrapping handler then admits requests
 * carrying such a token. Handle() resolves the current address, locks the shared tables, prunes
 * them and then dispatches, and the endpoint methods rely on that order. Tokens descending from
 * one code share a family, so a replayed code or refresh token ends them together.
 */
#include "quickoauth/server.h"

#include <algorithm>
#include <set>

#include "base/encoding.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "net/url.h"
#include "tunnel/domains.h"

namespace quickoauth {

namespace json = base::json;
using namespace std::chrono_literals;
using Form = std::vector<std::pair<std::string, std::string>>;

namespace {

constexpr std::size_t kMaxBody = 16384;
constexpr std::size_t kMaxUserAgent = 200;
// Longest bearer value Wrap() will hash or compare. Tokens issued here have 26 characters; a
// legacy token has to fit this limit too, or it can never match.
constexpr std::size_t kMaxBearer = 256;
constexpr std::string_view kResourcePath = "/.well-known/oauth-protected-resource";

// 128 random bits as 26 base32 characters.
std::string RandomValue() {
  auto bytes = base::RandomBytes(16);
  if (!bytes) std::abort();  // without randomness no credential may be made
  return base::Base32Encode(*bytes);
}

// The code a waiting page shows so the owner can match it with the request
// in the control panel: six characters no one confuses (no 0/O, 1/I/L).
std::string MatchCode() {
  constexpr std::string_view kAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
  // Largest multiple of the alphabet size that fits a byte: 31 characters give 256 / 31 * 31 =
  // 248. Bytes 248 to 255 are thrown away, because taking them modulo 31 would make the first
  // eight letters more likely than the rest.
  constexpr unsigned kUnbiased = 256 / kAlphabet.size() * kAlphabet.size();
  std::string out;
  while (out.size() < 6) {
    auto bytes = base::RandomBytes(16);
    if (!bytes) continue;  // the system's source does not fail in practice
    for (unsigned char b : *bytes) {
      if (b < kUnbiased && out.size() < 6) out += kAlphabet[b % kAlphabet.size()];
    }
  }
  return out;
}

// Printable ASCII only, at most `limit` characters: what a client says of
// itself is shown to the owner, never interpreted.
std::string Printable(std::string_view s, std::size_t limit) {
  std::string out;
  for (char c : s) {
    if (out.size() >= limit) break;
    out += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return out;
}

// Value of the first pair with this key. An absent key and an empty value both give "", so callers
// that must tell them apart also ask Has().
std::string First(const Form& form, std::string_view key) {
  for (const auto& [k, v] : form) {
    if (k == key) return v;
  }
  return "";
}

bool Has(const Form& form, std::string_view key) {
  return std::any_of(form.begin(), form.end(), [&](const auto& kv) { return kv.first == key; });
}

// True when the length lies within both bounds, inclusive, and each character is an ASCII letter,
// a digit or one of `extra`. The ranges are spelled out so that the locale has no say.
bool MatchesChars(std::string_view s, std::size_t minLen, std::size_t maxLen, std::string_view extra) {
  if (s.size() < minLen || s.size() > maxLen) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              extra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

json::Value Strings(const std::vector<std::string>& v) {
  std::vector<json::Value> items;
  for (const auto& s : v) items.push_back(json::Value::String(s));
  return json::Value::Array(std::move(items));
}

// HTTP Basic credentials, as browsers and OAuth clients send them.
bool BasicAuth(std::string_view header, std::string& user, std::string& pass) {
  // The scheme name is matched without regard to case, but exactly one space must follow it.
  // `user` and `pass` are written only on success.
  constexpr std::string_view prefix = "Basic ";
  if (header.size() < prefix.size() || !base::EqualFoldASCII(header.substr(0, prefix.size()), prefix)) return false;
  std::string_view enc = header.substr(prefix.size());
  // Standard base64 with padding; translate to the URL alphabet for our decoder.
  if (enc.size() % 4 != 0) return false;
  std::string u(enc);
  while (!u.empty() && u.back() == '=') u.pop_back();
  // Base64 padding is at most two characters, so "ab==" passes this test and "a===" does not.
  if (enc.size() - u.size() > 2) return false;
  // The input has to be in the standard alphabet. Characters that belong to the URL alphabet alone
  // are refused, otherwise one credential could be spelled in two ways.
  for (char& c : u) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
    else if (c == '-' || c == '_') return false;
  }
  auto dec = base::Base64URLDecode(u, base::Base64Mode::kStrict);
  if (!dec) return false;
  // The first colon separates the two parts, so a password may contain colons and a user name may
  // not, unless it is percent-encoded.
  auto colon = dec->find(':');
  if (colon == std::string::npos) return false;
  user = dec->substr(0, colon);
  pass = dec->substr(colon + 1);
  return true;
}

// The one-second refresh makes the browser ask for the same address again, which is how
// authorize() gets the chance to answer once a decision has been recorded. No script is needed.
constexpr std::string_view kWaitingPageHead =
    "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<meta http-equiv=\"refresh\" content=\"1\">\n<title>Veldrin 连接授权</title>\n<style>\n"
    "body{margin:0;padding:24px;background:#eef2f7;color:#1f2937;"
    "font:17px/1.6 system-ui,-apple-system,\"Segoe UI\",\"Microsoft YaHei\",\"PingFang SC\",sans-serif}\n"
    "main{max-width:600px;margin:40px auto;background:#fff;border:1px solid #d9e0ea;border-radius:12px;"
    "padding:24px 28px}\n"
    "h1{font-size:24px;margin:0 0 16px}\n"
    "code{overflow-wrap:anywhere;word-break:break-all}\n"
    "</style>\n</head>\n<body>\n<main>\n<h1>请在本机控制台允许此连接</h1>\n";

// The key under which a requester is counted: its address in lower case, an
// IPv6 address by its /64 (one subscriber's network, every address of which
// its owner may use). Loopback gives "": a tunnel that passes no address on
// makes everyone appear to come from there.
std::string AddressKey(std::string_view address) {
  // Example: "2001:DB8::1" becomes head {2001, db8} and tail {1}; head is filled with zeros to
  // seven groups, the tail makes eight, and the key is "2001:db8:0:0::/64". Other addresses in
  // that /64 give the same key.
  std::string a(address);
  for (auto& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (a.empty() || net::LoopbackHost(a)) return "";
  if (a.find(':') == std::string::npos) return a;
  // Appends the groups of a colon-separated run to `out` and returns false on anything that is not
  // one to four lower-case hex digits. An empty run is valid and adds nothing, as happens on one
  // side of "::".
  auto split = [](std::string_view s, std::vector<std::string>& out) {
    while (!s.empty()) {
      auto colon = s.find(':');
      std::string_view g = s.substr(0, colon);
      if (g.empty() || g.size() > 4 || g.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
      // Drops leading zeros but keeps the last digit: "0db8" becomes "db8" and "0000" becomes "0".
      // Without this, two spellings of one network would be counted apart.
      g.remove_prefix(std::min(g.find_first_not_of('0'), g.size() - 1));
      out.emplace_back(g);
      if (colon == std::string_view::npos) break;
      s.remove_prefix(colon + 1);
      if (s.empty()) return false;  // a trailing single ":"
    }
    return true;
  };
  std::vector<std::string> head, tail;
  auto gap = a.find("::");
  if (gap == std::string::npos) {
    if (!split(a, head) || head.size() != 8) return a;  // not plain IPv6: counted as written
  } else {
    // "::" stands for at least one group, so no more than seven may be written out. An address
    // ending in dotted IPv4 fails in split() and is counted as written.
    if (!split(std::string_view(a).substr(0, gap), head) || !split(std::string_view(a).substr(gap + 2), tail) ||
        head.size() + tail.size() > 7) {
      return a;
    }
    head.resize(8 - tail.size(), "0");
    head.insert(head.end(), tail.begin(), tail.end());
  }
  return head[0] + ":" + head[1] + ":" + head[2] + ":" + head[3] + "::/64";
}

}  // namespace

// Address under which a request is counted and shown. The forwarding header is read only when the
// connection itself comes from loopback, as it does through a tunnel process on this machine; for
// any other peer the socket address stands. If that address cannot be split into host and port, it
// is returned whole.
std::string requesterAddress(const net::Request& r) {
  auto peer = net::SplitHostPort(r.RemoteAddr());
  std::string own = peer ? peer->host : r.RemoteAddr();
  if (!peer || !net::LoopbackHost(peer->host)) return own;
  const std::string header = r.Header().Value("Cf-Connecting-Ip");
  // The limit of 45 characters below is the longest text form of an IPv6 address: six groups with
  // their colons take 30, and a dotted IPv4 ending takes up to 15.
  std::string_view told = base::TrimSpace(header);
  // An address and nothing else: no list, no port, nothing to smuggle into a page or a log.
  if (told.empty() || told.size() > 45 || told.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
    return own;
  }
  return std::string(told);
}

// SHA-256 in the URL alphabet of base64. Codes, access tokens and refresh tokens are kept under
// this value instead of their own text. It is also the form of an S256 challenge, so token() can
// compare digest(verifier) with the stored challenge directly.
std::string digest(std::string_view text) {
  auto d = base::Sha256::Sum(text);
  return base::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Decides whether a redirect URI may be registered: https, a dotted public host name, and no user
// info, port or fragment. authorize() later accepts only exact copies of registered URIs, so this
// is where their shape is settled.
bool publicCallback(std::string_view uri) {
  if (uri.size() > 2048) return false;
  auto u = net::ParseURL(uri);
  if (!u || u->scheme != "https" || u->host.empty()) return false;
  // "https://host:/" has an empty port: still a port separator we refuse.
  if (u->hasUserInfo || u->hasFragment || u->hasPort) return false;
  if (u->hostIsIP) return false;
  std::string host = u->host;
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Read as a browser reads it: a trailing dot names the same host (and would
  // slip past the suffix test), a percent escape is decoded, and a last label
  // that is a number ("127.1", "0x7f.1") makes the whole host an IPv4 address.
  if (host.find('.') == std::string::npos || host.ends_with('.') || host.find('%') != std::string::npos) {
    return false;
  }
  // The last label exists and is not empty, since the host has a dot and does not end in one. "0x"
  // with no digits after it counts as hexadecimal as well.
  std::string_view last = std::string_view(host).substr(host.rfind('.') + 1);
  bool decimal = !last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos;
  bool hex = last.starts_with("0x") && last.find_first_not_of("0123456789abcdef", 2) == std::string_view::npos;
  if (decimal || hex) return false;
  // These suffixes name hosts inside a local network or on the machine itself. The leading dot
  // limits the match to whole labels, so a name ending in ".mylocal" is not caught.
  for (std::string_view reserved : {".local", ".localhost", ".internal", ".home.arpa"}) {
    if (host.ends_with(reserved)) return false;
  }
  return true;
}

// Common exit for JSON answers, errors included. Bodies can carry tokens or client secrets, hence
// no-store. The headers have to be set before WriteHeader(), and sorted keys keep the output
// independent of insertion order.
void jsonResponse(net::ResponseWriter& w, int status, const json::Value& v) {
  auto& h = w.Header();
  h.Set("Cache-Control", "no-store");
  h.Set("Pragma", "no-cache");
  h.Set("Content-Type", "application/json");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  json::WriteOptions o;
  o.sortKeys = true;
  o.escapeLineSeparators = true;
  std::string body = json::Write(v, o);
  body.push_back('\n');
  (void)w.Write(body);
}

void oauthError(net::ResponseWriter& w, int status, std::string_view code) {
  jsonResponse(w, status, json::Value::Object({{"error", json::Value::String(std::string(code))}}));
}

// An empty clock function falls back to the system clock. Expiry times are both set and tested
// through now_, so they stay comparable when another clock is supplied.
Server::Server(ResourceFunc resource, std::string provider, NowFunc now)
    : resource_(std::move(resource)), provider_(std::move(provider)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

// Asks for the resource address anew on each call and splits it into origin and path. Every
// rejected case returns `out` with its fields unset, so callers must test `ok` before they use the
// rest.
Server::Current Server::current() const {
  Current out;
  if (!resource_) return out;
  std::string res = resource_();
  auto u = net::ParseURL(res);
  if (!u || u->scheme != "https" || u->hasUserInfo || u->hasQuery || u->hasFragment || !u->port.empty()) return out;
  std::string origin = "https://" + u->host;
  if (!allowedOrigin(origin)) return out;
  // A bare origin is refused: the path is what dispatch() requires a caller to know before it
  // serves the resource metadata.
  if (u->rawPath.empty() || u->rawPath == "/") return out;
  // The resource must be exactly origin + path, so that every later byte
  // comparison with it means what it says.
  if (res != origin + u->rawPath) return out;
  out.resource = std::move(res);
  out.origin = std::move(origin);
  out.ok = true;
  return out;
}

// Limits the origin to what the configured provider hands out. A provider name that is not listed
// here gets false, so a new one needs its own branch before any request is served.
bool Server::allowedOrigin(std::string_view origin) const {
  if (!tunnel::ValidPublicOrigin(origin)) return false;
  std::string_view host = origin.substr(8);
  // The dot in front of the domain means that only its subdomains match, not the domain itself.
  if (provider_ == "quick" || provider_.empty()) {
    return host.ends_with("." + std::string(tunnel::quickTunnelDomain));
  }
  // The provider's own service hosts can share a suffix with customer tunnels, so a matching
  // suffix is not enough and those hosts are excluded by name.
  if (provider_ == "cpolar") {
    bool suffix = std::any_of(tunnel::cpolarDomainSuffixes.begin(), tunnel::cpolarDomainSuffixes.end(),
                              [&](std::string_view s) { return host.ends_with(s); });
    bool service = std::any_of(tunnel::cpolarServiceHosts.begin(), tunnel::cpolarServiceHosts.end(),
                               [&](std::string_view s) { return host == s; });
    return suffix && !service;
  }
  if (provider_ == "natapp") return true;
  return false;
}

// An empty token turns this way in off, because Wrap() compares the legacy token only when it is
// not empty. The lock is needed because Wrap() reads it from request handlers.
void Server::SetLegacyToken(std::string token) {
  std::lock_guard lock(mu_);
  legacyToken_ = std::move(token);
}

// Removes what has expired or belongs to another resource, so a changed address drops the old
// one's records. Lookups elsewhere don't test expiry and depend on this having run under the same
// lock.
void Server::prune(const std::string& resource) {
  SysTime now = now_();
  // Skips the walk over the tables while nothing can have expired. This holds only if code that
  // adds an earlier deadline reports it through noteExpiry().
  if (!pruneAll_ && resource == prunedFor_ && now < nextExpiry_) return;
  SysTime next = SysTime::max();
  // Besides deciding, this lowers `next` for each entry that stays, so after the whole pass `next`
  // is the earliest remaining deadline.
  auto keep = [&](const std::string& res, SysTime expires) {
    if (res != resource || now >= expires) return false;
    next = std::min(next, expires);
    return true;
  };
  // Grants and codes go first, because the client step below extends registrations by those that
  // are left. In the same way refresh_ must be pruned before retired_, which keeps only families
  // that still have a refresh token.
  std::erase_if(grants_, [&](const auto& kv) { return !keep(kv.second.Resource, kv.second.Expires); });
  std::erase_if(codes_, [&](const auto& kv) { return !keep(kv.second.Grant.Resource, kv.second.Expires); });
  // A registration lives at least as long as a request or code of its own:
  // the owner may approve a request made just before a new client's time
  // runs out, and the client must still be there to collect the tokens.
  std::map<std::string, SysTime> busy;
  auto hold = [&](const std::string& id, SysTime until) {
    auto [it, fresh] = busy.emplace(id, until);
    if (!fresh) it->second = std::max(it->second, until);
  };
  for (const auto& [id, g] : grants_) hold(g.Client, g.Expires);
  for (const auto& [d, c] : codes_) hold(c.Grant.Client, c.Expires);
  std::erase_if(clients_, [&](const auto& kv) {
    SysTime until = kv.second.Expires;
    if (auto it = busy.find(kv.first); it != busy.end()) until = std::max(until, it->second);
    return !keep(kv.second.Resource, until);
  });
  std::erase_if(access_, [&](const auto& kv) { return !keep(kv.second.Resource, kv.second.Expires); });
  std::erase_if(refresh_, [&](const auto& kv) { return !keep(kv.second.Resource, kv.second.Expires); });
  // A family's redeemed tokens matter only while it has one it may redeem.
  std::set<std::string> live;
  for (const auto& [d, c] : refresh_) live.insert(c.Family);
  std::erase_if(retired_, [&](const auto& kv) { return !live.contains(kv.first); });
  // Revocation marks carry no resource, so time alone removes them and they survive a change of
  // address.
  std::erase_if(revoked_, [&](const auto& kv) {
    if (now >= kv.second) return true;
    next = std::min(next, kv.second);
    return false;
  });
  nextExpiry_ = next;
  prunedFor_ = resource;
  pruneAll_ = false;
}

// Returns false, with nothing written, when the path is not an OAuth one, so the caller can go on
// with it. True means that the response has been produced, be it an error.
bool Server::Handle(net::ResponseWriter& w, net::Request& r) {
  const std::string& path = r.Path();
  bool ours = path == kResourcePath || path.starts_with(std::string(kResourcePath) + "/") ||
              path == "/.well-known/oauth-authorization-server" || path == "/.well-known/openid-configuration" ||
              path == "/oauth/register" || path == "/oauth/authorize" || path == "/oauth/token" ||
              path == "/oauth/revoke";
  if (!ours) return false;
  Current cur = current();  // never under the lock: it asks the tunnel manager
  if (!cur.ok) {
    oauthError(w, 503, "authorization_server_unavailable");
    return true;
  }
  if (r.Host() != std::string_view(cur.origin).substr(8)) {
    oauthError(w, 421, "resource_host_mismatch");
    return true;
  }
  // Requests without an Origin header pass, as programs other than browsers usually send none. A
  // header that is present must equal our origin exactly, so "null" is refused.
  if (auto origin = r.Header().Get("Origin"); origin && *origin != cur.origin) {
    oauthError(w, 403, "invalid_origin");
    return true;
  }
  // Held until the answer is complete. The endpoint methods called from dispatch() use the tables
  // without locking, so they must not be called without this lock.
  std::lock_guard lock(mu_);
  prune(cur.resource);
  withPersistence(w, [&](net::ResponseWriter& bw) { dispatch(bw, r, cur); });
  return true;
}

// Handle() has already filtered the paths, so the final branch is reached by /oauth/token and
// /oauth/revoke alone; token() tells them apart.
void Server::dispatch(net::ResponseWriter& w, net::Request& r, const Current& cur) {
  const std::string& path = r.Path();
  if (path == kResourcePath || path.starts_with(std::string(kResourcePath) + "/")) {
    // Only at the resource's own address: the resource names the secret
    // endpoint path, so a caller must already know it to be told it.
    std::string resourcePath = cur.resource.substr(cur.origin.size());
    if (path != std::string(kResourcePath) + resourcePath) {
      net::NotFound(w, r);
      return;
    }
    metadata(w, r, cur, true);
  } else if (path == "/.well-known/oauth-authorization-server" || path == "/.well-known/openid-configuration") {
    metadata(w, r, cur, false);
  } else if (path == "/oauth/register") {
    registerClient(w, r, cur.resource);
  } else if (path == "/oauth/authorize") {
    authorize(w, r, cur.resource);
  } else {
    token(w, r, cur.resource);
  }
}

// Both documents are built from `cur` on each request, so they follow the address when it changes.
void Server::metadata(net::ResponseWriter& w, net::Request& r, const Current& cur, bool resourceDoc) {
  if (r.Method() != "GET") {
    oauthError(w, 405, "method_not_allowed");
    return;
  }
  auto S = [](std::string s) { return json::Value::String(std::move(s)); };
  if (resourceDoc) {
    jsonResponse(w, 200,
                 json::Value::Object({{"resource", S(cur.resource)},
                                      {"authorization_servers", Strings({cur.origin})},
                                      {"scopes_supported", Strings({"mcp"})},
                                      {"bearer_methods_supported", Strings({"header"})}}));
    return;
  }
  // These lists describe what registerClient(), authorize() and token() accept; change them
  // together.
  jsonResponse(
      w, 200,
      json::Value::Object({
          {"issuer", S(cur.origin)},
          {"authorization_endpoint", S(cur.origin + "/oauth/authorize")},
          {"token_endpoint", S(cur.origin + "/oauth/token")},
          {"registration_endpoint", S(cur.origin + "/oauth/register")},
          {"revocation_endpoint", S(cur.origin + "/oauth/revoke")},
          {"response_types_supported", Strings({"code"})},
          {"grant_types_supported", Strings({"authorization_code", "refresh_token"})},
          {"code_challenge_methods_supported", Strings({"S256"})},
          {"token_endpoint_auth_methods_supported", Strings({"none", "client_secret_basic", "client_secret_post"})},
          {"scopes_supported", Strings({"mcp"})},
      }));
}

// Checks the whole request and the limits before anything is stored, so a refused registration
// leaves no trace in clients_.
void Server::registerClient(net::ResponseWriter& w, net::Request& r, const std::string& resource) {
  if (r.Method() != "POST") {
    oauthError(w, 405, "method_not_allowed");
    return;
  }
  // A prefix test, so that parameters such as "; charset=utf-8" are allowed.
  if (!r.Header().Value("Content-Type").starts_with("application/json")) {
    oauthError(w, 400, "invalid_client_metadata");
    return;
  }
  auto body = r.ReadBody(kMaxBody);
  if (!body) {
    oauthError(w, 400, "invalid_client_metadata");
    return;
  }
  auto doc = json::Parse(*body);
  std::vector<std::string> redirects, grantTypes, responseTypes;
  std::string name, method;
  if (!doc || !doc->IsObject() || !json::DecodeStrings(*doc, "redirect_uris", redirects) ||
      !json::DecodeString(*doc, "client_name", name) || !json::DecodeString(*doc, "token_endpoint_auth_method", method) ||
      !json::DecodeStrings(*doc, "grant_types", grantTypes) || !json::DecodeStrings(*doc, "response_types", responseTypes)) {
    oauthError(w, 400, "invalid_client_metadata");
    return;
  }
  if (redirects.empty() || redirects.size() > 10 || name.size() > 120) {
    oauthError(w, 400, "invalid_client_metadata");
    return;
  }
  if (!std::all_of(redirects.begin(), redirects.end(), [](const std::string& u) { return publicCallback(u); })) {
    oauthError(w, 400, "invalid_redirect_uri");
    return;
  }
  for (const auto& g : grantTypes) {
    if (g != "authorization_code" && g != "refresh_token") {
      oauthError(w, 400, "invalid_client_metadata");
      return;
    }
  }
  for (const auto& t : responseTypes) {
    if (t != "code") {
      oauthError(w, 400, "invalid_client_metadata");
      return;
    }
  }
  // Default for a client that names no method, as the registration standard has it. Such a client
  // gets a secret and must send it by HTTP Basic.
  if (method.empty()) method = "client_secret_basic";
  if (method != "none" && method != "client_secret_basic" && method != "client_secret_post") {
    oauthError(w, 400, "invalid_client_metadata");
    return;
  }
  std::string from = requesterAddress(r);
  std::string key = AddressKey(from);
  // Counts registrations from the same network that have not yet obtained tokens. An empty key,
  // meaning loopback, is never counted, so only the overall limit applies there.
  auto fresh = std::count_if(clients_.begin(), clients_.end(), [&](const auto& kv) {
    return !kv.second.Approved && !key.empty() && AddressKey(kv.second.RemoteAddr) == key;
  });
  if (clients_.size() >= kMaxClients || static_cast<std::size_t>(fresh) >= kMaxClientsPerAddress) {
    oauthError(w, 429, "registration_limit");
    return;
  }
  std::string id = RandomValue();
  // A public client gets no secret, and authenticate() lets it through before looking at the
  // stored hash. For the others this response is the one place the secret appears; the table keeps
  // its digest.
  std::string secret = method == "none" ? "" : RandomValue();
  SysTime now = now_();
  client c{name, method, digest(secret), resource, redirects, now + kNewClientLife, from, false};
  noteExpiry(c.Expires);
  clients_[id] = c;
  auto seconds = [](SysTime t) {  // whole Unix seconds, rounded up: at that second the registration is gone
    auto s = std::chrono::ceil<std::chrono::seconds>(t.time_since_epoch());
    return static_cast<std::int64_t>(s.count());
  };
  // Rounded down, unlike the expiry, so the stated time of issue is never in the future.
  auto issuedAt = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  json::Value out = json::Value::Object({
      {"client_id", json::Value::String(id)},
      {"client_id_issued_at", json::Value::Int(issuedAt)},
      // Unless the client is given tokens by then, which keeps it for longer.
      {"client_secret_expires_at", json::Value::Int(seconds(c.Expires))},
      {"redirect_uris", Strings(redirects)},
      {"token_endpoint_auth_method", json::Value::String(method)},
      {"grant_types", Strings({"authorization_code", "refresh_token"})},
      {"response_types", Strings({"code"})},
  });
  if (!secret.empty()) out.Add("client_secret", json::Value::String(secret));
  jsonResponse(w, 201, out);
}

// Page shown while a grant is undecided. The name and the redirect address come from the client,
// so they must stay escaped. The name is left empty if the registration is gone.
std::string Server::waitingPage(const grant& g) {
  std::string name;
  if (auto it = clients_.find(g.Client); it != clients_.end()) name = it->second.Name;
  std::string page(kWaitingPageHead);
  page += "<p>客户端：<strong>" + net::HTMLEscape(name) + "</strong></p>\n";
  page += "<p>返回地址：<code>" + net::HTMLEscape(g.Redirect) + "</code></p>\n";
  page += "<p>核对码：<strong class=\"code\">" + net::HTMLEscape(g.MatchCode) + "</strong></p>\n";
  page += "<p>只允许控制台中显示同一核对码的请求；核对码不同的请求不是本页发起的，请拒绝。</p>\n";
  page += "<p>请切换到本机正在运行的 Veldrin 控制台，在“AI 应用连接授权”中核对并允许此请求。</p>\n";
  // The ten minutes in this text repeat the grant lifetime set in authorize(); change both
  // together.
  page += "<p>确认后本页会自动返回客户端。此请求十分钟内有效；如果不认识此请求，请在控制台中拒绝。</p>\n";
  page += "</main>\n</body>\n</html>\n";
  return page;
}

// Serves two steps at one address. Without "request" it checks the client's parameters, stores a
// grant and redirects to itself with the grant's ID. With "request" it shows the waiting page
// until the grant has a decision, then sends the browser back to the client with a code or an
// error.
void Server::authorize(net::ResponseWriter& w, net::Request& r, const std::string& resource) {
  if (r.Method() != "GET") {
    oauthError(w, 405, "method_not_allowed");
    return;
  }
  Form q = net::ParseQueryLenient(r.RawQuery());
  std::string requestId = First(q, "request");
  if (!requestId.empty()) {
    auto it = grants_.find(requestId);
    if (it == grants_.end()) {
      oauthError(w, 400, "expired_authorization_request");
      return;
    }
    // A copy, because the entry is erased below while its fields are still needed. An empty
    // Decision means that no answer has been given yet.
    grant g = it->second;
    if (g.Decision.empty()) {
      auto& h = w.Header();
      h.Set("Content-Type", "text/html; charset=utf-8");
      h.Set("Cache-Control", "no-store");
      h.Set("Referrer-Policy", "no-referrer");
      h.Set("Content-Security-Policy",
            "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
      w.WriteHeader(200);
      (void)w.Write(waitingPage(g));
      return;
    }
    // Erased before the answer goes out, so one decision yields at most one code. Loading the
    // address again reports an expired request.
    grants_.erase(it);
    auto target = net::ParseURL(g.Redirect);
    if (!target) {  // registered URIs always parse; a damaged state file is answered like an expired request
      oauthError(w, 400, "expired_authorization_request");
      return;
    }
    // Keys in ascending order; values of one key keep their order. The
    // client's own pairs go back exactly as it registered them (";" and
    // all); only the keys this answer sets are replaced.
    std::multimap<std::string, std::string> params;  // key → "key=value" as sent
    // Example: the registered query "b=2&a=1" with state "s" and an approval gives
    // "a=1&b=2&code=...&state=s".
    std::string_view query = target->rawQuery;
    while (!query.empty()) {
      auto amp = query.find('&');
      std::string_view part = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (part.empty()) continue;
      // The decoded name is the sorting key, so a registered "%63ode=x" is recognised as "code"
      // and replaced. A name that cannot be decoded is used as it stands.
      auto key = net::QueryUnescape(part.substr(0, part.find('=')));
      params.emplace(key ? *key : std::string(part.substr(0, part.find('='))), std::string(part));
    }
    auto set = [&](const std::string& k, const std::string& v) {
      params.erase(k);
      params.emplace(k, net::EncodeQuery({{k, v}}));
    };
    set("state", g.State);
    if (g.Decision == "deny") {
      set("error", "access_denied");
    } else {
      // The code itself goes only into the redirect. The record, valid for 90 seconds, holds a
      // copy of the grant because token() has to check client, redirect address and challenge
      // after the grant is gone.
      std::string c = RandomValue();
      code record{g, now_() + 90s};
      noteExpiry(record.Expires);
      codes_[digest(c)] = record;
      set("code", c);
    }
    std::string encoded;
    for (const auto& [k, pair] : params) encoded += (encoded.empty() ? "" : "&") + pair;
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("Referrer-Policy", "no-referrer");
    net::Redirect(w, r, target->WithQuery(encoded), 302);
    return;
  }

  std::string clientId = First(q, "client_id"), redirect = First(q, "redirect_uri");
  auto c = clients_.find(clientId);
  // The redirect address must equal a registered one byte for byte. Errors in this step are
  // answered here and not sent to the redirect address.
  if (c == clients_.end() ||
      std::find(c->second.Redirects.begin(), c->second.Redirects.end(), redirect) == c->second.Redirects.end()) {
    oauthError(w, 400, "invalid_client_or_redirect_uri");
    return;
  }
  std::string scope = First(q, "scope"), state = First(q, "state"), challenge = First(q, "code_challenge");
  // An S256 challenge is 32 bytes in unpadded base64url, which is always 43 characters. The
  // resource parameter is mandatory and must equal the current one, while the scope may be left
  // out.
  if (First(q, "response_type") != "code" || First(q, "code_challenge_method") != "S256" ||
      !MatchesChars(challenge, 43, 43, "_-") || !Has(q, "resource") || First(q, "resource") != resource ||
      !(scope.empty() || scope == "mcp") || state.size() > 2048) {
    oauthError(w, 400, "invalid_request");
    return;
  }
  const std::string requester = requesterAddress(r);
  if (!roomForRequest(clientId, requester)) {
    oauthError(w, 429, "authorization_limit");
    return;
  }
  grant g{RandomValue(), clientId, redirect, state, challenge, resource, "", now_() + 10min};
  g.MatchCode = MatchCode();
  g.RemoteAddr = requester;
  g.UserAgent = Printable(r.Header().Value("User-Agent"), kMaxUserAgent);
  noteExpiry(g.Expires);
  grants_[g.ID] = g;
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Referrer-Policy", "no-referrer");
  // The new address holds nothing but the grant's ID. The refreshing page therefore polls this one
  // grant; refreshing the original address would create another grant every second.
  net::Redirect(w, r, "/oauth/authorize?request=" + net::QueryEscape(g.ID), 303);
}

// Works out which method the request used and demands that it is the one registered. `clientId`
// may be set even when the result is false, so it counts only after true.
bool Server::authenticate(net::Request& r, const Form& form, std::string& clientId) {
  std::string formId = First(form, "client_id");
  std::string secret = First(form, "client_secret");
  bool secretPresent = Has(form, "client_secret");
  std::string presented;
  std::string auth = r.Header().Value("Authorization");
  if (!auth.empty()) {
    std::string user, pass;
    // A secret in both the header and the body is refused, even if the two agree.
    if (!BasicAuth(auth, user, pass) || secretPresent) return false;
    // Clients form-encode both parts before joining them, so "a%3Ab" stands for "a:b".
    auto u = net::QueryUnescape(user), p = net::QueryUnescape(pass);
    if (!u || !p) return false;
    if (!formId.empty() && formId != *u) return false;
    presented = "client_secret_basic";
    clientId = *u;
    secret = *p;
  } else {
    // Presence decides, not content: an empty client_secret still counts as client_secret_post and
    // so fails for a public client.
    presented = secretPresent ? "client_secret_post" : "none";
    clientId = formId;
  }
  auto c = clients_.find(clientId);
  // Without the method test, a client registered with a secret could get in by sending its ID
  // alone.
  if (c == clients_.end() || c->second.Method != presented) return false;
  if (presented == "none") return true;
  return base::ConstantTimeEqual(digest(secret), c->second.SecretHash);
}

void Server::revokeFamily(const std::string& name) {
  // A copy: the name usually lives in a token record that forgetting the
  // family erases, and it is still compared with after that.
  const std::string family = name;
  // As long as the refresh token lifetime in issue(), so the mark lasts at least until every token
  // already issued to the family would have expired.
  SysTime until = now_() + 24h;
  revoked_[family] = until;
  noteExpiry(until);
  forgetFamily(family);  // its tokens can never be used again: they leave the tables now
}

// Drops a family's tokens without marking it revoked; token() also uses it to make room. Iterators
// to erased entries in access_ or refresh_ are invalid afterwards.
void Server::forgetFamily(const std::string& family) {
  std::erase_if(access_, [&](const auto& kv) { return kv.second.Family == family; });
  std::erase_if(refresh_, [&](const auto& kv) { return kv.second.Family == family; });
  retired_.erase(family);
}

// Checks the table limits first, then the shares of this client and of this network. Loopback
// requesters have an empty key and are held to the other limits only.
bool Server::roomForRequest(const std::string& clientId, const std::string& address) const {
  if (grants_.size() >= kMaxGrants || codes_.size() >= kMaxCodes) return false;
  std::string key = AddressKey(address);
  std::size_t ofClient = 0, ofAddress = 0;
  for (const auto& [id, g] : grants_) {
    if (g.Client == clientId) ++ofClient;
    if (!key.empty() && AddressKey(g.RemoteAddr) == key) ++ofAddress;
  }
  return ofClient < kMaxGrantsPerClient && ofAddress < kMaxGrantsPerAddress;
}

// Handles both exchange and revocation. The client is authenticated before anything else is looked
// up, and codes and tokens are then honoured only for the client they were issued to.
void Server::token(net::ResponseWriter& w, net::Request& r, const std::string& resource) {
  if (r.Method() != "POST") {
    oauthError(w, 405, "method_not_allowed");
    return;
  }
  auto body = r.ReadBody(kMaxBody);
  if (!body || !r.Header().Value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    oauthError(w, 400, "invalid_request");
    return;
  }
  // The body only: a URL's query ends up in logs and histories, no place for
  // a secret, a code or a verifier.
  auto bodyForm = net::ParseQuery(*body);
  if (!bodyForm) {
    oauthError(w, 400, "invalid_request");
    return;
  }
  Form form = std::move(*bodyForm);
  std::string clientId;
  if (!authenticate(r, form, clientId)) {
    // A client that tried HTTP authentication is told the scheme it must use.
    if (!r.Header().Value("Authorization").empty()) w.Header().Set("WWW-Authenticate", "Basic realm=\"oauth\"");
    oauthError(w, 401, "invalid_client");
    return;
  }
  std::string target = First(form, "resource");
  if (!target.empty() && target != resource) {
    oauthError(w, 400, "invalid_target");
    return;
  }
  // The family of a refresh token this client has already redeemed, or "".
  auto retiredFamily = [&](const std::string& d) {
    // Returns the name by value, which matters because revokeFamily() erases the retired_ entry it
    // came from.
    for (const auto& [family, past] : retired_) {
      if (past.Client == clientId && std::find(past.Digests.begin(), past.Digests.end(), d) != past.Digests.end()) {
        return family;
      }
    }
    return std::string();
  };
  // Revoking either kind of token, even a refresh token already redeemed, ends its whole family.
  // The answer is 200 whether or not the token was known, so it reveals nothing about it.
  if (r.Path() == "/oauth/revoke") {
    std::string d = digest(First(form, "token"));
    if (auto it = refresh_.find(d); it != refresh_.end() && it->second.Client == clientId) revokeFamily(it->second.Family);
    if (auto it = access_.find(d); it != access_.end() && it->second.Client == clientId) revokeFamily(it->second.Family);
    if (auto family = retiredFamily(d); !family.empty()) revokeFamily(family);
    jsonResponse(w, 200, json::Value::Object());
    return;
  }
  // Tested before a code or refresh token is redeemed, so a client turned away here can try again
  // with the same one. Revocation comes earlier and still works when the tables are full.
  if (access_.size() >= kMaxAccess || refresh_.size() >= kMaxRefresh) {
    oauthError(w, 429, "token_limit");
    return;
  }
  std::string grantType = First(form, "grant_type");
  if (grantType == "authorization_code") {
    auto it = codes_.find(digest(First(form, "code")));
    // A non-empty Family marks a redeemed code. The record stays in codes_ until it expires, so
    // that a second use can be recognised.
    if (it != codes_.end() && it->second.Grant.Client == clientId && !it->second.Family.empty()) {
      // A code comes back: whoever sent it first may not have been this
      // client, so the tokens of that exchange end.
      revokeFamily(it->second.Family);
      oauthError(w, 400, "invalid_grant");
      return;
    }
    std::string verifier = First(form, "code_verifier");
    // A wrong verifier or redirect address leaves Family empty, so the failed attempt does not use
    // up the code.
    if (it == codes_.end() || it->second.Grant.Client != clientId || !it->second.Family.empty() ||
        First(form, "redirect_uri") != it->second.Grant.Redirect || !MatchesChars(verifier, 43, 128, "._~-") ||
        !base::ConstantTimeEqual(digest(verifier), it->second.Grant.Challenge)) {
      oauthError(w, 400, "invalid_grant");
      return;
    }
    std::string family = RandomValue();
    it->second.Family = family;
    // Room among the client's own families: the one refreshed least recently goes.
    std::map<std::string, SysTime> families;
    // All refresh tokens get the same lifetime, so the earliest expiry belongs to the family
    // refreshed longest ago. A new map entry starts at the epoch, which max() then replaces.
    for (const auto& [d, c] : refresh_) {
      if (c.Client == clientId) families[c.Family] = std::max(families[c.Family], c.Expires);
    }
    // Stops one below the limit, leaving room for the family that issue() is about to add.
    while (families.size() >= kMaxFamiliesPerClient) {
      auto oldest = std::min_element(families.begin(), families.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      forgetFamily(oldest->first);
      families.erase(oldest);
    }
    issue(w, clientId, resource, family);
    return;
  }
  // Each refresh token works once. Redeeming R1 retires its digest and issues R2 in the same
  // family; if R1 comes back, it is found in retired_ and the family is revoked, R2 included.
  if (grantType == "refresh_token") {
    std::string d = digest(First(form, "refresh_token"));
    auto it = refresh_.find(d);
    if (it == refresh_.end() || it->second.Client != clientId) {
      // Redeemed already: another copy of it is in someone's hands.
      if (auto family = retiredFamily(d); !family.empty()) revokeFamily(family);
      oauthError(w, 400, "invalid_grant");
      return;
    }
    if (revoked_.contains(it->second.Family) || it->second.Used) {
      revokeFamily(it->second.Family);
      oauthError(w, 400, "invalid_grant");
      return;
    }
    // The redeemed token leaves the table; its digest stays with the family
    // (a bounded number of them) to recognise it should it come back.
    std::string family = it->second.Family;
    refresh_.erase(it);
    retired& past = retired_[family];
    past.Client = clientId;
    past.Digests.push_back(d);
    // The oldest digest goes first; a token older than those kept is then refused without revoking
    // the family.
    if (past.Digests.size() > kMaxRetiredPerFamily) past.Digests.erase(past.Digests.begin());
    issue(w, clientId, resource, family);
    return;
  }
  oauthError(w, 400, "unsupported_grant_type");
}

// Stores a new access and refresh pair for the family and writes the response. The caller must
// already have redeemed the code or refresh token.
void Server::issue(net::ResponseWriter& w, const std::string& clientId, const std::string& resource,
                   const std::string& family) {
  std::string accessToken = RandomValue(), refreshToken = RandomValue();
  SysTime now = now_();
  // The 600 seconds are repeated as expires_in in the response; change both together. Each
  // rotation also starts a fresh 24 hours for the refresh token.
  credential a{clientId, resource, family, now + 600s, false};
  credential rf{clientId, resource, family, now + 24h, false};
  // Reporting the access token's expiry is enough: it comes before the refresh token's, and the
  // pass it triggers in prune() picks up the later one.
  noteExpiry(a.Expires);
  // Requests still in flight may carry the family's previous access token;
  // any older one goes.
  std::vector<std::map<std::string, credential>::iterator> older;
  for (auto it = access_.begin(); it != access_.end(); ++it) {
    if (it->second.Family == family) older.push_back(it);
  }
  std::sort(older.begin(), older.end(),
            [](const auto& x, const auto& y) { return x->second.Expires > y->second.Expires; });
  // Sorted newest first, so this keeps one fewer than the limit and the new token fills the last
  // place. With a limit of 2, index 0 stays and the rest go. Erasing from a map leaves the other
  // iterators valid.
  for (std::size_t i = kMaxAccessPerFamily - 1; i < older.size(); ++i) access_.erase(older[i]);
  access_[digest(accessToken)] = a;
  refresh_[digest(refreshToken)] = rf;
  // A client in use stays registered.
  if (auto c = clients_.find(clientId); c != clients_.end()) {
    // max() keeps the registration from being shortened. Approved takes the client out of the
    // per-network count in registerClient().
    c->second.Expires = std::max(c->second.Expires, now + kClientIdleLife);
    c->second.Approved = true;
  }
  jsonResponse(w, 200,
               json::Value::Object({{"access_token", json::Value::String(accessToken)},
                                    {"refresh_token", json::Value::String(refreshToken)},
                                    {"token_type", json::Value::String("Bearer")},
                                    {"expires_in", json::Value::Int(600)},
                                    {"scope", json::Value::String("mcp")}}));
}

// Puts the token check in front of `next`. The returned handler keeps a pointer to this object, so
// the server must outlive it.
net::Handler Server::Wrap(net::Handler next) {
  return [this, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    Current cur = current();
    if (!cur.ok) {
      oauthError(w, 403, "tunnel_unavailable");
      return;
    }
    if (r.Host() != std::string_view(cur.origin).substr(8)) {
      oauthError(w, 421, "resource_host_mismatch");
      return;
    }
    if (auto origin = r.Header().Get("Origin"); origin && *origin != cur.origin) {
      oauthError(w, 403, "invalid_origin");
      return;
    }
    bool accepted = false;
    const std::string authorization = r.Header().Value("Authorization");
    auto fields = base::FieldsASCII(authorization);
    if (fields.size() == 2 && base::EqualFoldASCII(fields[0], "Bearer") && fields[1].size() <= kMaxBearer) {
      std::string d = digest(fields[1]);
      std::lock_guard lock(mu_);
      // The lookup below has no expiry test of its own; this call has removed expired tokens under
      // the same lock.
      prune(cur.resource);
      auto it = access_.find(d);
      accepted = it != access_.end() && !revoked_.contains(it->second.Family) && it->second.Resource == cur.resource;
      // The legacy token is tried only when no issued token matched. It has no expiry and is not
      // tied to a resource.
      if (!accepted && !legacyToken_.empty()) accepted = base::ConstantTimeEqual(fields[1], legacyToken_);
    }
    if (!accepted) {
      // Only a request for the endpoint itself gets here, so pointing at the
      // resource's own metadata tells the caller nothing it did not know.
      const std::string metadataURL = cur.origin + std::string(kResourcePath) + cur.resource.substr(cur.origin.size());
      // The error attribute is added only if credentials were sent; a request without any just
      // learns where the metadata is and which scope to ask for.
      w.Header().Set("WWW-Authenticate", std::string("Bearer ") + (authorization.empty() ? "" : "error=\"invalid_token\", ") +
                                             "resource_metadata=\"" + metadataURL + "\", scope=\"mcp\"");
      oauthError(w, 401, "invalid_token");
      return;
    }
    // The lock was released at the end of the inner block, so a slow or streaming handler does not
    // hold up other requests.
    next(w, r);
  };
}

}  // namespace quickoauth
