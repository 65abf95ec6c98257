/*
 * Drives one OAuth server through in-memory requests and compares recorded answers, its snapshot
 * and its state file with exact expected text. A fixture keeps the server together with the public
 * address and the clock it reads through callbacks, so a test moves time or the tunnel by
 * assigning a member. The usual path is to register a client, open an authorisation request,
 * decide it as the owner, fetch the result with the same request id, trade the code for tokens and
 * present the access token to a stub endpoint. That order matters, as each step needs an id or
 * code from the one before. Further tests reload the state file, damage it, or hold back a request
 * body while other threads use the server.
 */
#include "quickoauth/server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "base/encoding.h"
#include "base/json.h"
#include "base/sha256.h"
#include "platform/secret.h"
#include "support/testsupport.h"

namespace {

using namespace std::chrono_literals;
using quickoauth::SysTime;
using testsupport::FileExists;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::WriteFile;

// The host has to be a name below trycloudflare.com: the tests run as provider "quick", which
// refuses the bare domain and other providers' domains.
constexpr std::string_view kHost = "abc-def.trycloudflare.com";
const std::string kOrigin = "https://" + std::string(kHost);
const std::string kResource = kOrigin + "/s3cret";
// The address has a query of its own, with keys on both sides of the ones the server adds. Sorted,
// an allowed answer reads code, keep, state, z, so a test can see that old and new pairs are
// merged and not just appended.
const std::string kRedirect = "https://client.example.com/cb?keep=1&z=last";
// 43 characters is the shortest verifier PKCE allows. The four added here make 47 and cover the
// punctuation it permits.
const std::string kVerifier = std::string(43, 'v') + "-._~";

std::string Challenge(std::string_view verifier) { return quickoauth::digest(verifier); }

// Splits the query of a redirect into a map. A repeated key keeps its last value, and a URL
// without "?" gives an empty map. Callers index the returned map directly, so an absent parameter
// reads as "" and shows up in the next check that uses it.
std::map<std::string, std::string> QueryOf(const std::string& url) {
  std::map<std::string, std::string> out;
  auto q = url.find('?');
  if (q == std::string::npos) return out;
  auto pairs = net::ParseQuery(url.substr(q + 1));
  EXPECT_TRUE(pairs) << url;
  if (pairs) {
    for (auto& [k, v] : *pairs) out[k] = v;
  }
  return out;
}

// Text that doesn't parse marks the test as failed but still yields a default value, so the caller
// goes on and the later checks fail as well.
base::json::Value Json(const std::string& body) {
  auto v = base::json::Parse(body);
  EXPECT_TRUE(v) << body;
  return v ? *v : base::json::Value();
}

// A missing member and one that is not text both give "". Where the difference matters, as for an
// absent client_secret, tests call Find themselves.
std::string Str(const base::json::Value& v, std::string_view key) {
  auto* m = v.Find(key);
  return m && m->IsString() ? m->AsString() : "";
}

// One OAuth server on a state file in a private data directory, with a clock
// the test moves.
class OAuth : public ::testing::Test {
 protected:
  // The members below are initialised before this body runs, so Make finds the directory, address
  // and clock ready. The work sits in a void method because a fatal gtest assertion returns
  // without a value, which a constructor doesn't allow.
  OAuth() { Make(); }

  // Loads a server from whatever state file the data directory holds, so a second call acts as a
  // restart. The lambdas capture this and not values: a later change of resource or now reaches
  // the server already running. The new server is fully loaded before the assignment destroys the
  // old one.
  void Make(std::string provider = "quick") {
    auto s = quickoauth::Server::NewPersistentForProvider([this] { return resource; }, provider, dataDir,
                                                          [this] { return now; });
    ASSERT_TRUE(s) << s.error().Text();
    srv = std::move(*s);
  }

  // Sends one request the way the program routes it. Handle takes the OAuth paths and returns
  // false for others; those go through Wrap, which checks the bearer token before it runs the
  // stub. A 200 from a path such as /s3cret therefore means that the token was accepted.
  net::ResponseRecorder Call(const std::string& method, const std::string& target, net::Headers h = {},
                             const std::string& body = "") {
    // A test that sets its own Host keeps it. Without any, the host check would answer before the
    // code under test.
    if (!h.Has("Host")) h.Set("Host", kHost);
    auto r = net::Request::Make(method, target, h, body);
    net::ResponseRecorder w;
    if (!srv->Handle(w, r)) {
      srv->Wrap([](net::ResponseWriter& w2, net::Request&) { (void)w2.Write("endpoint"); })(w, r);
    }
    return w;
  }

  // Overwrites a Content-Type in h but keeps the other headers, which is how the client
  // authentication cases pass their Authorization header along.
  net::ResponseRecorder Form(const std::string& path, const std::string& form, net::Headers h = {}) {
    h.Set("Content-Type", "application/x-www-form-urlencoded");
    return Call("POST", path, h, form);
  }

  // An empty method leaves the member out of the JSON, so the server's default applies. The name
  // is pasted in unescaped and must not contain quotes or backslashes; "<b>Bot</b> & co" is fine.
  net::ResponseRecorder Register(const std::string& method, const std::string& name = "Test client") {
    net::Headers h;
    h.Set("Content-Type", "application/json");
    std::string body = R"({"redirect_uris":[")" + kRedirect + R"("],"client_name":")" + name + R"(")";
    if (!method.empty()) body += R"(,"token_endpoint_auth_method":")" + method + R"(")";
    return Call("POST", "/oauth/register", h, body + "}");
  }

  // Builds a request that passes every check for a client made by Register. The text in extra is
  // appended as it stands, so it starts with "&" and is already percent-encoded. Pass "" to leave
  // the state out.
  std::string AuthorizeQuery(const std::string& clientId, const std::string& extra = "&state=xyz") {
    return "/oauth/authorize?response_type=code&client_id=" + clientId + "&redirect_uri=" +
           net::QueryEscape(kRedirect) + "&code_challenge=" + Challenge(kVerifier) +
           "&code_challenge_method=S256&resource=" + net::QueryEscape(kResource) + "&scope=mcp" + extra;
  }

  // Registers a public client and walks a request to an allowed code.
  std::pair<std::string, std::string> ClientAndCode() {
    // The authorize path is visited twice. The first visit carries the client's parameters and is
    // redirected to an address with a request id; the second carries that id after the owner's
    // decision and is redirected to the client with the code. Each call registers another client,
    // so two calls never share tokens.
    std::string id = Str(Json(Register("none").Body()), "client_id");
    auto start = Call("GET", AuthorizeQuery(id));
    std::string requestId = QueryOf(start.Result().Value("Location"))["request"];
    EXPECT_TRUE(srv->Decide(requestId, true));
    auto done = Call("GET", "/oauth/authorize?request=" + requestId);
    return {id, QueryOf(done.Result().Value("Location"))["code"]};
  }

  // Trades a code for tokens with the redirect URI and verifier AuthorizeQuery used; both must
  // match what the code was issued for. Pass the status to expect when the exchange should be
  // refused; the parsed body is then the error object.
  base::json::Value Exchange(const std::string& id, const std::string& code, int status = 200) {
    auto r = Form("/oauth/token", "grant_type=authorization_code&client_id=" + id + "&code=" + code +
                                      "&redirect_uri=" + net::QueryEscape(kRedirect) + "&code_verifier=" + kVerifier);
    EXPECT_EQ(r.Status(), status) << r.Body();
    return Json(r.Body());
  }

  // The status of a POST to the protected path: 200 if the stub was reached, 401 if the token was
  // refused.
  int Bearer(const std::string& token) {
    net::Headers h;
    h.Set("Authorization", "Bearer " + token);
    return Call("POST", "/s3cret", h).Status();
  }

  // Declaration order counts here. dataDir is built from settings, so settings comes first.
  testsupport::IsolatedSettings settings;
  std::string dataDir = settings.tmp / "data";
  // Read by the server through its callback. An empty string stands for a tunnel that is down,
  // another host for a tunnel that came back under a new name.
  std::string resource = kResource;
  // Starts at the real time and then stands still until a test adds to it, so the expiry checks
  // can hit an exact second.
  SysTime now = std::chrono::system_clock::now();
  // Declared last and so destroyed first: its callbacks read resource and now, which must still
  // exist while the server goes away.
  std::unique_ptr<quickoauth::Server> srv;
};

TEST_F(OAuth, MetadataDocuments) {
  auto prm = Call("GET", "/.well-known/oauth-protected-resource/s3cret");
  EXPECT_EQ(prm.Status(), 200);
  // The whole text is compared, key order and closing newline included, so a change in how the
  // JSON is written fails here even if its meaning is the same.
  EXPECT_EQ(prm.Body(), R"({"authorization_servers":["https://abc-def.trycloudflare.com"],"bearer_methods_supported":["header"],"resource":"https://abc-def.trycloudflare.com/s3cret","scopes_supported":["mcp"]})"
                        "\n");
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{{"Cache-Control", "no-store"},
                                                                             {"Pragma", "no-cache"},
                                                                             {"Content-Type", "application/json"},
                                                                             {"X-Content-Type-Options", "nosniff"}}) {
    EXPECT_EQ(prm.Result().Value(name), value) << name;
  }
  // Only at the resource's own address: the root document would tell anyone
  // the secret endpoint path.
  for (std::string path : {"/.well-known/oauth-protected-resource", "/.well-known/oauth-protected-resource/other"}) {
    auto other = Call("GET", path);
    EXPECT_EQ(other.Status(), 404) << path;
    EXPECT_EQ(other.Body(), "404 page not found\n");
  }

  auto as = Call("GET", "/.well-known/oauth-authorization-server");
  // Both well-known names must give the same bytes, as clients differ in which of the two they ask
  // for.
  EXPECT_EQ(as.Body(), Call("GET", "/.well-known/openid-configuration").Body());
  auto doc = Json(as.Body());
  EXPECT_EQ(Str(doc, "issuer"), kOrigin);
  EXPECT_EQ(Str(doc, "token_endpoint"), kOrigin + "/oauth/token");
  EXPECT_EQ(Str(doc, "revocation_endpoint"), kOrigin + "/oauth/revoke");
  EXPECT_EQ(base::json::Write(*doc.Find("token_endpoint_auth_methods_supported")),
            R"(["none","client_secret_basic","client_secret_post"])");
  EXPECT_EQ(Call("POST", "/.well-known/oauth-authorization-server").Body(), "{\"error\":\"method_not_allowed\"}\n");
  // HEAD is refused like POST and is not answered as a GET without its body.
  EXPECT_EQ(Call("HEAD", "/.well-known/oauth-protected-resource/s3cret").Status(), 405);
}

// Which host and origin may speak to the server, and what it says otherwise.
TEST_F(OAuth, HostOriginAndResourceChecks) {
  // Each case sends two requests: handleStatus is the answer of the metadata route, wrapStatus
  // that of the protected path. An empty error marks the cases in which the public address itself
  // is unusable; there the two routes differ in status and text, 503 with
  // authorization_server_unavailable against 403 with tunnel_unavailable.
  struct Case {
    const char* name;
    std::string resource, host, origin;
    int handleStatus, wrapStatus;
    std::string error;
  };
  // Hosts and origins are compared as exact text. "abc-def.trycloudflare.com:443" names the same
  // https endpoint as the address without a port, yet it gets 421, and so does the same name in
  // capitals. An unusable address is reported ahead of anything about the caller: in those rows
  // Host fits the address as far as it can.
  const std::vector<Case> cases = {
      {"host with port", kResource, std::string(kHost) + ":443", "", 421, 421, "resource_host_mismatch"},
      {"host in capitals", kResource, "ABC-DEF.trycloudflare.com", "", 421, 421, "resource_host_mismatch"},
      {"foreign origin", kResource, std::string(kHost), "https://evil.example.com", 403, 403, "invalid_origin"},
      {"origin with port", kResource, std::string(kHost), kOrigin + ":443", 403, 403, "invalid_origin"},
      {"tunnel down", "", std::string(kHost), "", 503, 403, ""},
      {"foreign tunnel domain", "https://abc.example.com/s3cret", "abc.example.com", "", 503, 403, ""},
      {"resource without path", kOrigin + "/", std::string(kHost), "", 503, 403, ""},
      {"resource with port", kOrigin + ":8443/s3cret", std::string(kHost), "", 503, 403, ""},
      {"http resource", "http://abc-def.trycloudflare.com/s3cret", std::string(kHost), "", 503, 403, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The same server serves all the rows; it asks for the address again when a request comes in.
    resource = tc.resource;
    net::Headers h;
    h.Set("Host", tc.host);
    if (!tc.origin.empty()) h.Set("Origin", tc.origin);
    auto a = Call("GET", "/.well-known/oauth-authorization-server", h);
    EXPECT_EQ(a.Status(), tc.handleStatus);
    auto b = Call("POST", "/s3cret", h);
    EXPECT_EQ(b.Status(), tc.wrapStatus);
    if (!tc.error.empty()) {
      EXPECT_EQ(a.Body(), "{\"error\":\"" + tc.error + "\"}\n");
    } else {
      EXPECT_EQ(a.Body(), "{\"error\":\"authorization_server_unavailable\"}\n");
      EXPECT_EQ(b.Body(), "{\"error\":\"tunnel_unavailable\"}\n");
    }
  }
  // The counterpart to the refusals: the server's own origin, without a port, is let in. A request
  // with no Origin at all passes too, as nearly every other test here relies on.
  resource = kResource;
  net::Headers h;
  h.Set("Origin", kOrigin);
  EXPECT_EQ(Call("GET", "/.well-known/oauth-authorization-server", h).Status(), 200);
  EXPECT_EQ(Call("GET", "/elsewhere").Status(), 401);  // not an OAuth path: the bearer check answers
}

TEST_F(OAuth, RegistrationChecks) {
  // Wraps extra members, each with its leading comma, around a valid redirect list, so that what a
  // row adds is what gets it refused.
  auto json = [](const std::string& extra) {
    return R"({"redirect_uris":[")" + kRedirect + "\"]" + extra + "}";
  };
  struct Case {
    const char* name;
    std::string contentType, body;
    int status;
    std::string error;
  };
  // A registration is refused whole for one bad member; nothing is trimmed or replaced by a
  // default. The first row has a valid JSON body and fails on its content type alone. In the
  // oversized row the limit is 16384 bytes, which the 16400 letters of the name exceed by
  // themselves.
  const std::vector<Case> cases = {
      {"form body", "application/x-www-form-urlencoded", json(""), 400, "invalid_client_metadata"},
      {"not JSON", "application/json", "{", 400, "invalid_client_metadata"},
      {"a list", "application/json", "[]", 400, "invalid_client_metadata"},
      {"over 16 KiB", "application/json", json(",\"client_name\":\"" + std::string(16400, 'n') + "\""), 400,
       "invalid_client_metadata"},
      {"uris not a list", "application/json", R"({"redirect_uris":"https://a.example.com/"})", 400,
       "invalid_client_metadata"},
      {"uri not text", "application/json", R"({"redirect_uris":[1]})", 400, "invalid_client_metadata"},
      {"name not text", "application/json", json(",\"client_name\":7"), 400, "invalid_client_metadata"},
      {"no uris", "application/json", R"({"redirect_uris":[]})", 400, "invalid_client_metadata"},
      {"eleven uris", "application/json",
       R"({"redirect_uris":["https://a.example.com/1","https://a.example.com/2","https://a.example.com/3","https://a.example.com/4","https://a.example.com/5","https://a.example.com/6","https://a.example.com/7","https://a.example.com/8","https://a.example.com/9","https://a.example.com/10","https://a.example.com/11"]})",
       400, "invalid_client_metadata"},
      {"name of 121 bytes", "application/json", json(",\"client_name\":\"" + std::string(121, 'n') + "\""), 400,
       "invalid_client_metadata"},
      {"bad grant type", "application/json", json(",\"grant_types\":[\"implicit\"]"), 400, "invalid_client_metadata"},
      {"bad response type", "application/json", json(",\"response_types\":[\"token\"]"), 400,
       "invalid_client_metadata"},
      {"bad auth method", "application/json", json(",\"token_endpoint_auth_method\":\"private_key_jwt\""), 400,
       "invalid_client_metadata"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    net::Headers h;
    h.Set("Content-Type", tc.contentType);
    auto r = Call("POST", "/oauth/register", h, tc.body);
    EXPECT_EQ(r.Status(), tc.status);
    EXPECT_EQ(r.Body(), "{\"error\":\"" + tc.error + "\"}\n");
  }
  for (std::string uri : {"https://machine/cb", "https://192.0.2.1/cb", "https://[2001:db8::1]/cb",
                          "https://a.example.com:8443/cb", "https://a.example.com:/cb", "https://a.internal/cb",
                          "https://a.local/cb", "https://x.localhost/cb", "https://a.example.com/cb#f",
                          "http://a.example.com/cb", "https://user@a.example.com/cb", "not a url",
                          // what a browser reads as a local name or an IPv4 address
                          "https://localhost./cb", "https://printer.local./cb", "https://a.example.com./cb",
                          "https://127.1/cb", "https://0x7f.1/cb", "https://a.0x1f/cb", "https://nas.home.arpa/cb",
                          "https://a%2eexample.com/cb"}) {
    SCOPED_TRACE(uri);
    net::Headers h;
    h.Set("Content-Type", "application/json");
    auto r = Call("POST", "/oauth/register", h, R"({"redirect_uris":[")" + uri + "\"]}");
    EXPECT_EQ(r.Body(), "{\"error\":\"invalid_redirect_uri\"}\n");
  }
  EXPECT_EQ(Call("GET", "/oauth/register").Status(), 405);

  // With no method named the client counts as confidential: it gets client_secret_basic and a
  // secret, which its token requests then have to present.
  auto basic = Json(Register("").Body());
  EXPECT_EQ(Str(basic, "token_endpoint_auth_method"), "client_secret_basic");
  EXPECT_EQ(Str(basic, "client_secret").size(), 26u);
  EXPECT_EQ(Str(basic, "client_id").size(), 26u);
  EXPECT_EQ(base::json::Write(*basic.Find("grant_types")), R"(["authorization_code","refresh_token"])");
  auto none = Register("none");
  EXPECT_EQ(none.Status(), 201);
  // For a public client the member is absent, not empty, so a client can't mistake "" for a secret
  // it should send.
  EXPECT_EQ(Json(none.Body()).Find("client_secret"), nullptr);
  // Unknown members are ignored and names match in any case, as lenient decoders do.
  net::Headers h;
  // The charset parameter must not spoil the match on application/json.
  h.Set("Content-Type", "application/json; charset=utf-8");
  EXPECT_EQ(Call("POST", "/oauth/register", h, R"({"Redirect_URIs":[")" + kRedirect + R"("],"extra":{"x":1}})").Status(),
            201);
}

TEST_F(OAuth, TheWholeFlowWithRotationReuseDetectionAndRevocation) {
  // The name holds markup on purpose. The owner's list must return it unchanged, while the waiting
  // page must escape it, since anyone who can register chooses this text.
  std::string id = Str(Json(Register("none", "<b>Bot</b> & co").Body()), "client_id");
  auto start = Call("GET", AuthorizeQuery(id));
  // The browser is sent on to an address that holds just the request id. The waiting page reloads
  // itself every second, and a reload of the original address would open a new request each time.
  ASSERT_EQ(start.Status(), 303);
  EXPECT_EQ(start.Result().Value("Cache-Control"), "no-store");
  EXPECT_EQ(start.Result().Value("Referrer-Policy"), "no-referrer");
  std::string location = start.Result().Value("Location");
  ASSERT_TRUE(location.starts_with("/oauth/authorize?request=")) << location;
  std::string requestId = QueryOf(location)["request"];

  auto waiting = Call("GET", location);
  EXPECT_EQ(waiting.Status(), 200);
  EXPECT_EQ(waiting.Result().Value("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
  EXPECT_EQ(waiting.Result().Value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(waiting.Body().find("<strong>&lt;b&gt;Bot&lt;/b&gt; &amp; co</strong>"), std::string::npos);
  EXPECT_NE(waiting.Body().find("<title>Veldrin 连接授权</title>"), std::string::npos);
  EXPECT_NE(waiting.Body().find("<meta http-equiv=\"refresh\" content=\"1\">"), std::string::npos);
  EXPECT_NE(waiting.Body().find("请在本机控制台允许此连接"), std::string::npos);

  auto pending = srv->Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, requestId);
  EXPECT_EQ(pending[0].client_name, "<b>Bot</b> & co");
  EXPECT_EQ(pending[0].redirect_uri, kRedirect);
  EXPECT_EQ(pending[0].resource, kResource);
  EXPECT_TRUE(pending[0].expires.ends_with("Z"));
  // The waiting page and the panel show the same code, so the owner can tell
  // which request came from their own browser.
  ASSERT_EQ(pending[0].match_code.size(), 6u);
  // The alphabet leaves out I, L, O, 0 and 1, which are easily misread when two screens are
  // compared. A result of npos means that all six characters belong to it.
  EXPECT_EQ(pending[0].match_code.find_first_not_of("ABCDEFGHJKMNPQRSTUVWXYZ23456789"), std::string::npos);
  EXPECT_NE(waiting.Body().find("核对码：<strong class=\"code\">" + pending[0].match_code + "</strong>"),
            std::string::npos);
  EXPECT_FALSE(pending[0].look_alike);
  ASSERT_TRUE(srv->Decide(requestId, true));
  // A request is decided once. The opposite answer that follows is refused and does not undo the
  // first: the browser still receives a code below.
  EXPECT_EQ(srv->Decide(requestId, false).error().Text(), "连接请求已过期或已处理");
  EXPECT_TRUE(srv->Pending().empty());

  // The address that showed the waiting page with 200 now answers 302, because the decision has
  // been made.
  auto back = Call("GET", location);
  ASSERT_EQ(back.Status(), 302);
  std::string to = back.Result().Value("Location");
  // The registered query stays, the new parameters join it, keys ascending.
  EXPECT_TRUE(to.starts_with("https://client.example.com/cb?code=")) << to;
  // Together with the check above this fixes the order code, keep, state, z: "keep" and "z" come
  // from the registered address, the other two from the server.
  EXPECT_NE(to.find("&keep=1&state=xyz&z=last"), std::string::npos) << to;
  std::string code = QueryOf(to)["code"];
  // The result can be fetched once. Afterwards the id is as unknown as one that never existed, so
  // a reload can't obtain a second code.
  EXPECT_EQ(Call("GET", location).Body(), "{\"error\":\"expired_authorization_request\"}\n");

  // This verifier has a valid length but does not belong to the challenge. The exchange after it
  // uses the same code and succeeds, so a failed attempt must not consume the code.
  auto wrong = Form("/oauth/token", "grant_type=authorization_code&client_id=" + id + "&code=" + code +
                                        "&redirect_uri=" + net::QueryEscape(kRedirect) + "&code_verifier=" +
                                        std::string(43, 'w'));
  EXPECT_EQ(wrong.Body(), "{\"error\":\"invalid_grant\"}\n");
  auto tokens = Exchange(id, code);
  EXPECT_EQ(Str(tokens, "token_type"), "Bearer");
  EXPECT_EQ(tokens.Find("expires_in")->AsInt64(), 600);
  EXPECT_EQ(Str(tokens, "scope"), "mcp");

  std::string access = Str(tokens, "access_token"), refresh = Str(tokens, "refresh_token");
  EXPECT_EQ(Bearer(access), 200);
  net::Headers loose;
  // The scheme matches in any case and may be followed by more than one space. Text after the
  // token is not cut off: it makes the whole header invalid.
  loose.Set("Authorization", "bearer  " + access);
  EXPECT_EQ(Call("POST", "/s3cret", loose).Status(), 200);
  loose.Set("Authorization", "Bearer " + access + " extra");
  auto refused = Call("POST", "/s3cret", loose);
  EXPECT_EQ(refused.Status(), 401);
  EXPECT_EQ(refused.Result().Value("WWW-Authenticate"),
            "Bearer error=\"invalid_token\", resource_metadata=\"" + kOrigin +
                "/.well-known/oauth-protected-resource/s3cret\", scope=\"mcp\"");
  // No credentials at all: no error code (RFC 6750).
  EXPECT_EQ(Call("POST", "/s3cret").Result().Value("WWW-Authenticate"),
            "Bearer resource_metadata=\"" + kOrigin + "/.well-known/oauth-protected-resource/s3cret\", scope=\"mcp\"");
  EXPECT_EQ(refused.Body(), "{\"error\":\"invalid_token\"}\n");
  // An overlong token gets the same 401 as an unknown one, not a different error.
  EXPECT_EQ(Bearer(std::string(257, 'A')), 401);

  // A refresh hands out a new access token and a new refresh token and retires the refresh token
  // that was sent. All of them belong to one family, which the next step relies on.
  auto rotated = Json(Form("/oauth/token", "grant_type=refresh_token&client_id=" + id + "&refresh_token=" + refresh).Body());
  std::string access2 = Str(rotated, "access_token");
  ASSERT_FALSE(access2.empty());
  EXPECT_EQ(Bearer(access2), 200);
  // The retired refresh token comes back: the whole family ends.
  auto reuse = Form("/oauth/token", "grant_type=refresh_token&client_id=" + id + "&refresh_token=" + refresh);
  EXPECT_EQ(reuse.Body(), "{\"error\":\"invalid_grant\"}\n");
  // Two parties holding the same refresh token can't be told apart, so both access tokens stop
  // working, and the newest refresh token, which was never misused, is refused too.
  EXPECT_EQ(Bearer(access2), 401);
  EXPECT_EQ(Bearer(access), 401);
  auto again = Form("/oauth/token", "grant_type=refresh_token&client_id=" + id + "&refresh_token=" +
                                        Str(rotated, "refresh_token"));
  EXPECT_EQ(again.Status(), 400);

  // Revocation ends a fresh family too, and answers {} whatever it finds.
  auto [id2, code2] = ClientAndCode();
  // A new client is used because the first one's family has just been ended.
  auto t2 = Exchange(id2, code2);
  EXPECT_EQ(Bearer(Str(t2, "access_token")), 200);
  // The refresh token is what gets revoked, and the access token issued beside it has to stop
  // working with it.
  EXPECT_EQ(Form("/oauth/revoke", "client_id=" + id2 + "&token=" + Str(t2, "refresh_token")).Body(), "{}\n");
  EXPECT_EQ(Bearer(Str(t2, "access_token")), 401);
  EXPECT_EQ(Form("/oauth/revoke", "client_id=" + id2 + "&token=unknown").Body(), "{}\n");
}

TEST_F(OAuth, ClientAuthentication) {
  auto basic = Json(Register("client_secret_basic").Body());
  auto post = Json(Register("client_secret_post").Body());
  auto none = Json(Register("none").Body());
  std::string bId = Str(basic, "client_id"), bSecret = Str(basic, "client_secret");
  std::string pId = Str(post, "client_id"), pSecret = Str(post, "client_secret");
  std::string nId = Str(none, "client_id");
  // Basic authentication wants standard Base64 with padding, while the encoder gives the URL
  // alphabet, so "-" and "_" are swapped back and "=" is added up to a multiple of four. Id and
  // secret of 26 characters each and the colon make 53 bytes, which encode to 71 characters and
  // need one "=".
  auto basicHeader = [](const std::string& user, const std::string& pass) {
    std::string raw = user + ":" + pass;
    std::string b64 = base::Base64URLEncode(raw);
    for (auto& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (b64.size() % 4) b64 += "=";
    return "Basic " + b64;
  };
  struct Case {
    const char* name;
    std::string form, authorization;
    bool ok;
  };
  // A token request with an unknown grant type gets past authentication only
  // to fail with unsupported_grant_type: that tells the two outcomes apart.
  const std::vector<Case> cases = {
      {"basic", "grant_type=x", basicHeader(bId, bSecret), true},
      {"basic, form-encoded user", "grant_type=x", basicHeader(net::QueryEscape(bId), net::QueryEscape(bSecret)), true},
      {"basic, matching client_id", "grant_type=x&client_id=" + bId, basicHeader(bId, bSecret), true},
      {"basic, other client_id", "grant_type=x&client_id=" + pId, basicHeader(bId, bSecret), false},
      {"basic, wrong secret", "grant_type=x", basicHeader(bId, pSecret), false},
      {"basic plus client_secret field", "grant_type=x&client_secret=" + bSecret, basicHeader(bId, bSecret), false},
      {"basic client posting its secret", "grant_type=x&client_id=" + bId + "&client_secret=" + bSecret, "", false},
      {"post", "grant_type=x&client_id=" + pId + "&client_secret=" + pSecret, "", true},
      {"post, empty secret", "grant_type=x&client_id=" + pId + "&client_secret=", "", false},
      {"post client without secret", "grant_type=x&client_id=" + pId, "", false},
      {"none", "grant_type=x&client_id=" + nId, "", true},
      {"none with a bearer header", "grant_type=x&client_id=" + nId, "Bearer abc", false},
      {"none with basic", "grant_type=x", basicHeader(nId, ""), false},
      {"unknown client", "grant_type=x&client_id=NOPE", "", false},
      {"malformed basic", "grant_type=x", "Basic %%%", false},
  };
  // A client is held to the one method it registered. The right secret sent by the other method
  // fails, and so does sending it by both at once. A public client fails as soon as it sends an
  // Authorization header of either kind. All failures share one body, so an unknown client looks
  // the same as a wrong secret.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    net::Headers h;
    if (!tc.authorization.empty()) h.Set("Authorization", tc.authorization);
    auto r = Form("/oauth/token", tc.form, h);
    EXPECT_EQ(r.Body(), tc.ok ? "{\"error\":\"unsupported_grant_type\"}\n" : "{\"error\":\"invalid_client\"}\n");
  }
  // The same fields as the accepted "none" case, but without the form content type, so the body
  // isn't read as a form.
  EXPECT_EQ(Call("POST", "/oauth/token", {}, "grant_type=x&client_id=" + nId).Body(), "{\"error\":\"invalid_request\"}\n");
  // One broken escape in a field the server has no use for still refuses the whole form; it is not
  // skipped.
  EXPECT_EQ(Form("/oauth/token", "grant_type=x&client_id=" + nId + "&bad=%zz").Body(), "{\"error\":\"invalid_request\"}\n");
  // The resource may be left out of a token request, as in the requests above, but if present it
  // has to be this server's own.
  EXPECT_EQ(Form("/oauth/token", "grant_type=x&client_id=" + nId + "&resource=https://other.example.com/x").Body(),
            "{\"error\":\"invalid_target\"}\n");
  // One byte over 16 KiB, which is 16384.
  EXPECT_EQ(Form("/oauth/token", std::string(16385, 'a')).Body(), "{\"error\":\"invalid_request\"}\n");
  EXPECT_EQ(Call("GET", "/oauth/token").Status(), 405);
}

TEST_F(OAuth, AuthorizationRequestChecks) {
  std::string id = Str(Json(Register("none").Body()), "client_id");
  struct Case {
    const char* name;
    std::string target;
    std::string error;  // "" for a 303 to the waiting page
  };
  auto base = AuthorizeQuery(id, "");
  // Changes the first match of from. That text must occur in the base query: if it doesn't, find
  // returns npos and string::replace throws out_of_range, so a row that no longer fits the query
  // can't pass unnoticed.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string t = base;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::vector<Case> cases = {
      {"ok", base, ""},
      {"empty scope", replace("&scope=mcp", "&scope="), ""},
      {"no scope", replace("&scope=mcp", ""), ""},
      {"two scopes", replace("&scope=mcp", "&scope=mcp+files"), "invalid_request"},
      {"no resource", replace("&resource=" + net::QueryEscape(kResource), ""), "invalid_request"},
      {"resource with slash", replace(net::QueryEscape(kResource), net::QueryEscape(kResource + "/")), "invalid_request"},
      {"plain method", replace("method=S256", "method=plain"), "invalid_request"},
      {"short challenge", replace(Challenge(kVerifier), "abc"), "invalid_request"},
      {"token response", replace("response_type=code", "response_type=token"), "invalid_request"},
      {"state of 2049 bytes", base + "&state=" + std::string(2049, 's'), "invalid_request"},
      {"state of 2048 bytes", base + "&state=" + std::string(2048, 's'), ""},
      // Repeated parameters count by their first value.
      {"repeated scope, first valid", base + "&scope=admin", ""},
      {"repeated response type, first invalid", replace("response_type=code", "response_type=token&response_type=code"),
       "invalid_request"},
      {"unknown client", replace("client_id=" + id, "client_id=NOPE"), "invalid_client_or_redirect_uri"},
      {"other redirect", replace(net::QueryEscape(kRedirect), net::QueryEscape("https://client.example.com/cb")),
       "invalid_client_or_redirect_uri"},
  };
  // Refusals arrive as JSON on the spot and never as a redirect, so a redirect URI that failed its
  // check is not followed. It is compared whole: the registered address without its query counts
  // as another one. For the resource a single added slash is enough to fail. A missing or empty
  // scope is accepted, while an extra one is not.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Call("GET", tc.target);
    if (tc.error.empty()) {
      EXPECT_EQ(r.Status(), 303) << r.Body();
      // Answered at once: the cases must not add up to the client's bound on open requests.
      std::string requestId = QueryOf(r.Result().Value("Location"))["request"];
      // Decide needs an id the server knows, so this also proves that the 303 really opened a
      // request. The visit after it fetches the refusal and so removes the request.
      ASSERT_TRUE(srv->Decide(requestId, false));
      Call("GET", "/oauth/authorize?request=" + requestId);
    } else {
      EXPECT_EQ(r.Body(), "{\"error\":\"" + tc.error + "\"}\n");
    }
  }
  EXPECT_EQ(Call("POST", base).Status(), 405);
  EXPECT_EQ(Call("GET", "/oauth/authorize?request=unknown").Body(), "{\"error\":\"expired_authorization_request\"}\n");
}

TEST_F(OAuth, ADeniedRequestReturnsTheErrorAndAnEmptyState) {
  std::string id = Str(Json(Register("none").Body()), "client_id");
  auto start = Call("GET", AuthorizeQuery(id, ""));
  std::string requestId = QueryOf(start.Result().Value("Location"))["request"];
  ASSERT_TRUE(srv->Decide(requestId, false));
  auto back = Call("GET", "/oauth/authorize?request=" + requestId);
  EXPECT_EQ(back.Status(), 302);
  // The client sent no state, yet "state=" comes back empty. The added pairs take their sorted
  // places again: error, keep, state, z.
  EXPECT_EQ(back.Result().Value("Location"), "https://client.example.com/cb?error=access_denied&keep=1&state=&z=last");
}

TEST_F(OAuth, ExpiryFollowsTheClock) {
  auto [id, code] = ClientAndCode();
  // At exactly 90 seconds the code is already refused, so the last moment of its life is not part
  // of it.
  now += 90s;
  Exchange(id, code, 400);

  auto [id2, code2] = ClientAndCode();
  auto tokens = Exchange(id2, code2);
  std::string access = Str(tokens, "access_token");
  // The access token was issued with expires_in 600. At 599 seconds it works; one second later, at
  // 600, it doesn't.
  now += 599s;
  EXPECT_EQ(Bearer(access), 200);
  now += 1s;
  EXPECT_EQ(Bearer(access), 401);
  // The refresh token outlives the access token.
  auto fresh = Form("/oauth/token", "grant_type=refresh_token&client_id=" + id2 + "&refresh_token=" +
                                        Str(tokens, "refresh_token"));
  // This refresh does a second job: it counts as the client's latest use, and the idle time tested
  // at the end runs from here.
  EXPECT_EQ(fresh.Status(), 200);

  auto start = Call("GET", AuthorizeQuery(id2));
  std::string requestId = QueryOf(start.Result().Value("Location"))["request"];
  // An undecided request lasts less than ten minutes or exactly that. It then leaves the owner's
  // list, and deciding it gives the same message as deciding one twice.
  now += 10min;
  EXPECT_TRUE(srv->Pending().empty());
  EXPECT_EQ(srv->Decide(requestId, true).error().Text(), "连接请求已过期或已处理");
  now += quickoauth::kClientIdleLife;  // since the client last got tokens
  EXPECT_EQ(Call("GET", AuthorizeQuery(id2)).Body(), "{\"error\":\"invalid_client_or_redirect_uri\"}\n");
}

TEST_F(OAuth, ANewPublicHostDiscardsEverything) {
  auto [id, code] = ClientAndCode();
  auto tokens = Exchange(id, code);
  std::string start = QueryOf(Call("GET", AuthorizeQuery(id)).Result().Value("Location"))["request"];
  ASSERT_EQ(srv->Pending().size(), 1u);
  resource = "https://other-host.trycloudflare.com/s3cret";
  net::Headers h;
  // Host has to change together with the address. With the old one the answer would be 421 for the
  // wrong host, and the test would say nothing about the token.
  h.Set("Host", "other-host.trycloudflare.com");
  h.Set("Authorization", "Bearer " + Str(tokens, "access_token"));
  EXPECT_EQ(Call("POST", "/s3cret", h).Status(), 401);
  EXPECT_TRUE(srv->Pending().empty());
  resource = kResource;  // and back: what was dropped stays dropped
  EXPECT_EQ(Bearer(Str(tokens, "access_token")), 401);
  // The client's registration is gone too, not just its tokens, so the client has to register
  // again.
  EXPECT_EQ(Call("GET", AuthorizeQuery(id)).Body(), "{\"error\":\"invalid_client_or_redirect_uri\"}\n");
}

TEST_F(OAuth, LegacyTokenBesideOAuthTokens) {
  EXPECT_EQ(Bearer("legacy-token"), 401);
  srv->SetLegacyToken("legacy-token");
  EXPECT_EQ(Bearer("legacy-token"), 200);
  // Differs from the token in the case of one letter; the comparison is exact.
  EXPECT_EQ(Bearer("legacy-tokeN"), 401);
  // Setting "" switches the legacy token off. The check after it matters because an empty bearer
  // value would equal an empty stored token if the two were simply compared.
  srv->SetLegacyToken("");
  EXPECT_EQ(Bearer(""), 401);
}

TEST_F(OAuth, StateSurvivesARestartAndEqualStatesWriteEqualBytes) {
  auto [id, code] = ClientAndCode();
  auto tokens = Exchange(id, code);
  std::string snap = srv->snapshot();
  // Restoring a snapshot and taking another must give identical text. That lets tests compare
  // states as strings, and it needs a fixed order and format for everything written.
  ASSERT_TRUE(srv->restore(snap));
  EXPECT_EQ(srv->snapshot(), snap);
  auto file = ReadFile(srv->statePath());
  // The file is an envelope with a version and the sealed document as text. The next check makes
  // sure that no access token can be read in it.
  EXPECT_TRUE(file.starts_with("{\"version\":1,\"dpapi\":\"")) << file;
  EXPECT_EQ(file.find(Str(tokens, "access_token")), std::string::npos);
  if (auto mode = testsupport::PosixMode(srv->statePath())) {
    EXPECT_EQ(*mode, 0600u);
  }

  // Acts as a restart: the server in memory is replaced by one that knows just what the file
  // holds.
  Make();
  EXPECT_EQ(srv->snapshot(), snap);
  EXPECT_EQ(Bearer(Str(tokens, "access_token")), 200);
  auto doc = Json(snap);
  EXPECT_EQ(Str(doc, "provider"), "quick");
  // A table without entries is written as {} and not as null, which restore would refuse.
  EXPECT_EQ(doc.Find("revoked")->kind(), base::json::Kind::Object);
  for (auto& name : ListDir(dataDir)) EXPECT_FALSE(name.starts_with(".oauth-state-")) << name;
}

TEST_F(OAuth, OnlyChangesAreWritten) {
  std::string id = Str(Json(Register("none").Body()), "client_id");
  std::string requestId = QueryOf(Call("GET", AuthorizeQuery(id)).Result().Value("Location"))["request"];
  ASSERT_TRUE(FileExists(srv->statePath()));
  // Deleting the file turns it into a detector: if it is back later, something was saved. The
  // running server keeps its state in memory and doesn't need the file to go on.
  std::remove(srv->statePath().c_str());
  Call("GET", "/oauth/authorize?request=" + requestId);  // the waiting page changes nothing
  Form("/oauth/token", "grant_type=x&client_id=NOPE");   // nor does a failed authentication
  EXPECT_FALSE(FileExists(srv->statePath()));
  auto [id2, code2] = ClientAndCode();
  auto tokens = Exchange(id2, code2);
  std::string refresh = Str(tokens, "refresh_token");
  Form("/oauth/token", "grant_type=refresh_token&client_id=" + id2 + "&refresh_token=" + refresh);
  // Removed again after the rotation, which saves by itself, so that the reuse below is the one
  // step that can bring the file back.
  std::remove(srv->statePath().c_str());
  Form("/oauth/token", "grant_type=refresh_token&client_id=" + id2 + "&refresh_token=" + refresh);  // reuse
  EXPECT_TRUE(FileExists(srv->statePath()));  // the family's revocation is saved
}

TEST_F(OAuth, AFailedSaveRollsBackAndAnswers500) {
  std::string id = Str(Json(Register("none").Body()), "client_id");
  std::string requestId = QueryOf(Call("GET", AuthorizeQuery(id)).Result().Value("Location"))["request"];
  std::string before = srv->snapshot();
  // The data directory becomes unusable: its place is taken by a plain file.
  testsupport::TempDir scratch;
  // Renaming keeps the directory's contents and frees its path. The plain file put there makes
  // every later save fail for any user, while withdrawn permissions would not stop root.
  ASSERT_EQ(std::rename(dataDir.c_str(), (scratch / "moved").c_str()), 0);
  WriteFile(dataDir, "not a directory");
  auto r = Register("none");
  EXPECT_EQ(r.Status(), 500);
  EXPECT_EQ(r.Body(), "{\"error\":\"oauth_state_storage_unavailable\"}\n");
  EXPECT_EQ(r.Result().Value("Cache-Control"), "no-store");
  EXPECT_EQ(srv->snapshot(), before);  // nothing registered in memory either
  auto d = srv->Decide(requestId, true);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "保存 OAuth 授权失败，请检查本机数据目录权限");
  // The failed decision was undone, so the owner can simply try again once the disk problem is
  // solved.
  ASSERT_EQ(srv->Pending().size(), 1u);  // still waiting
  EXPECT_EQ(srv->snapshot(), before);
}

TEST_F(OAuth, StateFileProblems) {
  auto [id, code] = ClientAndCode();
  Exchange(id, code);
  std::string path = srv->statePath();
  std::string good = ReadFile(path);
  // Loads like Make but hands back the result, so a case can look at the error. The fixture's own
  // server stays as it is.
  auto load = [&](const std::string& provider = "quick") {
    return quickoauth::Server::NewPersistentForProvider([this] { return resource; }, provider, dataDir,
                                                        [this] { return now; });
  };
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  };
  // Taken from a valid file, so the rows with a wrong version fail because of the version and not
  // because of the sealed text.
  auto sealed = Json(good).Find("dpapi")->AsString();
  const std::vector<Case> cases = {
      {"truncated", good.substr(0, good.size() / 2), "本机 OAuth 状态文件格式无效"},
      {"wrong version", R"({"version":2,"dpapi":")" + sealed + "\"}", "本机 OAuth 状态文件格式无效"},
      {"version as text", R"({"version":"1","dpapi":")" + sealed + "\"}", "本机 OAuth 状态文件格式无效"},
      {"empty sealed text", R"({"version":1,"dpapi":""})", "本机 OAuth 状态文件格式无效"},
      {"not sealed by us", R"({"version":1,"dpapi":"AAAA"})", "无法解密本机 OAuth 状态，请在原设备上使用原系统用户运行程序"},
      {"over 8 MiB", std::string(quickoauth::kMaxStateFile + 1, ' '), "本机 OAuth 状态文件无法读取或过大"},
  };
  // The messages show how far loading got: the size is judged first, then the envelope's form,
  // then the unsealing. The "AAAA" row has a correct envelope and so reaches the last of these.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    WriteFile(path, tc.content);
    auto s = load();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), tc.error);
  }
  // Exactly 8 MiB is read (here: the good document padded with blanks).
  WriteFile(path, good + std::string(quickoauth::kMaxStateFile - good.size(), ' '));
  // JSON allows blanks after the document, so the padding changes the size and nothing else. With
  // the row that is one byte larger, this pins the limit from both sides.
  EXPECT_TRUE(load());

  // Another provider's file under this provider's name.
  WriteFile(dataDir + "/oauth-state-cpolar.json", good);
  // The file unseals, as it was sealed by the same user, but the document inside names "quick".
  // Renaming a file therefore doesn't carry clients and tokens over to another provider.
  auto other = load("cpolar");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "本机 OAuth 状态内容无效");
  EXPECT_EQ(load("ngrok").error().Text(), "不支持的 OAuth 通道");

  // Another user: a different secret-store key cannot open it. (Where the
  // key is the system's, another user cannot be made here.)
  WriteFile(path, good);
  if (platform::SecretKeyPath().value_or(std::nullopt)) {
    // Has to be a named variable that lives across load(): the environment is put back when it
    // goes out of scope.
    testsupport::ScopedEnv otherUser("XDG_CONFIG_HOME", settings.tmp / "other-user");
    auto s = load();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "无法解密本机 OAuth 状态，请在原设备上使用原系统用户运行程序");
  }
  // A data directory that cannot hold the file at all.
  testsupport::TempDir scratch;
  WriteFile(scratch / "file", "x");
  // The path given as the directory is a plain file, so the attempt to read the state fails with
  // an error and must not be taken for a first start without a file.
  auto s = quickoauth::Server::NewPersistentForProvider([this] { return resource; }, "quick", scratch / "file");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "无法读取本机 OAuth 授权状态");
}

TEST_F(OAuth, InnerDocumentChecks) {
  struct Case {
    const char* name;
    std::string doc;
  };
  // The six tables a document must have, all empty. Rows that test something else use them so that
  // no missing table gets in the way.
  const std::string tables = R"("clients":{},"grants":{},"codes":{},"access":{},"refresh":{},"revoked":{})";
  const std::vector<Case> bad = {
      {"not JSON", "{"},
      {"version 2", R"({"version":2,"provider":"quick",)" + tables + "}"},
      {"other provider", R"({"version":1,"provider":"natapp",)" + tables + "}"},
      {"table missing", R"({"version":1,"provider":"quick","clients":{},"grants":{},"codes":{},"access":{},"refresh":{}})"},
      {"table null", R"({"version":1,"provider":"quick","clients":null,"grants":{},"codes":{},"access":{},"refresh":{},"revoked":{}})"},
      {"record of wrong type", R"({"version":1,"provider":"quick","clients":{"a":{"Name":5}},"grants":{},"codes":{},"access":{},"refresh":{},"revoked":{}})"},
      {"bad time", R"({"version":1,"provider":"quick","clients":{},"grants":{},"codes":{},"access":{"d":{"Expires":"soon"}},"refresh":{},"revoked":{}})"},
  };
  std::string before = srv->snapshot();
  for (const auto& tc : bad) {
    SCOPED_TRACE(tc.name);
    auto r = srv->restore(tc.doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "本机 OAuth 状态内容无效");
    // restore is all or nothing: a document that fails halfway, such as one with a bad time in its
    // access table, leaves the running state as it was.
    EXPECT_EQ(srv->snapshot(), before);
  }
  std::string many = R"({"version":1,"provider":"quick","clients":{)";
  // Adds the ids c0 to c128, 129 clients in all, with a comma before each but the first. The
  // document is refused as a whole and not cut down to the clients that fit.
  for (int i = 0; i < 129; ++i) many += (i ? "," : "") + ("\"c" + std::to_string(i) + "\":{}");
  many += R"(},"grants":{},"codes":{},"access":{},"refresh":{},"revoked":{}})";
  EXPECT_FALSE(srv->restore(many));
  // The same frame as the refused documents with nothing wrong in it. It shows that their refusals
  // come from what each row changed.
  EXPECT_TRUE(srv->restore(R"({"version":1,"provider":"quick",)" + tables + "}"));
}

TEST(OAuthOrigins, AllowedOriginsPerProvider) {
  struct Case {
    std::string provider, origin;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"quick", "https://a-b.trycloudflare.com", true},
      {"quick", "https://trycloudflare.com", false},
      {"quick", "https://a.trycloudflare.com.evil.com", false},
      {"quick", "https://a.cpolar.top", false},
      {"cpolar", "https://7f3a.r6.cpolar.top", true},
      {"cpolar", "https://abc.cpolar.cn", true},
      {"cpolar", "https://dashboard.cpolar.com", false},
      {"cpolar", "https://www.cpolar.com", false},
      {"cpolar", "https://abc.trycloudflare.com", false},
      {"natapp", "https://abc.natappfree.cc", true},
      {"natapp", "https://my.own-domain.example", true},
      {"ngrok", "https://a.ngrok.io", false},
  };
  // A domain has to be the end of the host and needs a label before it, so
  // "a.trycloudflare.com.evil.com" fails, as does the bare "trycloudflare.com". For cpolar the
  // provider's own www and dashboard sites are left out although the suffix fits. natapp also
  // accepts a user's own domain, so no suffix can be required there.
  for (const auto& tc : cases) {
    // Nothing is loaded or served here, so an empty address callback will do, even for "ngrok",
    // which the loading function refuses by name.
    quickoauth::Server s({}, tc.provider);
    EXPECT_EQ(s.allowedOrigin(tc.origin), tc.ok) << tc.provider << " " << tc.origin;
  }
}

// A request for another client that takes the name or the redirect URI of a
// waiting or an approved one is flagged, and every request shows who asked.
TEST_F(OAuth, LookAlikeRequestsAreFlaggedWithTheirRequester) {
  // Both clients have the same name and the same redirect URI, since Register uses one address for
  // all; their ids are what tells them apart.
  auto first = Str(Json(Register("none", "Claude").Body()), "client_id");
  auto impostor = Str(Json(Register("none", "Claude").Body()), "client_id");
  net::Headers tunnel;
  tunnel.Set("Host", kHost);
  tunnel.Set("Cf-Connecting-Ip", "203.0.113.7");
  // The control character must come out as "?", so that a caller can't disturb the owner's
  // display. The hex escape ends at the space after it.
  tunnel.Set("User-Agent", "Mozilla/5.0\x01 test");
  // The program's own tunnel client connects from loopback; its word on the
  // requester counts.
  auto viaTunnel = [&](const std::string& target, bool relay = true) {
    // Built by hand because the peer address and the closing relay flag decide this test. The flag
    // says whether the loopback peer is the program's own tunnel client; the address alone can't,
    // as any local program connects from 127.0.0.1.
    net::Request::Parts parts{"GET", target, "HTTP/1.1", std::string(kHost), "127.0.0.1:50000", tunnel, 0, {}, nullptr,
                              relay};
    net::Request req(parts);
    net::ResponseRecorder w;
    EXPECT_TRUE(srv->Handle(w, req));
    return w;
  };
  viaTunnel(AuthorizeQuery(first));
  auto pending = srv->Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_FALSE(pending[0].look_alike);
  EXPECT_EQ(pending[0].remote_addr, "203.0.113.7");
  EXPECT_EQ(pending[0].user_agent, "Mozilla/5.0? test");
  EXPECT_FALSE(pending[0].requester_local);

  viaTunnel(AuthorizeQuery(impostor));
  pending = srv->Pending();
  ASSERT_EQ(pending.size(), 2u);
  // The first request wasn't flagged while it stood alone. It is now, because the owner can't know
  // which of the two is genuine; the differing match codes are what tells them apart.
  EXPECT_TRUE(pending[0].look_alike && pending[1].look_alike);
  EXPECT_NE(pending[0].match_code, pending[1].match_code);

  // Another program on this computer says the same: it shows as itself, local,
  // and what it says of its browser is not shown.
  auto third = Str(Json(Register("none", "Other").Body()), "client_id");
  viaTunnel(AuthorizeQuery(third), false);
  bool seen = false;
  for (const auto& p : srv->Pending()) {
    // Three requests are waiting, and the test picks one by name so as not to depend on their
    // order. The flag seen keeps the loop from passing when no entry matches.
    if (p.client_name != "Other") continue;
    seen = true;
    EXPECT_EQ(p.remote_addr, "127.0.0.1");
    EXPECT_TRUE(p.requester_local);
    EXPECT_EQ(p.user_agent, "");
  }
  EXPECT_TRUE(seen);

  // Not from loopback: the header is the caller's own claim and is not believed.
  net::Request::Parts direct{"GET", AuthorizeQuery(first), "HTTP/1.1", std::string(kHost), "198.51.100.9:4000", tunnel, 0, {}, nullptr};
  // The port is dropped from the peer address.
  EXPECT_EQ(quickoauth::requesterAddress(net::Request(direct)), "198.51.100.9");
  // The request comes through the relay, so the header would count, but its value is no IP
  // address. The peer's address is used in its place, and the markup never reaches the owner's
  // list.
  tunnel.Set("Cf-Connecting-Ip", "<script>");
  net::Request::Parts junk{"GET", "/", "HTTP/1.1", std::string(kHost), "127.0.0.1:4000", tunnel, 0, {}, nullptr, true};
  EXPECT_EQ(quickoauth::requesterAddress(net::Request(junk)), "127.0.0.1");
}

// The client's own query pairs come back exactly as registered, ";" included.
TEST_F(OAuth, RedirectKeepsEveryRegisteredPair) {
  net::Headers h;
  h.Set("Content-Type", "application/json");
  // Three traps in one address: "a=1;b=2" is one pair, since just "&" separates; "%41" must not be
  // rewritten as "A"; and the registered state=old has to give way to the state of the request, or
  // the client would receive two.
  const std::string cb = "https://client.example.com/cb?a=1;b=2&state=old&z=%41";
  auto reg = Call("POST", "/oauth/register", h, R"({"redirect_uris":[")" + cb + R"("],"token_endpoint_auth_method":"none"})");
  ASSERT_EQ(reg.Status(), 201) << reg.Body();
  std::string id = Str(Json(reg.Body()), "client_id");
  // Spelled out because AuthorizeQuery always uses kRedirect. Scope is left out, which the server
  // accepts.
  std::string query = "/oauth/authorize?response_type=code&client_id=" + id + "&redirect_uri=" + net::QueryEscape(cb) +
                      "&code_challenge=" + Challenge(kVerifier) + "&code_challenge_method=S256&resource=" +
                      net::QueryEscape(kResource) + "&state=new";
  std::string requestId = QueryOf(Call("GET", query).Result().Value("Location"))["request"];
  // A refusal adds fixed text where an allowed request would add a random code, so the whole
  // address can be compared.
  ASSERT_TRUE(srv->Decide(requestId, false));
  EXPECT_EQ(Call("GET", "/oauth/authorize?request=" + requestId).Result().Value("Location"),
            "https://client.example.com/cb?a=1;b=2&error=access_denied&state=new&z=%41");
}

}  // namespace

// A body that arrives byte by byte, as a stranger may send it; it arrives once
// the test lets it.
class TrickledBody : public net::BodySource {
 public:
  explicit TrickledBody(std::string body) : body_(std::move(body)) {}
  // Announces that the server has begun to read, then blocks until Release. The wait gives up the
  // mutex, so the test thread can still get in, and its condition also covers a Release that came
  // first. There is no time limit: a test that never calls Release leaves the request's thread
  // waiting. A second Read returns "", the end of the body.
  base::Result<std::string> Read(std::size_t limit) override {
    std::unique_lock lock(mu_);
    reading_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    if (body_.size() > limit) return base::Fail(std::string(net::kBodyTooLargeText), net::kBodyTooLarge);
    return std::exchange(body_, {});
  }
  // Returns false after five seconds if no read has begun, so a server that answers without
  // reading the body fails the test and doesn't hang it.
  bool WaitReading() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return reading_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  // Guards the body and both flags. One condition variable serves both directions, so each change
  // wakes all waiters and each checks its own flag.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string body_;
  // Both flags go from false to true and never back, so an object serves one request; the test
  // makes a new one for each round.
  bool reading_ = false, released_ = false;
};

// While one registration's body is still on its way, everybody else is served:
// the bearer check, token requests, the owner's list and decisions.
TEST_F(OAuth, ASlowBodyHoldsUpOnlyItsOwnRequest) {
  // Everything the other callers need is prepared before a body is held back, so that none of it
  // can be what blocks.
  auto [id, code] = ClientAndCode();
  auto tokens = Exchange(id, code);
  const std::string access = Str(tokens, "access_token"), refresh = Str(tokens, "refresh_token");
  std::string waitingClient = Str(Json(Register("none").Body()), "client_id");
  std::string requestId = QueryOf(Call("GET", AuthorizeQuery(waitingClient)).Result().Value("Location"))["request"];

  // The order of the rounds matters. The first decides the waiting request and uses up the refresh
  // token, so the second expects an empty list and sends an unknown token, which gives 400. The
  // access token must work in both: a refresh doesn't end the access token issued before it.
  for (const std::string path : {"/oauth/register", "/oauth/token"}) {
    SCOPED_TRACE(path);
    auto body = std::make_shared<TrickledBody>(path == "/oauth/register"
                                                   ? R"({"redirect_uris":[")" + kRedirect + R"("]})"
                                                   : "grant_type=x&client_id=" + id);
    net::Headers h;
    h.Set("Host", kHost);
    h.Set("Content-Type", path == "/oauth/register" ? "application/json" : "application/x-www-form-urlencoded");
    net::Request::Parts parts{"POST", path, "HTTP/1.1", std::string(kHost), "192.0.2.1:1", h, -1, {}, body};
    // Forced onto its own thread; a deferred task would not start before get(), and the wait below
    // would time out. The copied parts share the body object with the test, which is how Release
    // reaches the blocked read.
    auto slow = std::async(std::launch::async, [&, parts] {
      net::Request r(parts);
      net::ResponseRecorder w;
      srv->Handle(w, r);
      return w.Status();
    });
    // From here on the slow request is known to be inside the read. Without this wait the others
    // might finish before it began, and the test would prove nothing.
    ASSERT_TRUE(body->WaitReading());
    // Runs on a thread of its own so that the test thread stays free to notice a blockage and
    // release the body. Called directly, a server that holds its lock while reading would hang the
    // test.
    auto others = std::async(std::launch::async, [&] {
      EXPECT_EQ(Bearer(access), 200);
      EXPECT_EQ(srv->Pending().size(), path == "/oauth/register" ? 1u : 0u);
      if (path == "/oauth/register") EXPECT_TRUE(srv->Decide(requestId, false));
      auto refreshed = Form("/oauth/token", "grant_type=refresh_token&client_id=" + id + "&refresh_token=" +
                                                (path == "/oauth/register" ? refresh : std::string("unknown")));
      EXPECT_EQ(refreshed.Status(), path == "/oauth/register" ? 200 : 400) << refreshed.Body();
    });
    bool served = others.wait_for(5s) == std::future_status::ready;
    body->Release();  // whatever happened, nothing is left waiting
    EXPECT_TRUE(served) << "the others waited for the slow body";
    others.wait();
    // Once released, the slow request finishes normally: 201 for the registration, 400 for the
    // token request with its unknown grant type.
    EXPECT_EQ(slow.get(), path == "/oauth/register" ? 201 : 400);
  }
}
