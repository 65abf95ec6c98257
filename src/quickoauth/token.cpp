// The token and revocation endpoints: client authentication, code exchange,
// refresh with rotation and reuse detection, revocation of a family.
#include "quickoauth/server.h"

#include <algorithm>
#include <map>

#include "base/sha256.h"
#include "base/strings.h"
#include "quickoauth/internal.h"

namespace quickoauth {

namespace json = base::json;
using namespace std::chrono_literals;

namespace {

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

}  // namespace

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

void Server::revokeFamily(const std::string& name) {
  // A copy: the name usually lives in a token record that forgetting the
  // family erases, and it is still compared with after that.
  const std::string family = name;
  SysTime until = now_() + 24h;
  revoked_[family] = until;
  noteExpiry(until);
  forgetFamily(family);  // its tokens can never be used again: they leave the tables now
}

void Server::forgetFamily(const std::string& family) {
  std::erase_if(access_, [&](const auto& kv) { return kv.second.Family == family; });
  std::erase_if(refresh_, [&](const auto& kv) { return kv.second.Family == family; });
  retired_.erase(family);
}

void Server::token(net::ResponseWriter& w, net::Request& r, const base::Result<std::string>& body,
                   const std::string& resource) {
  if (r.Method() != "POST") {
    oauthError(w, 405, "method_not_allowed");
    return;
  }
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
    if (!clientId.empty() && revoked_.contains(std::string(kRevokedClient) + clientId)) {
      oauthError(w, 400, "invalid_grant");
      return;
    }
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
    for (const auto& [family, past] : retired_) {
      if (past.Client == clientId && std::find(past.Digests.begin(), past.Digests.end(), d) != past.Digests.end()) {
        return family;
      }
    }
    return std::string();
  };
  if (r.Path() == "/oauth/revoke") {
    std::string d = digest(First(form, "token"));
    if (auto it = refresh_.find(d); it != refresh_.end() && it->second.Client == clientId) revokeFamily(it->second.Family);
    if (auto it = access_.find(d); it != access_.end() && it->second.Client == clientId) revokeFamily(it->second.Family);
    if (auto family = retiredFamily(d); !family.empty()) revokeFamily(family);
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
    if (it != codes_.end() && it->second.Grant.Client == clientId && !it->second.Family.empty()) {
      // A code comes back: whoever sent it first may not have been this
      // client, so the tokens of that exchange end.
      revokeFamily(it->second.Family);
      oauthError(w, 400, "invalid_grant");
      return;
    }
    std::string verifier = First(form, "code_verifier");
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
    for (const auto& [d, c] : refresh_) {
      if (c.Client == clientId) families[c.Family] = std::max(families[c.Family], c.Expires);
    }
    while (families.size() >= kMaxFamiliesPerClient) {
      auto oldest = std::min_element(families.begin(), families.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      forgetFamily(oldest->first);
      families.erase(oldest);
    }
    issue(w, clientId, resource, family);
    return;
  }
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
    if (past.Digests.size() > kMaxRetiredPerFamily) past.Digests.erase(past.Digests.begin());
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
  // Requests still in flight may carry the family's previous access token;
  // any older one goes.
  std::vector<std::map<std::string, credential>::iterator> older;
  for (auto it = access_.begin(); it != access_.end(); ++it) {
    if (it->second.Family == family) older.push_back(it);
  }
  std::sort(older.begin(), older.end(),
            [](const auto& x, const auto& y) { return x->second.Expires > y->second.Expires; });
  for (std::size_t i = kMaxAccessPerFamily - 1; i < older.size(); ++i) access_.erase(older[i]);
  access_[digest(accessToken)] = a;
  refresh_[digest(refreshToken)] = rf;
  // A client in use stays registered.
  if (auto c = clients_.find(clientId); c != clients_.end()) {
    c->second.Expires = std::max(c->second.Expires, now + kClientIdleLife);
    c->second.Approved = true;
    c->second.LastUsed = now;
    if (c->second.ApprovedAt == SysTime{}) c->second.ApprovedAt = now;
  }
  jsonResponse(w, 200,
               json::Value::Object({{"access_token", json::Value::String(accessToken)},
                                    {"refresh_token", json::Value::String(refreshToken)},
                                    {"token_type", json::Value::String("Bearer")},
                                    {"expires_in", json::Value::Int(600)},
                                    {"scope", json::Value::String("mcp")}}));
}

}  // namespace quickoauth
