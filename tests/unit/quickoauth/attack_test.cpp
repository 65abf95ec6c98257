// The OAuth server against the usual ways of misusing an authorisation
// server, one table per kind of attack. Every row asserts the exact refusal
// and that it changed nothing: no request, code or token came of it, the
// saved state is byte for byte what it was, and the honest client still gets
// through afterwards.
//
// Covered elsewhere and not repeated here (server_test.cpp, state_limits_test.cpp):
// the "plain" method with an S256-shaped challenge, a short challenge, a
// missing resource or one with a trailing "/", a wrong verifier followed by
// the right one, a code used after 90 seconds, a replayed code by the same
// client and by another (AReplayedCodeRevokesTheFirstExchange), a rotated
// refresh token coming back (TheWholeFlow…, ManyRefreshesLeaveRoomAndReuseStillRevokes),
// client authentication in all its forms (ClientAuthentication,
// AFailedBasicAuthenticationIsChallenged), Host and Origin checks
// (HostOriginAndResourceChecks), a registration body over the limit
// (RegistrationChecks), and every flood bound: registrations per address and
// in all, requests per client and per address, families per client
// (the StateLimits tests).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "base/json.h"
#include "quickoauth/server.h"
#include "support/testsupport.h"
#include "unit/quickoauth/request_helpers.h"

namespace {

using namespace std::chrono_literals;
using oauthtest::QueryValue;
using oauthtest::StringBody;
using quickoauth::SysTime;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kHost = "attack-test.trycloudflare.com";
const std::string kOrigin = "https://" + std::string(kHost);
const std::string kResource = kOrigin + "/s3cret";
const std::string kRedirect = "https://client.example.com/cb";
const std::string kRedirectWithQuery = "https://client.example.com/q?keep=1";
const std::string kVerifier = std::string(43, 'v');
// The tunnel client connects from loopback and here names nobody, so only
// the table limits apply: the rows do not add up to a per-address bound.
constexpr std::string_view kTunnel = "127.0.0.1:40000";

std::string Str(const std::string& body, std::string_view key) {
  auto v = base::json::Parse(body);
  const base::json::Value* m = v ? v->Find(key) : nullptr;
  return m && m->IsString() ? m->AsString() : "";
}

std::string Error(std::string_view code) { return "{\"error\":\"" + std::string(code) + "\"}\n"; }

// Pairs with the first `key` given `value` (nullopt: removed).
Pairs With(Pairs p, const std::string& key, std::optional<std::string> value) {
  for (auto it = p.begin(); it != p.end(); ++it) {
    if (it->first != key) continue;
    if (value) {
      it->second = *value;
    } else {
      p.erase(it);
    }
    return p;
  }
  if (value) p.emplace_back(key, *value);
  return p;
}

// Pairs with another `key`=`value` before (first) or after every other.
Pairs Repeat(Pairs p, const std::string& key, const std::string& value, bool first) {
  p.insert(first ? p.begin() : p.end(), {key, value});
  return p;
}

class OAuthAttack : public ::testing::Test {
 protected:
  OAuthAttack() { Make(); }

  void Make() {
    auto s = quickoauth::Server::NewPersistentForProvider([this] { return resource; }, "quick", dataDir,
                                                          [this] { return now; });
    ASSERT_TRUE(s) << s.error().Text();
    srv = std::move(*s);
  }

  net::ResponseRecorder Call(const std::string& method, const std::string& target, net::Headers h = {},
                             const std::string& body = "") {
    if (!h.Has("Host")) h.Set("Host", kHost);
    net::Request::Parts p;
    p.method = method;
    p.target = target;
    p.proto = "HTTP/1.1";
    p.host = h.Value("Host");
    p.remoteAddr = std::string(kTunnel);
    p.fromRelay = true;
    p.headers = std::move(h);
    p.contentLength = static_cast<std::int64_t>(body.size());
    p.ctx = base::Context::Background();
    p.body = std::make_shared<StringBody>(body);
    net::Request r(std::move(p));
    net::ResponseRecorder w;
    if (!srv->Handle(w, r)) srv->Wrap([](net::ResponseWriter& w2, net::Request&) { (void)w2.Write("endpoint"); })(w, r);
    return w;
  }

  struct Registered {
    std::string id, secret;
  };
  Registered Register(const std::vector<std::string>& redirects, const std::string& method = "none",
                      const std::string& name = "c") {
    std::string list;
    for (const auto& u : redirects) list += (list.empty() ? "\"" : ",\"") + u + "\"";
    net::Headers h;
    h.Set("Content-Type", "application/json");
    auto r = Call("POST", "/oauth/register", h,
                  R"({"redirect_uris":[)" + list + R"(],"client_name":")" + name +
                      R"(","token_endpoint_auth_method":")" + method + R"("})");
    EXPECT_EQ(r.Status(), 201) << r.Body();
    return {Str(r.Body(), "client_id"), Str(r.Body(), "client_secret")};
  }

  // The parameters of an honest authorisation request.
  Pairs Params(const std::string& clientId, const std::string& challenge = quickoauth::digest(kVerifier),
               const std::string& redirect = kRedirect) {
    return {{"response_type", "code"},       {"client_id", clientId},     {"redirect_uri", redirect},
            {"code_challenge", challenge},   {"code_challenge_method", "S256"}, {"resource", kResource},
            {"scope", "mcp"},                {"state", "xyz"}};
  }

  net::ResponseRecorder Authorize(const Pairs& params, net::Headers h = {}) {
    return Call("GET", "/oauth/authorize?" + net::EncodeQuery(params), h);
  }

  // The owner allows the request; the browser's next reload brings the code.
  std::string Approve(const net::ResponseRecorder& start) {
    EXPECT_EQ(start.Status(), 303) << start.Body();
    std::string requestId = QueryValue(start.Result().Value("Location"), "request");
    EXPECT_TRUE(srv->Decide(requestId, true));
    auto back = Call("GET", "/oauth/authorize?request=" + net::QueryEscape(requestId));
    EXPECT_EQ(back.Status(), 302) << back.Body();
    return QueryValue(back.Result().Value("Location"), "code");
  }

  std::string Code(const std::string& clientId, const std::string& challenge = quickoauth::digest(kVerifier),
                   const std::string& redirect = kRedirect) {
    return Approve(Authorize(Params(clientId, challenge, redirect)));
  }

  net::ResponseRecorder Form(const std::string& path, const std::string& form, net::Headers h = {}) {
    h.Set("Content-Type", "application/x-www-form-urlencoded");
    return Call("POST", path, h, form);
  }
  net::ResponseRecorder Form(const std::string& path, const Pairs& form, net::Headers h = {}) {
    return Form(path, net::EncodeQuery(form), std::move(h));
  }

  Pairs ExchangeForm(const std::string& clientId, const std::string& code, const std::string& verifier = kVerifier) {
    return {{"grant_type", "authorization_code"}, {"client_id", clientId}, {"code", code},
            {"redirect_uri", kRedirect},          {"code_verifier", verifier}};
  }

  net::ResponseRecorder Exchange(const std::string& clientId, const std::string& code,
                                 const std::string& verifier = kVerifier) {
    return Form("/oauth/token", ExchangeForm(clientId, code, verifier));
  }

  net::ResponseRecorder Refresh(const Registered& c, const std::string& refreshToken) {
    Pairs form = {{"grant_type", "refresh_token"}, {"client_id", c.id}, {"refresh_token", refreshToken}};
    if (!c.secret.empty()) form.emplace_back("client_secret", c.secret);
    return Form("/oauth/token", form);
  }

  int Bearer(const std::string& token) {
    net::Headers h;
    h.Set("Authorization", "Bearer " + token);
    return Call("POST", "/s3cret", h).Status();
  }

  // The state in memory and on disk, to show that a refusal left it alone.
  struct Frozen {
    std::string snapshot, file;
  };
  Frozen Freeze() {
    return {srv->snapshot(), testsupport::FileExists(srv->statePath()) ? testsupport::ReadFile(srv->statePath()) : ""};
  }
  void ExpectUnchanged(const Frozen& before) {
    EXPECT_EQ(srv->snapshot(), before.snapshot);
    EXPECT_EQ(testsupport::FileExists(srv->statePath()) ? testsupport::ReadFile(srv->statePath()) : "", before.file);
    EXPECT_TRUE(srv->Pending().empty());
  }

  // The honest client, from request to a call of the endpoint.
  void ExpectTheHonestFlowWorks(const std::string& clientId, const std::string& redirect = kRedirect) {
    auto tokens = Form("/oauth/token", With(ExchangeForm(clientId, Code(clientId, quickoauth::digest(kVerifier), redirect)),
                                            "redirect_uri", redirect));
    ASSERT_EQ(tokens.Status(), 200) << tokens.Body();
    EXPECT_EQ(Bearer(Str(tokens.Body(), "access_token")), 200);
  }

  testsupport::IsolatedSettings settings;
  std::string dataDir = settings.tmp / "data";
  std::string resource = kResource;
  SysTime now = std::chrono::system_clock::now();
  std::unique_ptr<quickoauth::Server> srv;
};

// The redirect URI of an authorisation request must be one the
// client registered, byte for byte; anything a browser might read as the same
// place, or as somewhere else, is refused before a request exists.
TEST_F(OAuthAttack, RedirectURITricksAtAuthorisation) {
  Registered client = Register({kRedirect, kRedirectWithQuery});
  Registered other = Register({"https://other.example.net/cb"});
  struct Case {
    const char* name;
    std::optional<std::string> redirect;  // nullopt: the parameter is left out
  };
  const std::vector<Case> cases = {
      {"scheme in capitals", "HTTPS://client.example.com/cb"},
      {"host in capitals", "https://CLIENT.example.com/cb"},
      {"path in capitals", "https://client.example.com/CB"},
      {"trailing dot in host", "https://client.example.com./cb"},
      {"default port spelt out", "https://client.example.com:443/cb"},
      {"userinfo naming the client", "https://client.example.com@evil.example/cb"},
      {"userinfo before the client", "https://evil.example@client.example.com/cb"},
      {"backslash before userinfo", "https://client.example.com\\@evil.example/cb"},
      {"IDN look-alike (Cyrillic es)", "https://\xD1\x81lient.example.com/cb"},
      {"punycode of the look-alike", "https://xn--lient-0ye.example.com/cb"},
      {"host as a suffix", "https://client.example.com.evil.example/cb"},
      {"subdomain of the host", "https://evil.client.example.com/cb"},
      {"loopback", "http://127.0.0.1/cb"},
      {"loopback with a port", "http://127.0.0.1:8080/cb"},
      {"localhost with a port", "http://localhost:3000/cb"},
      {"http instead of https", "http://client.example.com/cb"},
      {"javascript:", "javascript:alert(document.domain)//https://client.example.com/cb"},
      {"data:", "data:text/html,<script>alert(1)</script>"},
      {"fragment", "https://client.example.com/cb#frag"},
      {"empty fragment", "https://client.example.com/cb#"},
      {"path traversal", "https://client.example.com/cb/../evil"},
      {"encoded path traversal", "https://client.example.com/cb/..%2Fevil"},
      {"path suffix", "https://client.example.com/cb/evil"},
      {"path prefix only", "https://client.example.com/cbevil"},
      {"trailing slash", "https://client.example.com/cb/"},
      {"percent-encoded path", "https://client.example.com/%63b"},
      {"trailing blank", "https://client.example.com/cb "},
      {"trailing NUL", std::string("https://client.example.com/cb\0", 30)},
      {"extra query parameter", "https://client.example.com/cb?x=1"},
      {"registered query extended with a code", kRedirectWithQuery + "&code=planted"},
      {"registered query with another value", "https://client.example.com/q?keep=2"},
      {"another client's redirect", "https://other.example.net/cb"},
      {"unregistered host", "https://evil.example/cb"},
      {"empty", ""},
      {"left out", std::nullopt},
  };
  const auto before = Freeze();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Authorize(With(Params(client.id), "redirect_uri", tc.redirect));
    EXPECT_EQ(r.Status(), 400);
    EXPECT_EQ(r.Body(), Error("invalid_client_or_redirect_uri"));
    EXPECT_FALSE(r.Result().Has("Location"));
    ExpectUnchanged(before);
  }
  // Both registered URIs work as registered.
  ExpectTheHonestFlowWorks(client.id);
  ExpectTheHonestFlowWorks(client.id, kRedirectWithQuery);
  ExpectTheHonestFlowWorks(other.id, "https://other.example.net/cb");
}

// Native apps register their own callbacks: a loopback listener on this
// computer, or a private-use scheme. Anything else that is no public https
// address is refused at registration and leaves the state alone.
TEST_F(OAuthAttack, WhichCallbacksCanBeRegistered) {
  for (std::string uri : {"http://127.0.0.1:6276/oauth/callback", "http://127.0.0.1/cb", "http://[::1]:9000/cb",
                          "http://localhost:3000/oauth/callback", "http://LOCALHOST:3000/cb", "http://127.0.0.1:8080/cb?x=1",
                          "com.example.app:/oauth2redirect/example-provider", "cursor://anysphere.cursor-mcp/oauth/callback",
                          "vscode://vscode.github-authentication/did-authenticate", "vscode-insiders://x.y/cb",
                          "windsurf://codeium.windsurf/cb", "io.modelcontextprotocol.inspector://cb"}) {
    SCOPED_TRACE(uri);
    net::Headers h;
    h.Set("Content-Type", "application/json");
    auto r = Call("POST", "/oauth/register", h, R"({"redirect_uris":[")" + uri + R"("],"token_endpoint_auth_method":"none"})");
    EXPECT_EQ(r.Status(), 201) << r.Body();
  }
  const std::string longPath(2048, 'a');
  const auto before = Freeze();
  for (std::string uri : {std::string("http://127.0.0.2:8080/cb"), std::string("http://10.0.0.1:8080/cb"),
                          std::string("http://example.com:8080/cb"), std::string("http://localhost.evil.example/cb"),
                          std::string("http://127.0.0.1.nip.io/cb"), std::string("http://[::2]:80/cb"),
                          std::string("https://localhost/cb"), std::string("http://127.0.0.1:8080/cb#f"),
                          std::string("http://user@127.0.0.1:8080/cb"), std::string("http://127.0.0.1:/cb"),
                          std::string("http://127.0.0.1:99999999/cb"), std::string("javascript:alert(1)"),
                          std::string("data:text/html,x"), std::string("file:///etc/passwd"), std::string("about:blank"),
                          std::string("blob:https://a.example.com/x"), std::string("vbscript:x"), std::string("ftp://a.example.com/cb"),
                          std::string("ws://127.0.0.1:9/cb"), std::string("mailto:a@example.com"), std::string("myapp:/cb"),
                          std::string("com.example.app:/cb#frag"), std::string("com.example.app://user@host/cb"),
                          std::string("com.example.app:/c b"), std::string("com.example.app:"), std::string("vscode:/x\\\\y")  /* a backslash, escaped for JSON */,
                          std::string(".example:/cb"), std::string("1com.example:/cb"),
                          "http://127.0.0.1:8080/" + longPath, "com.example.app:/" + longPath}) {
    SCOPED_TRACE(uri.substr(0, 80));
    net::Headers h;
    h.Set("Content-Type", "application/json");
    auto r = Call("POST", "/oauth/register", h, R"({"redirect_uris":[")" + uri + R"("],"token_endpoint_auth_method":"none"})");
    EXPECT_EQ(r.Status(), 400);
    EXPECT_EQ(r.Body(), Error("invalid_redirect_uri"));
    ExpectUnchanged(before);
  }
}

// At authorisation a loopback callback matches its registration with any
// port (a native app's listener takes whatever port is free); host, path and
// query stay exact, and a private-use scheme matches byte for byte.
TEST_F(OAuthAttack, LoopbackCallbacksMatchWithAnyPortOnly) {
  Registered loop = Register({"http://127.0.0.1:6276/oauth/callback"}, "none", "inspector");
  Registered scheme = Register({"cursor://anysphere.cursor-mcp/oauth/callback"}, "none", "editor");
  const auto before = Freeze();
  for (std::string redirect : {"http://localhost:6276/oauth/callback", "http://[::1]:6276/oauth/callback",
                               "http://127.0.0.1:6276/oauth/other", "http://127.0.0.1:6276/oauth/callback?x=1",
                               "https://127.0.0.1:6276/oauth/callback", "http://127.0.0.2:6276/oauth/callback",
                               "http://127.0.0.1:6276/oauth/callback#f", "http://user@127.0.0.1:6276/oauth/callback"}) {
    SCOPED_TRACE(redirect);
    auto r = Authorize(With(Params(loop.id), "redirect_uri", redirect));
    EXPECT_EQ(r.Status(), 400);
    EXPECT_EQ(r.Body(), Error("invalid_client_or_redirect_uri"));
  }
  for (std::string redirect : {"cursor://anysphere.cursor-mcp/oauth/callback2", "CURSOR://anysphere.cursor-mcp/oauth/callback",
                               "cursor://evil/oauth/callback"}) {
    SCOPED_TRACE(redirect);
    auto r = Authorize(With(Params(scheme.id), "redirect_uri", redirect));
    EXPECT_EQ(r.Status(), 400);
  }
  ExpectUnchanged(before);

  // Another port: the code goes to that port, and only that redirect redeems it.
  const std::string other = "http://127.0.0.1:51234/oauth/callback";
  auto start = Authorize(Params(loop.id, quickoauth::digest(kVerifier), other));
  ASSERT_EQ(start.Status(), 303) << start.Body();
  const std::string requestId = QueryValue(start.Result().Value("Location"), "request");
  auto pending = srv->Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending[0].native);
  ASSERT_TRUE(srv->Decide(requestId, true));
  auto back = Call("GET", "/oauth/authorize?request=" + net::QueryEscape(requestId));
  ASSERT_EQ(back.Status(), 302);
  const std::string location = back.Result().Value("Location");
  EXPECT_TRUE(location.starts_with(other + "?")) << location;
  const std::string code = QueryValue(location, "code");
  auto wrong = Form("/oauth/token", With(ExchangeForm(loop.id, code), "redirect_uri", "http://127.0.0.1:6276/oauth/callback"));
  EXPECT_EQ(wrong.Status(), 400) << wrong.Body();
  ExpectTheHonestFlowWorks(loop.id, other);

  // A private-use scheme gets its code back on the registered URI.
  auto s = Authorize(Params(scheme.id, quickoauth::digest(kVerifier), "cursor://anysphere.cursor-mcp/oauth/callback"));
  ASSERT_EQ(s.Status(), 303);
  const std::string sid = QueryValue(s.Result().Value("Location"), "request");
  ASSERT_TRUE(srv->Decide(sid, true));
  auto sback = Call("GET", "/oauth/authorize?request=" + net::QueryEscape(sid));
  ASSERT_EQ(sback.Status(), 302);
  EXPECT_TRUE(sback.Result().Value("Location").starts_with("cursor://anysphere.cursor-mcp/oauth/callback?"))
      << sback.Result().Value("Location");
}

// The owner cuts one client off: its access token is refused on the next
// request, its refresh token is invalid_grant, its registration is gone (it
// must ask again), and all of that holds after a restart. The other client
// goes on as before.
TEST_F(OAuthAttack, ARevokedClientIsCutOffForGood) {
  Registered alice = Register({kRedirect}, "none", "alice");
  Registered bob = Register({"http://127.0.0.1:6276/oauth/callback"}, "none", "bob");
  auto tokensOf = [&](const Registered& c, const std::string& redirect) {
    auto t = Form("/oauth/token", With(ExchangeForm(c.id, Code(c.id, quickoauth::digest(kVerifier), redirect)),
                                       "redirect_uri", redirect));
    EXPECT_EQ(t.Status(), 200) << t.Body();
    return std::make_pair(Str(t.Body(), "access_token"), Str(t.Body(), "refresh_token"));
  };
  auto [aliceAccess, aliceRefresh] = tokensOf(alice, kRedirect);
  auto [bobAccess, bobRefresh] = tokensOf(bob, "http://127.0.0.1:6276/oauth/callback");
  ASSERT_EQ(Bearer(aliceAccess), 200);

  auto listed = srv->Connected();
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& app : listed) {
    EXPECT_FALSE(app.approved_at.empty()) << app.client_name;
    EXPECT_EQ(app.native, app.client_name == "bob");
  }

  auto unknown = srv->Revoke("NOSUCHCLIENT");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "找不到该已连接的应用，可能已被撤销");

  auto revoked = srv->Revoke(alice.id);
  ASSERT_TRUE(revoked) << revoked.error().Text();
  EXPECT_EQ(*revoked, std::vector<std::string>{alice.id});
  auto check = [&] {
    EXPECT_EQ(Bearer(aliceAccess), 401);
    auto refreshed = Refresh(alice, aliceRefresh);
    EXPECT_EQ(refreshed.Status(), 400);
    EXPECT_EQ(Str(refreshed.Body(), "error"), "invalid_grant");
    auto again = Authorize(Params(alice.id));
    EXPECT_EQ(again.Status(), 400) << "the registration is gone";
    EXPECT_EQ(Bearer(bobAccess), 200);
    ASSERT_EQ(srv->Connected().size(), 1u);
    EXPECT_EQ(srv->Connected().front().client_id, bob.id);
  };
  check();
  Make();  // a restart, from the state file
  check();
  auto bobRefreshed = Refresh(bob, bobRefresh);
  EXPECT_EQ(bobRefreshed.Status(), 200) << bobRefreshed.Body();

  auto all = srv->RevokeAll();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, std::vector<std::string>{bob.id});
  EXPECT_TRUE(srv->Connected().empty());
  EXPECT_EQ(Bearer(bobAccess), 401);
}

// Only S256 with a well-formed challenge opens a request.
TEST_F(OAuthAttack, PKCEAtAuthorisation) {
  Registered client = Register({kRedirect});
  const std::string good = quickoauth::digest(kVerifier);
  struct Case {
    const char* name;
    std::string key;
    std::optional<std::string> value;  // nullopt: the parameter is left out
  };
  const std::vector<Case> cases = {
      // The downgrade itself: the verifier in clear as its own challenge.
      {"plain method, verifier as challenge", "code_challenge_method", "plain"},
      {"method left out (would mean plain)", "code_challenge_method", std::nullopt},
      {"method empty", "code_challenge_method", ""},
      {"method in lower case", "code_challenge_method", "s256"},
      {"method SHA-256", "code_challenge_method", "SHA-256"},
      {"challenge left out", "code_challenge", std::nullopt},
      {"challenge empty", "code_challenge", ""},
      {"challenge of 42 characters", "code_challenge", good.substr(0, 42)},
      {"challenge of 44 characters", "code_challenge", good + "A"},
      {"challenge of 100 KB", "code_challenge", std::string(100 * 1024, 'A')},
      {"challenge in standard base64 (+)", "code_challenge", std::string(42, 'A') + "+"},
      {"challenge in standard base64 (/)", "code_challenge", std::string(42, 'A') + "/"},
      {"challenge with padding", "code_challenge", std::string(42, 'A') + "="},
      {"challenge with a verifier-only character", "code_challenge", std::string(42, 'A') + "~"},
      {"challenge with a blank", "code_challenge", std::string(42, 'A') + " "},
      {"challenge with non-ASCII bytes", "code_challenge", std::string(41, 'A') + "\xC3\xA9"},
  };
  const auto before = Freeze();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pairs params = Params(client.id);
    if (tc.key == "code_challenge_method" && tc.value && *tc.value == "plain") {
      params = With(params, "code_challenge", kVerifier);
    }
    auto r = Authorize(With(params, tc.key, tc.value));
    EXPECT_EQ(r.Status(), 400);
    EXPECT_EQ(r.Body(), Error("invalid_request"));
    ExpectUnchanged(before);
  }
  // A verifier sent to the token endpoint without a challenge at
  // authorisation cannot occur: without a challenge there is no request, so
  // no code for it to go with.
  ExpectTheHonestFlowWorks(client.id);
}

// The verifier must be 43 to 128 characters of the unreserved
// alphabet and hash to the challenge. A refused verifier leaves the code as
// it was, so the right one still redeems it.
TEST_F(OAuthAttack, PKCEAtTheTokenEndpoint) {
  Registered client = Register({kRedirect});
  const std::string v42(42, 'v'), v129(129, 'v'), v128 = std::string(124, 'v') + "-._~";
  const std::string slash = std::string(42, 'v') + "/", plus = std::string(42, 'v') + "+",
                    equals = std::string(42, 'v') + "=", blank = std::string(42, 'v') + " ",
                    nonAscii = std::string(41, 'v') + "\xC3\xA9";
  struct Case {
    const char* name;
    std::string challenge;             // at authorisation
    std::optional<std::string> verifier;  // at the token endpoint; nullopt: left out
    std::string error;                 // "" for tokens
  };
  const std::string good = quickoauth::digest(kVerifier);
  const std::vector<Case> cases = {
      {"verifier left out", good, std::nullopt, "invalid_grant"},
      {"verifier empty", good, "", "invalid_grant"},
      {"the challenge sent as verifier (plain)", good, good, "invalid_grant"},
      {"verifier of 100 KB", good, std::string(100 * 1024, 'v'), "invalid_request"},  // beyond the body limit
      // Each of these hashes to its challenge: only the format refuses it.
      {"verifier of 42 characters", quickoauth::digest(v42), v42, "invalid_grant"},
      {"verifier of 129 characters", quickoauth::digest(v129), v129, "invalid_grant"},
      {"verifier with /", quickoauth::digest(slash), slash, "invalid_grant"},
      {"verifier with +", quickoauth::digest(plus), plus, "invalid_grant"},
      {"verifier with =", quickoauth::digest(equals), equals, "invalid_grant"},
      {"verifier with a blank", quickoauth::digest(blank), blank, "invalid_grant"},
      {"verifier with non-ASCII bytes", quickoauth::digest(nonAscii), nonAscii, "invalid_grant"},
      // The bounds themselves pass.
      {"verifier of 128 characters, every extra character", quickoauth::digest(v128), v128, ""},
      {"verifier of 43 characters", good, kVerifier, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string code = Code(client.id, tc.challenge);
    ASSERT_FALSE(code.empty());
    const auto before = Freeze();
    auto r = Form("/oauth/token", With(ExchangeForm(client.id, code), "code_verifier", tc.verifier));
    if (tc.error.empty()) {
      ASSERT_EQ(r.Status(), 200) << r.Body();
      EXPECT_EQ(Bearer(Str(r.Body(), "access_token")), 200);
      continue;
    }
    EXPECT_EQ(r.Status(), 400);
    EXPECT_EQ(r.Body(), Error(tc.error));
    ExpectUnchanged(before);
    if (tc.challenge == good) {
      EXPECT_EQ(Exchange(client.id, code).Status(), 200);
    }
  }
}

// A code is redeemed only by the client it was issued to, with the
// redirect URI of its request and as a code. A refused attempt changes
// nothing and the code still works for its owner.
TEST_F(OAuthAttack, CodesInTheWrongHands) {
  Registered client = Register({kRedirect, kRedirectWithQuery}, "none", "honest");
  Registered thief = Register({"https://evil.example/cb"}, "none", "thief");
  Registered thiefWithOurRedirect = Register({kRedirect}, "none", "thief with our redirect");
  std::string code = Code(client.id);
  ASSERT_FALSE(code.empty());
  const Pairs honest = ExchangeForm(client.id, code);
  std::string lower = code;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    Pairs form;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another client", With(With(honest, "client_id", thief.id), "redirect_uri", "https://evil.example/cb"),
       "invalid_grant"},
      {"another client registered with the same redirect", With(honest, "client_id", thiefWithOurRedirect.id),
       "invalid_grant"},
      {"redirect left out", With(honest, "redirect_uri", std::nullopt), "invalid_grant"},
      {"redirect empty", With(honest, "redirect_uri", ""), "invalid_grant"},
      {"the client's other registered redirect", With(honest, "redirect_uri", kRedirectWithQuery), "invalid_grant"},
      {"redirect in capitals", With(honest, "redirect_uri", "https://CLIENT.example.com/cb"), "invalid_grant"},
      {"redirect with a trailing slash", With(honest, "redirect_uri", kRedirect + "/"), "invalid_grant"},
      {"redirect with an extra query", With(honest, "redirect_uri", kRedirect + "?x=1"), "invalid_grant"},
      {"code in lower case", With(honest, "code", lower), "invalid_grant"},
      {"code with a character more", With(honest, "code", code + "A"), "invalid_grant"},
      {"code left out", With(honest, "code", std::nullopt), "invalid_grant"},
      {"code sent as a refresh token",
       Pairs{{"grant_type", "refresh_token"}, {"client_id", client.id}, {"refresh_token", code}}, "invalid_grant"},
      {"grant type left out", With(honest, "grant_type", std::nullopt), "unsupported_grant_type"},
      {"grant type password", With(honest, "grant_type", "password"), "unsupported_grant_type"},
      {"grant type in capitals", With(honest, "grant_type", "AUTHORIZATION_CODE"), "unsupported_grant_type"},
  };
  const auto before = Freeze();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Form("/oauth/token", tc.form);
    EXPECT_EQ(r.Status(), 400);
    EXPECT_EQ(r.Body(), Error(tc.error));
    ExpectUnchanged(before);
  }
  auto tokens = Exchange(client.id, code);
  ASSERT_EQ(tokens.Status(), 200) << tokens.Body();
  EXPECT_EQ(Bearer(Str(tokens.Body(), "access_token")), 200);
}

// Codes, replayed: once a code has been redeemed, its coming back by the
// same client ends everything that exchange began, including the tokens of
// later refreshes, whatever else the replay gets wrong.
TEST_F(OAuthAttack, AReplayedCodeEndsTheWholeFamily) {
  Registered client = Register({kRedirect});
  struct Case {
    const char* name;
    int refreshes;  // of the family before the replay
    std::string key;
    std::optional<std::string> value;  // a change to the replayed request
  };
  const std::vector<Case> cases = {
      {"after two refreshes", 2, "", std::nullopt},
      {"with a wrong verifier", 0, "code_verifier", std::string(43, 'w')},
      {"without a verifier", 0, "code_verifier", std::nullopt},
      {"with another redirect", 0, "redirect_uri", "https://evil.example/cb"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string code = Code(client.id);
    auto first = Exchange(client.id, code);
    ASSERT_EQ(first.Status(), 200) << first.Body();
    std::vector<std::string> access = {Str(first.Body(), "access_token")};
    std::string refresh = Str(first.Body(), "refresh_token");
    for (int i = 0; i < tc.refreshes; ++i) {
      auto r = Refresh(client, refresh);
      ASSERT_EQ(r.Status(), 200) << r.Body();
      access.push_back(Str(r.Body(), "access_token"));
      refresh = Str(r.Body(), "refresh_token");
    }
    EXPECT_EQ(Bearer(access.back()), 200);
    Pairs replay = ExchangeForm(client.id, code);
    if (!tc.key.empty()) replay = With(replay, tc.key, tc.value);
    auto r = Form("/oauth/token", replay);
    EXPECT_EQ(r.Status(), 400);
    EXPECT_EQ(r.Body(), Error("invalid_grant"));
    for (const auto& a : access) EXPECT_EQ(Bearer(a), 401);
    EXPECT_EQ(Refresh(client, refresh).Body(), Error("invalid_grant"));
    // And the code stays spent.
    EXPECT_EQ(Exchange(client.id, code).Body(), Error("invalid_grant"));
  }
  ExpectTheHonestFlowWorks(client.id);
}

// A refresh token works only for its own client, authenticated as
// registered. A refused attempt redeems nothing and revokes nothing, and no
// other client can end the family, not even with a token it has seen.
TEST_F(OAuthAttack, RefreshTokensInTheWrongHands) {
  Registered client = Register({kRedirect}, "client_secret_post", "honest");
  Registered confidential = Register({kRedirect}, "client_secret_post", "other confidential");
  Registered thief = Register({kRedirect}, "none", "thief");
  std::string code = Code(client.id);
  auto first = Form("/oauth/token", With(ExchangeForm(client.id, code), "client_secret", client.secret));
  ASSERT_EQ(first.Status(), 200) << first.Body();
  // One rotation, so that there is a redeemed token to steal as well.
  const std::string retiredToken = Str(first.Body(), "refresh_token");
  auto rotated = Refresh(client, retiredToken);
  ASSERT_EQ(rotated.Status(), 200) << rotated.Body();
  const std::string access = Str(rotated.Body(), "access_token"), refresh = Str(rotated.Body(), "refresh_token");

  auto refreshForm = [&](const std::string& id, const std::string& token) {
    return Pairs{{"grant_type", "refresh_token"}, {"client_id", id}, {"refresh_token", token}};
  };
  const Pairs honest = Repeat(refreshForm(client.id, refresh), "client_secret", client.secret, false);
  struct Case {
    const char* name;
    std::string path;
    Pairs form;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"wrong secret", "/oauth/token", With(honest, "client_secret", "WRONG"), 401, Error("invalid_client")},
      {"another client's secret", "/oauth/token", With(honest, "client_secret", confidential.secret), 401,
       Error("invalid_client")},
      {"secret left out", "/oauth/token", With(honest, "client_secret", std::nullopt), 401, Error("invalid_client")},
      {"another confidential client", "/oauth/token",
       Repeat(refreshForm(confidential.id, refresh), "client_secret", confidential.secret, false), 400,
       Error("invalid_grant")},
      {"a public client", "/oauth/token", refreshForm(thief.id, refresh), 400, Error("invalid_grant")},
      {"a public client with the redeemed token", "/oauth/token", refreshForm(thief.id, retiredToken), 400,
       Error("invalid_grant")},
      {"the access token as refresh token", "/oauth/token", With(honest, "refresh_token", access), 400,
       Error("invalid_grant")},
      {"the spent code as refresh token", "/oauth/token", With(honest, "refresh_token", code), 400,
       Error("invalid_grant")},
      {"another resource", "/oauth/token", Repeat(honest, "resource", kOrigin + "/other", false), 400,
       Error("invalid_target")},
      // Revocation answers {} whatever it finds, and finds nothing of others.
      {"a public client revokes the refresh token", "/oauth/revoke", Pairs{{"client_id", thief.id}, {"token", refresh}},
       200, "{}\n"},
      {"a public client revokes the access token", "/oauth/revoke", Pairs{{"client_id", thief.id}, {"token", access}},
       200, "{}\n"},
      {"a public client revokes the redeemed token", "/oauth/revoke",
       Pairs{{"client_id", thief.id}, {"token", retiredToken}}, 200, "{}\n"},
      {"another client revokes", "/oauth/revoke",
       Pairs{{"client_id", confidential.id}, {"client_secret", confidential.secret}, {"token", refresh}}, 200, "{}\n"},
      {"revocation with a wrong secret", "/oauth/revoke",
       Pairs{{"client_id", client.id}, {"client_secret", "WRONG"}, {"token", refresh}}, 401, Error("invalid_client")},
  };
  const auto before = Freeze();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Form(tc.path, tc.form);
    EXPECT_EQ(r.Status(), tc.status);
    EXPECT_EQ(r.Body(), tc.body);
    ExpectUnchanged(before);
    EXPECT_EQ(Bearer(access), 200);
  }
  auto next = Form("/oauth/token", honest);
  ASSERT_EQ(next.Status(), 200) << next.Body();
  EXPECT_EQ(Bearer(Str(next.Body(), "access_token")), 200);
}

// Refresh tokens, the other side: the client itself revoking any token of a
// family ends all of it, whatever else the tables hold (another client's
// family, tokens the family has already redeemed), and nothing of others.
TEST_F(OAuthAttack, RevocationByTheClientEndsItsFamilyOnly) {
  Registered client = Register({kRedirect}, "none", "honest");
  Registered bystander = Register({kRedirect}, "none", "bystander");
  enum class Which { kRefresh, kAccess, kRedeemed };
  struct Case {
    const char* name;
    Which token;
    int rotations;  // of the family before the revocation
  };
  const std::vector<Case> cases = {
      {"refresh token, never rotated", Which::kRefresh, 0},
      {"refresh token after rotations", Which::kRefresh, 2},
      {"access token, never rotated", Which::kAccess, 0},
      {"access token after rotations", Which::kAccess, 2},
      {"a redeemed refresh token", Which::kRedeemed, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto theirs = Exchange(bystander.id, Code(bystander.id));
    ASSERT_EQ(theirs.Status(), 200) << theirs.Body();
    auto first = Exchange(client.id, Code(client.id));
    ASSERT_EQ(first.Status(), 200) << first.Body();
    std::vector<std::string> access = {Str(first.Body(), "access_token")};
    std::vector<std::string> refresh = {Str(first.Body(), "refresh_token")};
    for (int i = 0; i < tc.rotations; ++i) {
      auto r = Refresh(client, refresh.back());
      ASSERT_EQ(r.Status(), 200) << r.Body();
      access.push_back(Str(r.Body(), "access_token"));
      refresh.push_back(Str(r.Body(), "refresh_token"));
    }
    const std::string token = tc.token == Which::kRefresh  ? refresh.back()
                              : tc.token == Which::kAccess ? access.back()
                                                           : refresh.front();
    auto r = Form("/oauth/revoke", Pairs{{"client_id", client.id}, {"token", token}});
    EXPECT_EQ(r.Status(), 200);
    EXPECT_EQ(r.Body(), "{}\n");
    for (const auto& a : access) EXPECT_EQ(Bearer(a), 401);
    EXPECT_EQ(Refresh(client, refresh.back()).Body(), Error("invalid_grant"));
    EXPECT_EQ(Bearer(Str(theirs.Body(), "access_token")), 200);
    EXPECT_EQ(Refresh(bystander, Str(theirs.Body(), "refresh_token")).Status(), 200);
  }
  ExpectTheHonestFlowWorks(client.id);
}

// A request, a code and a token are for this resource only.
TEST_F(OAuthAttack, ResourceConfusion) {
  Registered client = Register({kRedirect});
  const std::vector<std::pair<const char*, std::string>> foreign = {
      {"another server", "https://evil.example/s3cret"},
      {"another tunnel host", "https://other-host.trycloudflare.com/s3cret"},
      {"another path", kOrigin + "/other"},
      {"a path below", kResource + "/x"},
      {"a path prefix", kResource + "x"},
      {"host in capitals", "https://ATTACK-TEST.trycloudflare.com/s3cret"},
      {"path in capitals", kOrigin + "/S3CRET"},
      {"http", "http://" + std::string(kHost) + "/s3cret"},
      {"with a port", kOrigin + ":443/s3cret"},
      {"with a query", kResource + "?x=1"},
      {"with a fragment", kResource + "#x"},
      {"trailing dot in host", "https://" + std::string(kHost) + "./s3cret"},
      {"the origin alone", kOrigin},
      {"empty", ""},
  };
  const auto atStart = Freeze();
  for (const auto& [name, res] : foreign) {
    SCOPED_TRACE(std::string("authorisation: ") + name);
    auto r = Authorize(With(Params(client.id), "resource", res));
    EXPECT_EQ(r.Status(), 400);
    EXPECT_EQ(r.Body(), Error("invalid_request"));
    ExpectUnchanged(atStart);
  }
  std::string code = Code(client.id);
  const auto withCode = Freeze();
  for (const auto& [name, res] : foreign) {
    if (res.empty()) continue;  // may be left out at the token endpoint: the code is bound already
    SCOPED_TRACE(std::string("token: ") + name);
    auto r = Form("/oauth/token", Repeat(ExchangeForm(client.id, code), "resource", res, false));
    EXPECT_EQ(r.Status(), 400);
    EXPECT_EQ(r.Body(), Error("invalid_target"));
    ExpectUnchanged(withCode);
  }
  auto tokens = Form("/oauth/token", Repeat(ExchangeForm(client.id, code), "resource", kResource, false));
  ASSERT_EQ(tokens.Status(), 200) << tokens.Body();
  const std::string access = Str(tokens.Body(), "access_token");
  EXPECT_EQ(Bearer(access), 200);

  // The token is for this resource: once the endpoint's secret path changes,
  // it opens nothing, and it stays dropped when the path comes back. (Which
  // path on the host a request names is the endpoint handler's check.)
  resource = kOrigin + "/n3w";
  EXPECT_EQ(Bearer(access), 401);
  resource = kResource;
  EXPECT_EQ(Bearer(access), 401);
}

// Repeated parameters count by their first value only, so a later
// copy can never replace a checked one; oversized ones are refused.
TEST_F(OAuthAttack, RepeatedAndOversizedParametersAtAuthorisation) {
  Registered client = Register({kRedirect}, "none", "honest");
  Registered other = Register({"https://evil.example/cb"}, "none", "other");
  const std::string big(100 * 1024, 'x');
  struct Case {
    const char* name;
    Pairs params;
    std::string error;  // "" when the request is opened
  };
  const Pairs base = Params(client.id);
  const std::vector<Case> cases = {
      {"client_id: an unknown one first", Repeat(base, "client_id", "NOPE", true), "invalid_client_or_redirect_uri"},
      {"client_id: another client's first", Repeat(base, "client_id", other.id, true),
       "invalid_client_or_redirect_uri"},
      {"client_id: another client's after", Repeat(base, "client_id", other.id, false), ""},
      {"redirect_uri: a foreign one first", Repeat(base, "redirect_uri", "https://evil.example/cb", true),
       "invalid_client_or_redirect_uri"},
      {"redirect_uri: a foreign one after", Repeat(base, "redirect_uri", "https://evil.example/cb", false), ""},
      {"code_challenge: a bad one first", Repeat(base, "code_challenge", "short", true), "invalid_request"},
      {"code_challenge_method: plain first", Repeat(base, "code_challenge_method", "plain", true), "invalid_request"},
      {"code_challenge_method: plain after", Repeat(base, "code_challenge_method", "plain", false), ""},
      {"resource: a foreign one first", Repeat(base, "resource", "https://evil.example/s3cret", true),
       "invalid_request"},
      // Asking for a second resource besides this one gets tokens for this one only.
      {"resource: a foreign one after", Repeat(base, "resource", "https://evil.example/s3cret", false), ""},
      {"client_id of 100 KB", With(base, "client_id", big), "invalid_client_or_redirect_uri"},
      {"redirect_uri of 100 KB", With(base, "redirect_uri", kRedirect + "?" + big), "invalid_client_or_redirect_uri"},
      {"state of 100 KB", With(base, "state", big), "invalid_request"},
      {"resource of 100 KB", With(base, "resource", kResource + big), "invalid_request"},
      {"scope of 100 KB", With(base, "scope", big), "invalid_request"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto before = Freeze();
    auto r = Authorize(tc.params);
    if (!tc.error.empty()) {
      EXPECT_EQ(r.Status(), 400);
      EXPECT_EQ(r.Body(), Error(tc.error));
      ExpectUnchanged(before);
      continue;
    }
    // Opened, and for exactly what was checked: the honest client, its
    // registered redirect and this resource; the code goes back there.
    ASSERT_EQ(r.Status(), 303) << r.Body();
    auto pending = srv->Pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].client_name, "honest");
    EXPECT_EQ(pending[0].redirect_uri, kRedirect);
    EXPECT_EQ(pending[0].resource, kResource);
    std::string requestId = QueryValue(r.Result().Value("Location"), "request");
    ASSERT_TRUE(srv->Decide(requestId, true));
    auto back = Call("GET", "/oauth/authorize?request=" + net::QueryEscape(requestId));
    EXPECT_TRUE(back.Result().Value("Location").starts_with(kRedirect + "?code=")) << back.Result().Value("Location");
    auto tokens = Exchange(client.id, QueryValue(back.Result().Value("Location"), "code"));
    EXPECT_EQ(tokens.Status(), 200) << tokens.Body();
  }
  // A huge User-Agent opens the request but is kept only in part.
  net::Headers h;
  h.Set("User-Agent", big);
  ASSERT_EQ(Authorize(base, h).Status(), 303);
  auto pending = srv->Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].user_agent, std::string(200, 'x'));
}

TEST_F(OAuthAttack, RepeatedAndOversizedParametersAtTheTokenEndpoint) {
  Registered client = Register({kRedirect}, "none", "honest");
  Registered other = Register({kRedirect}, "none", "other");
  struct Case {
    const char* name;
    std::function<std::string(const std::string& code)> form;
    std::string error;  // "" for tokens
  };
  auto encode = [&](const std::string& code, auto change) { return net::EncodeQuery(change(ExchangeForm(client.id, code))); };
  const std::vector<Case> cases = {
      {"code_verifier: a wrong one first",
       [&](const std::string& c) {
         return encode(c, [](Pairs p) { return Repeat(p, "code_verifier", std::string(43, 'w'), true); });
       },
       "invalid_grant"},
      {"code_verifier: a wrong one after",
       [&](const std::string& c) {
         return encode(c, [](Pairs p) { return Repeat(p, "code_verifier", std::string(43, 'w'), false); });
       },
       ""},
      {"code: a made-up one first",
       [&](const std::string& c) { return encode(c, [](Pairs p) { return Repeat(p, "code", "MADEUP", true); }); },
       "invalid_grant"},
      {"client_id: another client's first",
       [&](const std::string& c) { return encode(c, [&](Pairs p) { return Repeat(p, "client_id", other.id, true); }); },
       "invalid_grant"},
      {"redirect_uri: a foreign one first",
       [&](const std::string& c) {
         return encode(c, [](Pairs p) { return Repeat(p, "redirect_uri", "https://evil.example/cb", true); });
       },
       "invalid_grant"},
      {"code of 100 KB", [&](const std::string& c) { return encode(c, [&](Pairs p) { return With(p, "code", c + std::string(100 * 1024, 'A')); }); },
       "invalid_request"},
      // The body limit holds for an otherwise good request: padded to exactly
      // the limit it is read, one byte more and it is refused unread.
      {"a good form padded to 16384 bytes",
       [&](const std::string& c) {
         std::string f = encode(c, [](Pairs p) { return p; }) + "&pad=";
         return f + std::string(16384 - f.size(), 'p');
       },
       ""},
      {"a good form padded to 16385 bytes",
       [&](const std::string& c) {
         std::string f = encode(c, [](Pairs p) { return p; }) + "&pad=";
         return f + std::string(16385 - f.size(), 'p');
       },
       "invalid_request"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string code = Code(client.id);
    ASSERT_FALSE(code.empty());
    const auto before = Freeze();
    auto r = Form("/oauth/token", tc.form(code));
    if (tc.error.empty()) {
      ASSERT_EQ(r.Status(), 200) << r.Body();
      EXPECT_EQ(Bearer(Str(r.Body(), "access_token")), 200);
      continue;
    }
    EXPECT_EQ(r.Status(), 400);
    EXPECT_EQ(r.Body(), Error(tc.error));
    ExpectUnchanged(before);
    EXPECT_EQ(Exchange(client.id, code).Status(), 200);  // the code was not spent
  }
}

}  // namespace
