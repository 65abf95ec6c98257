// Dynamic client registration.
#include "quickoauth/server.h"

#include <algorithm>

#include "quickoauth/internal.h"

namespace quickoauth {

namespace json = base::json;
using namespace std::chrono_literals;

// Turns a JSON POST into an entry in clients_ and answers with the new credentials. Handle has
// read the body beforehand and calls this through dispatch with mu_ held, so the tables can be
// changed here without locking. The checks run from the request's form to its values, and the
// table is touched only after they pass. The answer goes into a recorder that Handle releases once
// the changed state is saved.
void Server::registerClient(net::ResponseWriter& w, net::Request& r, const base::Result<std::string>& body,
                            const std::string& resource) {
  if (r.Method() != "POST") {
    oauthError(w, 405, "method_not_allowed");
    return;
  }
  if (!r.Header().Value("Content-Type").starts_with("application/json")) {
    oauthError(w, 400, "invalid_client_metadata");
    return;
  }
  // A failed body read arrives here as an error result, so this test must precede the dereference
  // below.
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
  // Ten redirects pass and eleven fail; the name limit counts bytes, so multi-byte characters use
  // it up sooner.
  if (redirects.empty() || redirects.size() > 10 || name.size() > 120) {
    oauthError(w, 400, "invalid_client_metadata");
    return;
  }
  if (!std::all_of(redirects.begin(), redirects.end(), [](const std::string& u) { return callbackKind(u) != CallbackKind::kRefused; })) {
    oauthError(w, 400, "invalid_redirect_uri");
    return;
  }
  // An empty list passes, and the choice is not stored: the answer names both grants regardless.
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
  std::string from = requesterAddress(r);
  // Comes after every check because it may evict the oldest unapproved registration, which a
  // malformed request must not cause.
  if (!makeRoomForClient(from)) {
    oauthError(w, 429, "registration_limit");
    return;
  }
  std::string id = RandomValue();
  std::string secret = method == "none" ? "" : RandomValue();
  SysTime now = now_();
  client c{name, method, digest(secret), resource, redirects, now + kNewClientLife, from, false};
  // Without this, prune could skip its pass and leave the entry in place beyond its expiry.
  noteExpiry(c.Expires);
  clients_[id] = c;
  auto seconds = [](SysTime t) {  // whole Unix seconds, rounded up: at that second the registration is gone
    auto s = std::chrono::ceil<std::chrono::seconds>(t.time_since_epoch());
    return static_cast<std::int64_t>(s.count());
  };
  // Rounds down, unlike the expiry: registered at 1000.4, the client reads issued 1000 and expires
  // 1601.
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
  // The table keeps only the digest, so this answer is the client's one chance to learn the
  // secret.
  if (!secret.empty()) out.Add("client_secret", json::Value::String(secret));
  jsonResponse(w, 201, out);
}

}  // namespace quickoauth
