// The authorisation endpoint: new requests, the waiting page that holds them
// for the owner, and the redirect back once the owner has decided.
#include "quickoauth/server.h"

#include <algorithm>
#include <map>
#include <optional>

#include "net/url.h"
#include "quickoauth/internal.h"

namespace quickoauth {

namespace json = base::json;
using namespace std::chrono_literals;

namespace {

// The code a waiting page shows so the owner can match it with the request
// in the control panel: six characters no one confuses (no 0/O, 1/I/L).
std::string MatchCode() {
  constexpr std::string_view kAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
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

std::string Server::waitingPage(const grant& g) const {
  std::string name;
  if (auto it = clients_.find(g.Client); it != clients_.end()) name = it->second.Name;
  std::string page(kWaitingPageHead);
  page += "<p>客户端：<strong>" + net::HTMLEscape(name) + "</strong></p>\n";
  page += "<p>返回地址：<code>" + net::HTMLEscape(g.Redirect) + "</code></p>\n";
  if (nativeCallback(g.Redirect)) {
    page += "<p>这是发起请求的电脑上的本机应用：允许后，授权结果只交给那台电脑上的这个应用。</p>\n";
  }
  page += "<p>核对码：<strong class=\"code\">" + net::HTMLEscape(g.MatchCode) + "</strong></p>\n";
  page += "<p>只允许控制台中显示同一核对码的请求；核对码不同的请求不是本页发起的，请拒绝。</p>\n";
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
    // The callback as base and query: a private-use scheme's URI is no URL
    // with a host, and none registered carries a fragment.
    const CallbackKind kind = callbackKind(g.Redirect);
    if (kind == CallbackKind::kRefused) {  // a damaged state file is answered like an expired request
      oauthError(w, 400, "expired_authorization_request");
      return;
    }
    struct Target {
      std::string base, rawQuery;
      std::string WithQuery(const std::string& q) const { return q.empty() ? base : base + "?" + q; }
    };
    std::optional<Target> target;
    if (kind == CallbackKind::kPrivateScheme) {
      auto q = g.Redirect.find('?');
      target = Target{g.Redirect.substr(0, q), q == std::string::npos ? "" : g.Redirect.substr(q + 1)};
    } else if (auto u = net::ParseURL(g.Redirect)) {
      std::string full = u->WithQuery("");
      if (full.ends_with('?')) full.pop_back();
      target = Target{full, u->rawQuery};
    }
    if (!target) {
      oauthError(w, 400, "expired_authorization_request");
      return;
    }
    // Keys in ascending order; values of one key keep their order. The
    // client's own pairs go back exactly as it registered them (";" and
    // all); only the keys this answer sets are replaced.
    std::multimap<std::string, std::string> params;  // key → "key=value" as sent
    std::string_view query = target->rawQuery;
    while (!query.empty()) {
      auto amp = query.find('&');
      std::string_view part = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (part.empty()) continue;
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
  if (c == clients_.end() || std::none_of(c->second.Redirects.begin(), c->second.Redirects.end(),
                                           [&](const std::string& registered) { return redirectMatches(registered, redirect); })) {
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
  const std::string requester = requesterAddress(r);
  if (!makeRoomForRequest(clientId, requester)) {
    oauthError(w, 429, "authorization_limit");
    return;
  }
  grant g{RandomValue(), clientId, redirect, state, challenge, resource, "", now_() + 10min};
  g.MatchCode = MatchCode();
  g.RemoteAddr = requester;
  g.Local = requesterLocal(r);
  // Only the tunnel client passes on what the remote browser sent; any other
  // local program could name itself after a client the owner trusts.
  if (!g.Local) g.UserAgent = Printable(r.Header().Value("User-Agent"), kMaxUserAgent);
  noteExpiry(g.Expires);
  grants_[g.ID] = g;
  if (announce_) announced_ = NewRequest{g.ID, c->second.Name, g.MatchCode};
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Referrer-Policy", "no-referrer");
  net::Redirect(w, r, "/oauth/authorize?request=" + net::QueryEscape(g.ID), 303);
}

}  // namespace quickoauth
