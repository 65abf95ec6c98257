#include "quickoauth/server.h"

#include <algorithm>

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
constexpr std::size_t kMaxBearer = 256;
constexpr std::string_view kResourcePath = "/.well-known/oauth-protected-resource";

// 128 random bits as 26 base32 characters.
std::string RandomValue() {
  auto bytes = base::RandomBytes(16);
  if (!bytes) std::abort();  // without randomness no credential may be made
  return base::Base32Encode(*bytes);
}

std::string First(const Form& form, std::string_view key) {
  for (const auto& [k, v] : form) {
    if (k == key) return v;
  }
  return "";
}

bool Has(const Form& form, std::string_view key) {
  return std::any_of(form.begin(), form.end(), [&](const auto& kv) { return kv.first == key; });
}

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
  constexpr std::string_view prefix = "Basic ";
  if (header.size() < prefix.size() || !base::EqualFoldASCII(header.substr(0, prefix.size()), prefix)) return false;
  std::string_view enc = header.substr(prefix.size());
  // Standard base64 with padding; translate to the URL alphabet for our decoder.
  if (enc.size() % 4 != 0) return false;
  std::string u(enc);
  while (!u.empty() && u.back() == '=') u.pop_back();
  if (enc.size() - u.size() > 2) return false;
  for (char& c : u) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
    else if (c == '-' || c == '_') return false;
  }
  auto dec = base::Base64URLDecode(u, base::Base64Mode::kStrict);
  if (!dec) return false;
  auto colon = dec->find(':');
  if (colon == std::string::npos) return false;
  user = dec->substr(0, colon);
  pass = dec->substr(colon + 1);
  return true;
}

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

}  // namespace

std::string digest(std::string_view text) {
  auto d = base::Sha256::Sum(text);
  return base::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

bool publicCallback(std::string_view uri) {
  if (uri.size() > 2048) return false;
  auto u = net::ParseURL(uri);
  if (!u || u->scheme != "https" || u->host.empty()) return false;
  // "https://host:/" has an empty port: still a port separator we refuse.
  if (u->hasUserInfo || u->hasFragment || u->hasPort) return false;
  if (u->hostIsIP) return false;
  std::string host = u->host;
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host.find('.') == std::string::npos) return false;
  for (std::string_view reserved : {".local", ".localhost", ".internal"}) {
    if (host.ends_with(reserved)) return false;
  }
  return true;
}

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

Server::Server(ResourceFunc resource, std::string provider, NowFunc now)
    : resource_(std::move(resource)), provider_(std::move(provider)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

Server::Current Server::current() const {
  Current out;
  if (!resource_) return out;
  std::string res = resource_();
  auto u = net::ParseURL(res);
  if (!u || u->scheme != "https" || u->hasUserInfo || u->hasQuery || u->hasFragment || !u->port.empty()) return out;
  std::string origin = "https://" + u->host;
  if (!allowedOrigin(origin)) return out;
  if (u->rawPath.empty() || u->rawPath == "/") return out;
  // The resource must be exactly origin + path, so that every later byte
  // comparison with it means what it says.
  if (res != origin + u->rawPath) return out;
  out.resource = std::move(res);
  out.origin = std::move(origin);
  out.ok = true;
  return out;
}

bool Server::allowedOrigin(std::string_view origin) const {
  if (!tunnel::ValidPublicOrigin(origin)) return false;
  std::string_view host = origin.substr(8);
  if (provider_ == "quick" || provider_.empty()) {
    return host.ends_with("." + std::string(tunnel::quickTunnelDomain));
  }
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

void Server::SetLegacyToken(std::string token) {
  std::lock_guard lock(mu_);
  legacyToken_ = std::move(token);
}

void Server::prune(const std::string& resource) {
  SysTime now = now_();
  if (!pruneAll_ && resource == prunedFor_ && now < nextExpiry_) return;
  SysTime next = SysTime::max();
  auto keep = [&](const std::string& res, SysTime expires) {
    if (res != resource || now >= expires) return false;
    next = std::min(next, expires);
    return true;
  };
  std::erase_if(clients_, [&](const auto& kv) { return !keep(kv.second.Resource, kv.second.Expires); });
  std::erase_if(grants_, [&](const auto& kv) { return !keep(kv.second.Resource, kv.second.Expires); });
  std::erase_if(codes_, [&](const auto& kv) { return !keep(kv.second.Grant.Resource, kv.second.Expires); });
  std::erase_if(access_, [&](const auto& kv) { return !keep(kv.second.Resource, kv.second.Expires); });
  std::erase_if(refresh_, [&](const auto& kv) { return !keep(kv.second.Resource, kv.second.Expires); });
  std::erase_if(revoked_, [&](const auto& kv) {
    if (now >= kv.second) return true;
    next = std::min(next, kv.second);
    return false;
  });
  nextExpiry_ = next;
  prunedFor_ = resource;
  pruneAll_ = false;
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
  std::lock_guard lock(mu_);
  prune(cur.resource);
  withPersistence(w, [&](net::ResponseWriter& bw) { dispatch(bw, r, cur); });
  return true;
}

void Server::dispatch(net::ResponseWriter& w, net::Request& r, const Current& cur) {
  const std::string& path = r.Path();
  if (path == kResourcePath || path.starts_with(std::string(kResourcePath) + "/")) {
    std::string resourcePath = cur.resource.substr(cur.origin.size());
    if (path != kResourcePath && path != std::string(kResourcePath) + resourcePath) {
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

void Server::registerClient(net::ResponseWriter& w, net::Request& r, const std::string& resource) {
  if (r.Method() != "POST") {
    oauthError(w, 405, "method_not_allowed");
    return;
  }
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
  if (method.empty()) method = "client_secret_basic";
  if (method != "none" && method != "client_secret_basic" && method != "client_secret_post") {
    oauthError(w, 400, "invalid_client_metadata");
    return;
  }
  if (clients_.size() >= kMaxClients) {
    oauthError(w, 429, "registration_limit");
    return;
  }
  std::string id = RandomValue();
  std::string secret = method == "none" ? "" : RandomValue();
  SysTime now = now_();
  client c{name, method, digest(secret), resource, redirects, now + 24h};
  noteExpiry(c.Expires);
  clients_[id] = c;
  auto issuedAt = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  json::Value out = json::Value::Object({
      {"client_id", json::Value::String(id)},
      {"client_id_issued_at", json::Value::Int(issuedAt)},
      {"client_secret_expires_at", json::Value::Int(0)},
      {"redirect_uris", Strings(redirects)},
      {"token_endpoint_auth_method", json::Value::String(method)},
      {"grant_types", Strings({"authorization_code", "refresh_token"})},
      {"response_types", Strings({"code"})},
  });
  if (!secret.empty()) out.Add("client_secret", json::Value::String(secret));
  jsonResponse(w, 201, out);
}

std::string Server::waitingPage(const grant& g) {
  std::string name;
  if (auto it = clients_.find(g.Client); it != clients_.end()) name = it->second.Name;
  std::string page(kWaitingPageHead);
  page += "<p>客户端：<strong>" + net::HTMLEscape(name) + "</strong></p>\n";
  page += "<p>返回地址：<code>" + net::HTMLEscape(g.Redirect) + "</code></p>\n";
  page += "<p>请切换到本机正在运行的 Veldrin 控制台，在“AI 应用连接授权”中核对并允许此请求。</p>\n";
  page += "<p>确认后本页会自动返回客户端。此请求十分钟内有效；如果不认识此请求，请在控制台中拒绝。</p>\n";
  page += "</main>\n</body>\n</html>\n";
  return page;
}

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
    grants_.erase(it);
    auto target = net::ParseURL(g.Redirect);
    if (!target) {  // registered URIs always parse; a damaged state file is answered like an expired request
      oauthError(w, 400, "expired_authorization_request");
      return;
    }
    // Keys in ascending order; values of one key keep their order.
    std::multimap<std::string, std::string> params;
    for (auto& [k, v] : net::ParseQueryLenient(target->rawQuery)) params.emplace(k, v);
    auto set = [&](const std::string& k, const std::string& v) {
      params.erase(k);
      params.emplace(k, v);
    };
    set("state", g.State);
    if (g.Decision == "deny") {
      set("error", "access_denied");
    } else {
      std::string c = RandomValue();
      code record{g, now_() + 90s};
      noteExpiry(record.Expires);
      codes_[digest(c)] = record;
      set("code", c);
    }
    std::vector<std::pair<std::string, std::string>> pairs(params.begin(), params.end());
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("Referrer-Policy", "no-referrer");
    net::Redirect(w, r, target->WithQuery(net::EncodeQuery(pairs)), 302);
    return;
  }

  std::string clientId = First(q, "client_id"), redirect = First(q, "redirect_uri");
  auto c = clients_.find(clientId);
  if (c == clients_.end() ||
      std::find(c->second.Redirects.begin(), c->second.Redirects.end(), redirect) == c->second.Redirects.end()) {
    oauthError(w, 400, "invalid_client_or_redirect_uri");
    return;
  }
  std::string scope = First(q, "scope"), state = First(q, "state"), challenge = First(q, "code_challenge");
  if (First(q, "response_type") != "code" || First(q, "code_challenge_method") != "S256" ||
      !MatchesChars(challenge, 43, 43, "_-") || !Has(q, "resource") || First(q, "resource") != resource ||
      !(scope.empty() || scope == "mcp") || state.size() > 2048) {
    oauthError(w, 400, "invalid_request");
    return;
  }
  if (grants_.size() >= kMaxGrants || codes_.size() >= kMaxCodes) {
    oauthError(w, 429, "authorization_limit");
    return;
  }
  grant g{RandomValue(), clientId, redirect, state, challenge, resource, "", now_() + 10min};
  noteExpiry(g.Expires);
  grants_[g.ID] = g;
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Referrer-Policy", "no-referrer");
  net::Redirect(w, r, "/oauth/authorize?request=" + net::QueryEscape(g.ID), 303);
}

bool Server::authenticate(net::Request& r, const Form& form, std::string& clientId) {
  std::string formId = First(form, "client_id");
  std::string secret = First(form, "client_secret");
  bool secretPresent = Has(form, "client_secret");
  std::string presented;
  std::string auth = r.Header().Value("Authorization");
  if (!auth.empty()) {
    std::string user, pass;
    if (!BasicAuth(auth, user, pass) || secretPresent) return false;
    auto u = net::QueryUnescape(user), p = net::QueryUnescape(pass);
    if (!u || !p) return false;
    if (!formId.empty() && formId != *u) return false;
    presented = "client_secret_basic";
    clientId = *u;
    secret = *p;
  } else {
    presented = secretPresent ? "client_secret_post" : "none";
    clientId = formId;
  }
  auto c = clients_.find(clientId);
  if (c == clients_.end() || c->second.Method != presented) return false;
  if (presented == "none") return true;
  return base::ConstantTimeEqual(digest(secret), c->second.SecretHash);
}

void Server::revokeFamily(const std::string& family) {
  SysTime until = now_() + 24h;
  revoked_[family] = until;
  noteExpiry(until);
}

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
  auto bodyForm = net::ParseQuery(*body);
  auto queryForm = net::ParseQuery(r.RawQuery());
  if (!bodyForm || !queryForm) {
    oauthError(w, 400, "invalid_request");
    return;
  }
  Form form = std::move(*bodyForm);
  form.insert(form.end(), queryForm->begin(), queryForm->end());
  std::string clientId;
  if (!authenticate(r, form, clientId)) {
    oauthError(w, 401, "invalid_client");
    return;
  }
  std::string target = First(form, "resource");
  if (!target.empty() && target != resource) {
    oauthError(w, 400, "invalid_target");
    return;
  }
  if (r.Path() == "/oauth/revoke") {
    std::string d = digest(First(form, "token"));
    if (auto it = refresh_.find(d); it != refresh_.end() && it->second.Client == clientId) revokeFamily(it->second.Family);
    if (auto it = access_.find(d); it != access_.end() && it->second.Client == clientId) revokeFamily(it->second.Family);
    jsonResponse(w, 200, json::Value::Object());
    return;
  }
  if (access_.size() >= kMaxAccess || refresh_.size() >= kMaxRefresh) {
    oauthError(w, 429, "token_limit");
    return;
  }
  std::string grantType = First(form, "grant_type");
  if (grantType == "authorization_code") {
    auto it = codes_.find(digest(First(form, "code")));
    std::string verifier = First(form, "code_verifier");
    if (it == codes_.end() || it->second.Grant.Client != clientId ||
        First(form, "redirect_uri") != it->second.Grant.Redirect || !MatchesChars(verifier, 43, 128, "._~-") ||
        !base::ConstantTimeEqual(digest(verifier), it->second.Grant.Challenge)) {
      oauthError(w, 400, "invalid_grant");
      return;
    }
    codes_.erase(it);
    issue(w, clientId, resource, RandomValue());
    return;
  }
  if (grantType == "refresh_token") {
    auto it = refresh_.find(digest(First(form, "refresh_token")));
    if (it == refresh_.end() || it->second.Client != clientId) {
      oauthError(w, 400, "invalid_grant");
      return;
    }
    if (revoked_.contains(it->second.Family) || it->second.Used) {
      revokeFamily(it->second.Family);
      oauthError(w, 400, "invalid_grant");
      return;
    }
    it->second.Used = true;
    std::string family = it->second.Family;
    issue(w, clientId, resource, family);
    return;
  }
  oauthError(w, 400, "unsupported_grant_type");
}

void Server::issue(net::ResponseWriter& w, const std::string& clientId, const std::string& resource,
                   const std::string& family) {
  std::string accessToken = RandomValue(), refreshToken = RandomValue();
  SysTime now = now_();
  credential a{clientId, resource, family, now + 600s, false};
  credential rf{clientId, resource, family, now + 24h, false};
  noteExpiry(a.Expires);
  access_[digest(accessToken)] = a;
  refresh_[digest(refreshToken)] = rf;
  jsonResponse(w, 200,
               json::Value::Object({{"access_token", json::Value::String(accessToken)},
                                    {"refresh_token", json::Value::String(refreshToken)},
                                    {"token_type", json::Value::String("Bearer")},
                                    {"expires_in", json::Value::Int(600)},
                                    {"scope", json::Value::String("mcp")}}));
}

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
      prune(cur.resource);
      auto it = access_.find(d);
      accepted = it != access_.end() && !revoked_.contains(it->second.Family) && it->second.Resource == cur.resource;
      if (!accepted && !legacyToken_.empty()) accepted = base::ConstantTimeEqual(fields[1], legacyToken_);
    }
    if (!accepted) {
      w.Header().Set("WWW-Authenticate", "Bearer resource_metadata=\"" + cur.origin +
                                              "/.well-known/oauth-protected-resource\", scope=\"mcp\"");
      oauthError(w, 401, "invalid_token");
      return;
    }
    next(w, r);
  };
}

}  // namespace quickoauth
