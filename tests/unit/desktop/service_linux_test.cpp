// Service runs that need a tunnel client: the stand-ins are shell scripts, so
// these run on Linux.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/service.h"
#include "net/client.h"
#include "net/server.h"
#include "quickoauth/server.h"
#include "support/testsupport.h"
#include "unit/desktop/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using desktoptest::kFakeClient;
using desktoptest::kQuickHost;
using desktoptest::kQuickOutput;
using desktoptest::ServiceTest;
using testsupport::Eventually;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace json = base::json;

TEST_F(ServiceTest, QuickTunnelRunUsesTheBuiltInOAuthServer) {
  ScopedEnv fake("FAKE_SCRIPT", kQuickOutput);
  auto s = StartQuickWithLegacyToken();
  ASSERT_TRUE(s);
  const std::string addr = s->BoundAddr();
  const std::string secret = Secret();
  const std::string publicURL = "https://" + std::string(kQuickHost);
  ASSERT_TRUE(Eventually([&] { return s->Snapshot().Find("tunnel_connected")->AsBool(); }));

  // Listening where the command line said, the tunnel pointed at the configured port.
  EXPECT_NE(addr, "127.0.0.1:18927");
  EXPECT_EQ(Args(), "tunnel\n--url\nhttp://127.0.0.1:18927\n");

  json::Value snap = s->Snapshot();
  std::vector<std::string> keys;
  for (const auto& [k, _] : snap.Members()) keys.push_back(k);
  // The comparison is exact, order included, so a key added to the snapshot has to be added here
  // too.
  EXPECT_EQ(keys, (std::vector<std::string>{"connection_url", "last_error", "local_url", "oauth_mode", "oauth_pending",
                                            "running", "tunnel_connected", "tunnel_disabled", "tunnel_error",
                                            "tunnel_mode", "tunnel_url"}));
  EXPECT_EQ(Str(snap, "oauth_mode"), "quick_local");
  EXPECT_EQ(Str(snap, "tunnel_mode"), "quick");
  EXPECT_EQ(Str(snap, "tunnel_url"), publicURL);
  EXPECT_EQ(Str(snap, "connection_url"), publicURL + "/" + secret);
  // This repeats the address given to Make, port 0 included, and not the port that was really
  // bound.
  EXPECT_EQ(Str(snap, "local_url"), "http://127.0.0.1:0/" + secret);
  EXPECT_EQ(json::Write(*snap.Find("oauth_pending")), "[]");

  // The discovery layer answers first, for the public host.
  net::Headers host;
  // Requests go to the loopback address; the Host header alone makes them look as if they came
  // through the tunnel.
  host.Set("Host", kQuickHost);
  auto meta = Call(addr, "GET", "/.well-known/oauth-protected-resource/" + secret, host);
  ASSERT_TRUE(meta) << meta.error().Text();
  EXPECT_EQ(meta->status, 200);
  EXPECT_NE(meta->body.find("\"resource\":\"" + publicURL + "/" + secret + "\""), std::string::npos) << meta->body;

  // The wrapper lets the legacy token through to the endpoint handler.
  auto slash = Call(addr, "GET", "/" + secret + "/", Bearer(secret, kQuickHost));
  // A 404 instead of a 401 shows that the bearer passed the authorisation check and the endpoint
  // handler refused the trailing slash. The next request has no bearer and stops at 401.
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->status, 404);
  EXPECT_EQ(slash->headers.Value("Cache-Control"), "no-store");
  auto anonymous = Call(addr, "GET", "/" + secret, host);
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);

  // A client waits for the owner: it shows in the snapshot and the owner decides.
  auto reg = Call(addr, "POST", "/oauth/register", [&] {
    net::Headers h = host;
    h.Set("Content-Type", "application/json");
    return h;
  }(), R"({"redirect_uris":["https://app.example.com/back"],"client_name":"loop"})");
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->status, 201) << reg->body;
  std::string clientID = base::json::Parse(reg->body)->Find("client_id")->AsString();
  // The challenge is the digest of a 64-character verifier, within the 43 to 128 characters PKCE
  // allows. The code is not exchanged here, so the verifier itself is not sent.
  auto authorize = Call(addr, "GET",
                        "/oauth/authorize?response_type=code&client_id=" + clientID +
                            "&redirect_uri=https%3A%2F%2Fapp.example.com%2Fback&code_challenge=" +
                            quickoauth::digest(std::string(64, 'q')) + "&code_challenge_method=S256&state=s1&resource=" +
                            net::QueryEscape(publicURL + "/" + secret),
                        host);
  ASSERT_TRUE(authorize);
  // The redirect answers the browser at once, while the request stays pending until
  // DecideQuickOAuth is called for its id.
  ASSERT_EQ(authorize->status, 303) << authorize->body;
  json::Value withPending = s->Snapshot();
  const json::Value* pending = withPending.Find("oauth_pending");
  ASSERT_EQ(pending->Items().size(), 1u);
  const json::Value& p = pending->Items()[0];
  std::vector<std::string> pendingKeys;
  for (const auto& [k, _] : p.Members()) pendingKeys.push_back(k);
  EXPECT_EQ(pendingKeys, (std::vector<std::string>{"id", "client_name", "redirect_uri", "resource", "expires",
                                                    "match_code", "remote_addr", "user_agent", "requester_local", "look_alike", "native"}));
  EXPECT_EQ(Str(p, "match_code").size(), 6u);
  EXPECT_EQ(Str(p, "remote_addr"), "127.0.0.1");
  EXPECT_EQ(Str(p, "client_name"), "loop");
  EXPECT_EQ(Str(p, "resource"), publicURL + "/" + secret);
  // An unknown id is refused while a real request waits, and that request can still be approved
  // afterwards, so a failed decision uses nothing up.
  auto unknown = s->DecideQuickOAuth("no-such-request", true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "连接请求已过期或已处理");
  ASSERT_TRUE(s->DecideQuickOAuth(Str(p, "id"), true));
  EXPECT_EQ(s->Snapshot().Find("oauth_pending")->Items().size(), 0u);

  // Starting again changes nothing.
  auto before = s->runObjects();
  // Without this, two null pointers would compare equal below and prove nothing about the OAuth
  // server being kept.
  ASSERT_NE(before.quickAuth, nullptr);
  ASSERT_TRUE(s->Start());
  auto after = s->runObjects();
  EXPECT_EQ(after.http, before.http);
  EXPECT_EQ(after.tools, before.tools);
  EXPECT_EQ(after.quickAuth, before.quickAuth);
  EXPECT_EQ(s->BoundAddr(), addr);
  EXPECT_EQ(Runs(), 1);

  s->Stop();
  snap = s->Snapshot();
  EXPECT_FALSE(snap.Find("running")->AsBool());
  EXPECT_FALSE(snap.Find("tunnel_connected")->AsBool());
  EXPECT_EQ(Str(snap, "connection_url"), "");
  // With no run the mode reads "external", so this value alone does not tell a stopped service
  // from one using the external verifier.
  EXPECT_EQ(Str(snap, "oauth_mode"), "external");
  EXPECT_TRUE(Logged("quick 隧道已主动停止"));
  // The same unknown id now gets a different error, because there is no OAuth server left to look
  // it up in.
  auto stopped = s->DecideQuickOAuth("no-such-request", true);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), "Quick OAuth 服务未运行");
}

// The fixed bearer is the secret path, allowed here beside OAuth: a caller who
// knows only the public host must not be able to learn it from any answer.
TEST_F(ServiceTest, NothingTellsTheSecretPathToACallerWhoDoesNotKnowIt) {
  // The client has to connect, since the probes below are made as the public host of a running
  // tunnel.
  ScopedEnv fake("FAKE_SCRIPT", kQuickOutput);
  auto s = StartQuickWithLegacyToken();
  ASSERT_TRUE(s);
  ASSERT_TRUE(Eventually([&] { return s->Snapshot().Find("tunnel_connected")->AsBool(); }));
  const std::string addr = s->BoundAddr(), secret = Secret();
  net::Headers host;
  host.Set("Host", kQuickHost);
  // The header sets are copies of `host`, so these probes keep the public Host and differ only in
  // content type.
  net::Headers json = host;
  json.Set("Content-Type", "application/json");
  net::Headers form = host;
  form.Set("Content-Type", "application/x-www-form-urlencoded");
  net::Headers wrongBearer = Bearer("guess", kQuickHost);
  struct Probe {
    std::string method, path;
    net::Headers headers;
    std::string body;
  };
  // The probes cover the root, common endpoint names, the discovery documents and the OAuth
  // endpoints, with good and malformed input. None of them contains the secret path or the right
  // bearer, so finding the secret in an answer means the server gave it away.
  const std::vector<Probe> probes = {
      {"GET", "/", host, ""},
      {"POST", "/", wrongBearer, "{}"},
      {"GET", "/mcp", wrongBearer, ""},
      {"POST", "/sse", host, "{}"},
      {"GET", "/.well-known/oauth-protected-resource", host, ""},
      {"GET", "/.well-known/oauth-protected-resource/mcp", host, ""},
      {"GET", "/.well-known/oauth-authorization-server", host, ""},
      {"GET", "/.well-known/openid-configuration", host, ""},
      {"POST", "/oauth/register", json, R"({"redirect_uris":["https://app.example.com/back"],"client_name":"x"})"},
      {"POST", "/oauth/register", json, "{"},
      {"GET", "/oauth/authorize?response_type=code&client_id=x", host, ""},
      {"POST", "/oauth/token", form, "grant_type=client_credentials"},
      {"POST", "/oauth/revoke", form, "token=x"},
  };
  for (const auto& p : probes) {
    SCOPED_TRACE(p.method + " " + p.path);
    auto r = Call(addr, p.method, p.path, p.headers, p.body);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body.find(secret), std::string::npos) << r->body;
    // Header values are searched as well as the body, because a WWW-Authenticate challenge can
    // carry a metadata address that ends in the secret path.
    for (const auto& [name, value] : r->headers.All()) EXPECT_EQ(value.find(secret), std::string::npos) << name;
  }
  // Who knows the path is still told where the endpoint's metadata lives.
  auto challenge = Call(addr, "POST", "/" + secret, wrongBearer, "{}");
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->status, 401);
  // The counterpart of the probes: the same wrong bearer sent to the real path does get the full
  // metadata address, because that caller already knows the path.
  EXPECT_NE(challenge->headers.Value("WWW-Authenticate")
                .find("/.well-known/oauth-protected-resource/" + secret),
            std::string::npos);
}

// The fixture's default script prints nothing, so the clients started here never report a public
// address. The cases therefore show what the snapshot offers before a connection, or when the
// address comes from the settings alone.
TEST_F(ServiceTest, SnapshotConnectionAddress) {
  const std::string secret = Secret();
  const struct {
    std::string name;
    std::function<void(guard::Config&)> config;
    bool noTunnel;
    // Takes the snapshot so that a case can expect one field to equal another, as the unconnected
    // quick tunnel does with local_url.
    std::function<std::string(const json::Value&)> want;
    std::string oauthMode;
  } cases[] = {
      {"quick tunnel not connected yet", [](guard::Config& c) { c.TunnelMode = "quick"; }, false,
       [](const json::Value& s) { return Str(s, "local_url"); }, "quick_local"},
      {"cpolar not connected",
       [](guard::Config& c) {
         c.TunnelMode = "cpolar";
         c.CpolarToken = "tok123";
       },
       false, [](const json::Value&) { return std::string(); }, "quick_local"},
      {"natapp not connected",
       [](guard::Config& c) {
         c.TunnelMode = "natapp";
         c.NatappToken = "tok123";
         c.NatappTargetPort = c.Port;
       },
       false, [](const json::Value&) { return std::string(); }, "quick_local"},
      {"custom domain, bare host", [](guard::Config& c) {
         c.TunnelMode = "custom";
         c.CustomDomain = "mcp.example.com/";
         // A custom domain or local mode brings no built-in OAuth, so the fixed bearer is the way
         // to authorise that lets the service start.
         c.AllowLegacyToken = true;
       },
       true, [secret](const json::Value&) { return "https://mcp.example.com/" + secret; }, "bearer_only"},
      {"custom domain with http", [](guard::Config& c) {
         c.TunnelMode = "custom";
         // A scheme already given is kept, and both trailing slashes are dropped before the secret
         // path is added.
         c.CustomDomain = "http://mcp.example.com//";
         c.AllowLegacyToken = true;
       },
       true, [secret](const json::Value&) { return "http://mcp.example.com/" + secret; }, "bearer_only"},
      {"local mode: the tunnel's local URL", [](guard::Config& c) {
         // The connection address uses the configured port 18927, while local_url still shows the
         // port 0 passed to Make.
         c.TunnelMode = "none";
         c.AllowLegacyToken = true;
       },
       false, [secret](const json::Value&) { return "http://127.0.0.1:18927/" + secret; }, "bearer_only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Configure edits the settings from the start of the test, so a token or domain set by one
    // case does not reach the next.
    Configure(c.config);
    auto s = Make("127.0.0.1:0", c.noTunnel);
    auto started = s->Start();
    ASSERT_TRUE(started) << started.error().Text();
    json::Value snap = s->Snapshot();
    EXPECT_TRUE(snap.Find("running")->AsBool());
    EXPECT_EQ(Str(snap, "local_url"), "http://127.0.0.1:0/" + secret);
    EXPECT_EQ(Str(snap, "connection_url"), c.want(snap));
    EXPECT_EQ(Str(snap, "oauth_mode"), c.oauthMode);
    s->Stop();
    // Stopped: no address and no mode, whatever the last run used.
    snap = s->Snapshot();
    EXPECT_FALSE(snap.Find("running")->AsBool());
    EXPECT_EQ(Str(snap, "connection_url"), "");
    EXPECT_EQ(Str(snap, "oauth_mode"), "external");
    EXPECT_EQ(Str(snap, "last_error"), "");
  }
}

TEST_F(ServiceTest, OwnIssuerMatchingTheCustomDomainRunsTheExternalVerifier) {
  const std::string secret = Secret();
  Configure([](guard::Config& c) {
    c.TunnelMode = "custom";
    c.TunnelToken = "tok";
    c.CustomDomain = "  mcp.example.com/ ";
    c.AllowLegacyToken = true;
  });
  // These must be in force before the service is made and started; the fixture clears them so that
  // the machine's own values cannot leak in.
  ScopedEnv i("VANTRY_OAUTH_ISSUER", "https://id.example.com"), r("VANTRY_OAUTH_RESOURCE",
                                                                  " https://mcp.example.com/" + secret + " "),
      e("VANTRY_OAUTH_EMAIL", "owner@example.com");
  auto s = Make();
  auto started = s->Start();
  ASSERT_TRUE(started) << started.error().Text();
  // A stopped service reports "external" too, so the successful start above and the missing quick
  // OAuth server below are what give this value its meaning.
  EXPECT_EQ(Str(s->Snapshot(), "oauth_mode"), "external");
  EXPECT_EQ(s->runObjects().quickAuth, nullptr);
  // Nothing has waited for the client yet, so its argument file may not exist at first. The tunnel
  // token is not among the arguments.
  EXPECT_TRUE(Eventually([&] { return Args() == "tunnel\n--protocol\nauto\nrun\n"; })) << Args();

  // Discovery answers come from the verifier.
  auto meta = Call(s->BoundAddr(), "GET", "/.well-known/oauth-protected-resource/" + secret);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->status, 200);
  EXPECT_NE(meta->body.find("\"authorization_servers\":[\"https://id.example.com\"]"), std::string::npos);
  // The legacy token was handed to the verifier: through the check to the transport.
  auto legacy = Call(s->BoundAddr(), "POST", "/" + secret, Bearer(secret, "mcp.example.com"), "{}");
  ASSERT_TRUE(legacy);
  // The body "{}" is not a complete request, so the transport may reject it; only a 401 would mean
  // that the bearer was not accepted.
  EXPECT_NE(legacy->status, 401) << legacy->body;
  // The line arrives through the verifier's own log callback, which the fixture sends to the same
  // list as the service's log.
  EXPECT_TRUE(Logged("[oauth] authentication_bypassed legacy_bearer_accepted"));
}

TEST_F(ServiceTest, TunnelStartFailureUndoesTheRun) {
  TempDir emptyBin;
  // The empty folder serves as both PATH and the client folder, so a cloudflared installed on the
  // machine cannot make the start succeed.
  ScopedEnv path("PATH", emptyBin.path());
  Configure([](guard::Config& c) { c.TunnelMode = "quick"; });
  // Binding port 0 and closing again yields a concrete free address, which the test needs in order
  // to bind the same port after the failed start.
  auto probe = net::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(probe);
  const std::string addr = probe->Addr();
  probe->Close();

  auto s = Make(addr, false, emptyBin.path());
  auto r = s->Start();
  ASSERT_FALSE(r);
  const std::string want = "未找到 cloudflared，请安装 cloudflared 或将其放置在程序目录中";
  EXPECT_EQ(r.error().Text(), want);
  json::Value snap = s->Snapshot();
  EXPECT_FALSE(snap.Find("running")->AsBool());
  EXPECT_EQ(Str(snap, "last_error"), want);
  EXPECT_EQ(Str(snap, "oauth_mode"), "external");
  // The OAuth server belongs to the run, so it has to go when the tunnel cannot start.
  EXPECT_EQ(s->runObjects().quickAuth, nullptr);
  auto again = net::Listener::Listen(addr);
  EXPECT_TRUE(again) << "the MCP port is free again";
  // The later Start binds this same address and would fail while this listener held it.
  if (again) again->Close();

  s->Stop();
  EXPECT_EQ(Str(s->Snapshot(), "last_error"), want) << "a stop keeps the last error";

  // Once the client is there, a start succeeds and the error is gone.
  WriteFile(emptyBin / "cloudflared", kFakeClient);
  ::chmod((emptyBin / "cloudflared").c_str(), 0755);
  // The same service object is used again, so the client is looked for at each start and a failed
  // start leaves nothing that blocks the next. Success also clears the error that Stop had kept.
  ASSERT_TRUE(s->Start());
  EXPECT_EQ(Str(s->Snapshot(), "last_error"), "");
}

TEST_F(ServiceTest, ServingFailureStopsOnlyTheCurrentRun) {
  ScopedEnv fake("FAKE_SCRIPT", kQuickOutput);
  // The tunnel mode stays at its default, which has to be one that launches a client because the
  // test waits for a connection.
  Configure([](guard::Config& c) { c.AllowLegacyToken = true; });
  auto s = Make();
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(Eventually([&] { return s->Snapshot().Find("tunnel_connected")->AsBool(); }));
  const std::string addr = s->BoundAddr();

  // This server never listens; it only provides an address that differs from the running server's,
  // like a late error from an earlier run.
  net::Server stale([](net::ResponseWriter&, net::Request&) {});
  s->handleServeError(&stale, base::Error("accept tcp: too many open files"));
  EXPECT_TRUE(Running(*s)) << "a server that is not the current one changes nothing";
  EXPECT_EQ(Str(s->Snapshot(), "last_error"), "");

  // The error is the same and only the server differs, so the identity of the server decides
  // whether the run ends.
  s->handleServeError(s->runObjects().http, base::Error("accept tcp: too many open files"));
  json::Value snap = s->Snapshot();
  EXPECT_FALSE(snap.Find("running")->AsBool());
  EXPECT_FALSE(snap.Find("tunnel_connected")->AsBool()) << "the tunnel stops with the run";
  EXPECT_EQ(Str(snap, "last_error"), "accept tcp: too many open files");
  // Binding the old address again is possible only once the failed run has let go of its port.
  auto again = net::Listener::Listen(addr);
  EXPECT_TRUE(again) << "the listener is closed";
}

}  // namespace
