// The OAuth server's front: which paths are its own, the checks every
// request passes, the answer held back until its change of state is saved,
// and the helpers of its answers.
#include "quickoauth/server.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/sha256.h"
#include "base/strings.h"
#include "net/url.h"
#include "quickoauth/internal.h"
#include "tunnel/domains.h"

namespace quickoauth {

namespace json = base::json;
using namespace std::chrono_literals;

std::string requesterAddress(const net::Request& r) {
  auto peer = net::SplitHostPort(r.RemoteAddr());
  std::string own = peer ? peer->host : r.RemoteAddr();
  if (!r.FromRelay()) return own;
  const std::string header = r.Header().Value("Cf-Connecting-Ip");
  std::string_view told = base::TrimSpace(header);
  // An address and nothing else: no list, no port, nothing to smuggle into a page or a log.
  if (told.empty() || told.size() > 45 || told.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
    return own;
  }
  return std::string(told);
}

bool requesterLocal(const net::Request& r) { return !r.FromRelay(); }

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

namespace {

constexpr std::size_t kMaxCallback = 2048;

// A loopback callback of a native app (its own listener on this computer):
// http on 127.0.0.1, [::1] or localhost, any port or none, no user
// information, no fragment.
bool LoopbackCallback(const net::URL& u) {
  if (u.scheme != "http" || u.hasUserInfo || u.hasFragment) return false;
  if (u.hasPort && (u.port.empty() || u.port.find_first_not_of("0123456789") != std::string::npos || u.port.size() > 5)) {
    return false;
  }
  std::string host = u.host;
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

// The scheme of a URI ("" when it has none that RFC 3986 allows), lower-cased.
std::string SchemeOf(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(uri[i]);
    const bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return "";
    scheme += static_cast<char>(std::tolower(c));
  }
  return scheme;
}

// A private-use scheme of a native app: reverse-domain ("com.example.app:/cb")
// or one of the editors' own. Printable ASCII only, no fragment, and no user
// information where it has an authority.
bool PrivateSchemeCallback(std::string_view uri) {
  const std::string scheme = SchemeOf(uri);
  if (scheme.empty()) return false;
  const bool known = scheme == "cursor" || scheme == "vscode" || scheme == "vscode-insiders" || scheme == "windsurf";
  if (!known && scheme.find('.') == std::string::npos) return false;
  std::string_view rest = uri.substr(scheme.size() + 1);
  if (rest.empty()) return false;
  for (char c : rest) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '#' || c == '\\' || c == '"' || c == '<' || c == '>') return false;
  }
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2, rest.find_first_of("/?", 2) - 2);
    if (authority.find('@') != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

CallbackKind callbackKind(std::string_view uri) {
  if (uri.size() > kMaxCallback) return CallbackKind::kRefused;
  if (publicCallback(uri)) return CallbackKind::kWeb;
  const std::string scheme = SchemeOf(uri);
  if (scheme == "http" || scheme == "https") {
    auto u = net::ParseURL(uri);
    return u && LoopbackCallback(*u) ? CallbackKind::kLoopback : CallbackKind::kRefused;
  }
  return PrivateSchemeCallback(uri) ? CallbackKind::kPrivateScheme : CallbackKind::kRefused;
}

bool redirectMatches(std::string_view registered, std::string_view given) {
  if (registered == given) return true;
  // A native app's loopback listener gets whatever port is free when it
  // starts: the port alone may differ; all else stays exact.
  if (callbackKind(registered) != CallbackKind::kLoopback || callbackKind(given) != CallbackKind::kLoopback) return false;
  auto a = net::ParseURL(registered), b = net::ParseURL(given);
  return a && b && a->host == b->host && a->rawPath == b->rawPath && a->hasQuery == b->hasQuery &&
         a->rawQuery == b->rawQuery;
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

void Server::OnNewRequest(NewRequestFunc announce) {
  std::lock_guard lock(mu_);
  announce_ = std::move(announce);
}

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
  if (auto origin = r.Header().Get("Origin"); origin && *origin != cur.origin) {
    oauthError(w, 403, "invalid_origin");
    return true;
  }
  // The body comes in whole before the lock: a client that sends it slowly
  // keeps only its own request waiting.
  base::Result<std::string> body = std::string();
  if (r.Method() == "POST" && (path == "/oauth/register" || path == "/oauth/token" || path == "/oauth/revoke")) {
    body = r.ReadBody(kMaxBody);
  }
  net::ResponseRecorder answer;
  Change change;
  std::optional<NewRequest> announced;
  NewRequestFunc announce;
  {
    std::lock_guard lock(mu_);
    prune(cur.resource);
    // Pruning is done before `before` is taken, so deletions by pruning alone
    // are not written; they reach the file with the next change.
    if (!statePath_.empty()) change.before = snapshotLocked();
    dispatch(answer, r, body, cur);
    if (!statePath_.empty()) {
      change.after = snapshotLocked();
      if (change.after != change.before) change.gen = ++stateGen_;
    }
    announced = std::exchange(announced_, std::nullopt);
    if (announced) announce = announce_;
  }
  if (change.gen != 0 && !persist(change)) {
    oauthError(w, 500, "oauth_state_storage_unavailable");
    return true;
  }
  const net::Headers& held = answer.Result();
  for (const auto& [name, value] : held.All()) w.Header().Del(name);
  for (const auto& [name, value] : held.All()) w.Header().Add(name, value);
  w.WriteHeader(answer.Status());
  if (!answer.Body().empty()) (void)w.Write(answer.Body());
  if (announce) announce(*announced);
  return true;
}

void Server::dispatch(net::ResponseWriter& w, net::Request& r, const base::Result<std::string>& body,
                      const Current& cur) {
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
    registerClient(w, r, body, cur.resource);
  } else if (path == "/oauth/authorize") {
    authorize(w, r, cur.resource);
  } else {
    token(w, r, body, cur.resource);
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

}  // namespace quickoauth
