#include "desktop/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "net/client.h"
#include "net/server.h"
#include "quickoauth/server.h"
#include "support/testsupport.h"
#include "unit/desktop/service_fixture.h"
#include "unit/process/launch_fixture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace json = base::json;
using desktoptest::kNoAuthorisation;
using desktoptest::ServiceTest;


// ---- start failures ----------------------------------------------------------

TEST_F(ServiceTest, StartFailuresLeaveTheServiceStoppedAndLastErrorAlone) {
  // Stays open until the test ends, so that the last case finds its port occupied.
  auto taken = net::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  const std::string takenAddr = taken->Addr();
  // The resource has to name the secret path. With any other path Start would stop at the resource
  // check, and the cases about domains and conflicting modes would not reach their own error.
  const std::string own = "https://mcp.example.com/" + Secret();
  using Env = std::vector<std::pair<std::string, std::string>>;
  const Env ownIssuer = {{"VANTRY_OAUTH_ISSUER", "https://id.example.com"},
                         {"VANTRY_OAUTH_RESOURCE", own},
                         {"VANTRY_OAUTH_EMAIL", "owner@example.com"}};
  const Env access = {{"VANTRY_ACCESS_TEAM", "myteam"},
                      {"VANTRY_ACCESS_AUD", "aud-tag"},
                      {"VANTRY_ACCESS_EMAIL", "owner@example.com"}};
  // Takes the first list by value and appends the second to that copy, so ownIssuer and access
  // stay as they are for other cases.
  auto both = [](Env a, const Env& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::string name;
    std::function<void(guard::Config&)> config;
    Env env;
    std::string address = "127.0.0.1:0";
    bool noTunnel = false;
    std::string want;
    // Set when want is only the start of the message: a failed listen ends in the operating
    // system's own words.
    bool prefix = false;
  };
  // Each case sets just enough to reach its own refusal; the listen address cases, for example,
  // allow the legacy token so that missing authorisation is not what stops them. The cases without
  // authorisation come after ones that allowed the token, so they rely on Configure not carrying
  // that setting over.
  const Case cases[] = {
      {"natapp target port differs", [](guard::Config& c) { c.TunnelMode = "natapp"; c.NatappTargetPort = 8080; }, {},
       "127.0.0.1:0", false,
       "请先在 NATAPP 官网将本地地址设为 127.0.0.1、端口设为 18927，关闭流量监控，再在连接设置中确认"},
      {"every interface", [](guard::Config& c) { c.AllowLegacyToken = true; }, {}, "0.0.0.0:18927", true,
       "MCP 服务必须监听本机回环地址"},
      {"a LAN address", [](guard::Config& c) { c.AllowLegacyToken = true; }, {}, "192.168.1.10:18927", true,
       "MCP 服务必须监听本机回环地址"},
      {"no port", [](guard::Config& c) { c.AllowLegacyToken = true; }, {}, "127.0.0.1", true,
       "MCP 服务必须监听本机回环地址"},
      {"own issuer incomplete", [](guard::Config& c) { c.AllowLegacyToken = true; },
       {{"VANTRY_OAUTH_ISSUER", "https://id.example.com"}}, "127.0.0.1:0", true,
       "自有 OAuth 认证配置不完整（issuer/resource/email）"},
      {"own issuer for another path", [](guard::Config& c) { c.AllowLegacyToken = true; },
       {{"VANTRY_OAUTH_ISSUER", "https://id.example.com"},
        {"VANTRY_OAUTH_RESOURCE", "https://mcp.example.com/elsewhere"},
        {"VANTRY_OAUTH_EMAIL", "owner@example.com"}},
       "127.0.0.1:0", true, "OAuth resource 必须是 HTTPS 公开连接域名及当前 MCP 路径"},
      {"custom domain disagrees with the resource",
       [](guard::Config& c) {
         c.TunnelMode = "custom";
         c.TunnelToken = "tok";
         // The name differs from the resource's host even after the spaces and the slash are
         // trimmed, so this is a real mismatch and not one of spelling.
         c.CustomDomain = " other.example.com/ ";
       },
       ownIssuer, "127.0.0.1:0", false, "OAuth resource 与自有 Cloudflare 域名不一致"},
      {"access settings invalid", [](guard::Config& c) { c.AllowLegacyToken = true; },
       {{"VANTRY_ACCESS_TEAM", "not a label!"}, {"VANTRY_ACCESS_AUD", "a"}, {"VANTRY_ACCESS_EMAIL", "e@example.com"}},
       "127.0.0.1:0", true, "Access requires valid VANTRY_ACCESS_TEAM, VANTRY_ACCESS_AUD and VANTRY_ACCESS_EMAIL"},
      {"both external modes", [](guard::Config& c) { c.TunnelMode = "none"; }, both(ownIssuer, access),
       "127.0.0.1:0", false, "不能同时启用自有 OAuth 与 Cloudflare Access JWT 模式"},
      {"own issuer with a quick tunnel", [](guard::Config& c) { c.TunnelMode = "quick"; }, ownIssuer, "127.0.0.1:0",
       false, "所选通道使用本机 OAuth，请移除外部 OAuth/Access 环境配置后重启测试版"},
      {"access with a cpolar tunnel",
       [](guard::Config& c) {
         c.TunnelMode = "cpolar";
         c.CpolarToken = "tok123";
       },
       access, "127.0.0.1:0", false, "所选通道使用本机 OAuth，请移除外部 OAuth/Access 环境配置后重启测试版"},
      {"no authorisation without a tunnel", [](guard::Config&) {}, {}, "127.0.0.1:0", true,
       std::string(kNoAuthorisation)},
      {"no authorisation in local mode", [](guard::Config& c) { c.TunnelMode = "none"; }, {}, "127.0.0.1:0", false,
       std::string(kNoAuthorisation)},
      {"no authorisation with a custom tunnel",
       [](guard::Config& c) {
         c.TunnelMode = "custom";
         // The tunnel token is present, so missing authorisation is the one thing left to refuse.
         // A token for the tunnel does not count as a way to authorise callers.
         c.TunnelToken = "tok";
       },
       {}, "127.0.0.1:0", false, std::string(kNoAuthorisation)},
      {"port taken", [](guard::Config& c) { c.AllowLegacyToken = true; }, {}, takenAddr, true,
       "连接服务启动失败: listen tcp " + takenAddr + ": ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.config);
    // Holds the variables for one case only; they are undone at the end of the iteration. The list
    // is declared before the service, so the service is destroyed while its environment is still
    // in place.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    auto s = Make(c.address, c.noTunnel);
    auto r = s->Start();
    ASSERT_FALSE(r);
    if (c.prefix) {
      EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.want);
    }
    json::Value snap = s->Snapshot();
    EXPECT_FALSE(snap.Find("running")->AsBool());
    // These starts are refused before a run exists, so the error goes to the caller alone and the
    // snapshot stays clean.
    EXPECT_EQ(Str(snap, "last_error"), "");
    EXPECT_EQ(Str(snap, "connection_url"), "");
    EXPECT_EQ(s->BoundAddr(), "");
    // The count covers the earlier cases too, so it has to stay 0 through the whole table.
    EXPECT_EQ(Runs(), 0) << "no tunnel client may start";
  }
}

TEST_F(ServiceTest, QuitStopsTheRunAndRefusesLaterStarts) {
  Configure([](guard::Config& c) { c.AllowLegacyToken = true; });
  auto s = Make("127.0.0.1:0", true);
  ASSERT_TRUE(s->Start());
  const std::string addr = s->BoundAddr();
  ASSERT_FALSE(addr.empty());
  s->Quit();
  EXPECT_FALSE(Running(*s));
  EXPECT_FALSE(Call(addr, "GET", "/")) << "the listener is closed";
  // Quit is final, unlike Stop: the same object refuses every later start with the text that the
  // program is exiting.
  auto r = s->Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "程序正在退出");
  s->Quit();  // again: harmless
  // Succeeds although Start would be refused, because with no run there is nothing to restart.
  EXPECT_TRUE(s->RestartIfRunning()) << "a stopped service is not restarted";
  EXPECT_FALSE(Running(*s));
}

// The config is left alone, so the variable is the only thing that can authorise the run. "1",
// "true" and "TRUE" turn the token on; "yes", "2" and an empty value do not, and the start then
// fails for lack of authorisation.
TEST_F(ServiceTest, LegacyTokenFromTheEnvironment) {
  const struct {
    std::string value;
    bool allowed;
  } cases[] = {{"1", true}, {"true", true}, {"TRUE", true}, {"yes", false}, {"2", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedEnv legacy("MCP_ALLOW_LEGACY_TOKEN", c.value);
    auto s = Make("127.0.0.1:0", true);
    auto r = s->Start();
    if (c.allowed) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(Str(s->Snapshot(), "oauth_mode"), "bearer_only");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), kNoAuthorisation);
    }
  }
}

// ---- the request chain -----------------------------------------------------

TEST_F(ServiceTest, FixedBearerLetsOnlyTheSecretThrough) {
  Configure([](guard::Config& c) { c.AllowLegacyToken = true; });
  auto s = Make("127.0.0.1:0", true);
  ASSERT_TRUE(s->Start());
  const std::string addr = s->BoundAddr();
  const std::string secret = Secret();
  const std::string endpointSlash = "/" + secret + "/";
  // The path decides first. On the exact endpoint path a missing or wrong token gives 401; on the
  // other paths the answer is 404 whatever the token. The scheme may be in any case and be
  // followed by spaces or tabs, but the token must match to its end, so neither "x" nor " extra"
  // may follow it.
  const struct {
    std::string authorization;
    std::string path;
    int status;
  } cases[] = {
      {"Bearer " + secret, endpointSlash, 404},   // through the check, then not the endpoint path
      {"bearer " + secret, endpointSlash, 404},   // the scheme in any case
      {"BEARER \t " + secret, endpointSlash, 404},
      {"Bearer " + secret, "/elsewhere", 404},
      {"Bearer " + secret + " extra", "/" + secret, 401},
      {"Bearer " + secret + "x", "/" + secret, 401},
      {"Bearer wrong", endpointSlash, 404},  // other paths are unknown before the check
      {"", "/elsewhere", 404},
      {"Bearer wrong", "/" + secret, 401},
      {"Basic " + secret, "/" + secret, 401},
      {secret, "/" + secret, 401},
      {"", "/" + secret, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization + " " + c.path);
    net::Headers h;
    if (!c.authorization.empty()) h.Set("Authorization", c.authorization);
    auto r = Call(addr, "GET", c.path, h);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->headers.Value("Cache-Control"), "no-store");
    if (c.status == 401) {
      EXPECT_EQ(r->body, "Bearer token required\n");
      // The challenge names only the realm. With no OAuth in this run there is no metadata address
      // to point to, unlike the challenge of a quick tunnel run.
      EXPECT_EQ(r->headers.Value("WWW-Authenticate"), "Bearer realm=\"Veldrin\"");
    } else {
      EXPECT_EQ(r->body, "404 page not found\n");
      EXPECT_EQ(r->headers.Value("WWW-Authenticate"), "");
    }
  }
  // A fixed bearer run has no built-in OAuth server, so a decision fails with the same text as on
  // a stopped service.
  auto r = s->DecideQuickOAuth("any", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Quick OAuth 服务未运行");
}

TEST(EndpointHandler, ChecksTheTunnelHostThenThePath) {
  std::string publicURL = "https://fuzzy-cat-run.trycloudflare.com";
  int reached = 0;
  // Takes the place of the MCP transport and counts its calls, so a refusal can be shown to have
  // stopped before it.
  net::Handler mcp = [&](net::ResponseWriter& w, net::Request&) {
    ++reached;
    w.WriteHeader(200);
  };
  // The URL is passed as a function and asked for at request time, so the handler follows a tunnel
  // whose host changes. The lambda reads publicURL by reference, which lets the loop below switch
  // it for each case.
  auto checked = desktop::endpointHandler([&] { return publicURL; }, "/s3cret", mcp);
  // With no URL function the host check is off and only the path counts.
  auto unchecked = desktop::endpointHandler(nullptr, "/s3cret", mcp);
  // The host comes before the path: a wrong host on "/nowhere" gives 421, not 404. An empty or
  // unparsable URL refuses every host tried here, even "not a url" against itself, so a plain
  // comparison of the two strings would not do. Letter case in the host does not matter.
  const struct {
    std::string name;
    net::Handler* handler;
    std::string url, host, path;
    int status;
    std::string body;
  } cases[] = {
      {"current host", &checked, publicURL, "fuzzy-cat-run.trycloudflare.com", "/s3cret", 200, ""},
      {"host in another case", &checked, publicURL, "Fuzzy-Cat-Run.TryCloudflare.COM", "/s3cret", 200, ""},
      {"an old tunnel's host", &checked, publicURL, "old-name.trycloudflare.com", "/s3cret", 421,
       "Tunnel Host is not current\n"},
      {"no public URL yet", &checked, "", "fuzzy-cat-run.trycloudflare.com", "/s3cret", 421,
       "Tunnel Host is not current\n"},
      {"public URL that does not parse", &checked, "not a url", "not a url", "/s3cret", 421,
       "Tunnel Host is not current\n"},
      {"host checked before the path", &checked, publicURL, "127.0.0.1:1234", "/nowhere", 421,
       "Tunnel Host is not current\n"},
      {"endpoint path with a slash", &checked, publicURL, "fuzzy-cat-run.trycloudflare.com", "/s3cret/", 404,
       "404 page not found\n"},
      {"no tunnel check", &unchecked, "", "127.0.0.1:1234", "/s3cret", 200, ""},
      {"no tunnel check, other path", &unchecked, "", "127.0.0.1:1234", "/", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publicURL = c.url;
    reached = 0;
    net::Headers h;
    h.Set("Host", c.host);
    net::Request r = net::Request::Make("POST", c.path, h, "");
    net::ResponseRecorder w;
    (*c.handler)(w, r);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(w.Result().Value("Cache-Control"), "no-store");
    EXPECT_EQ(reached, c.status == 200 ? 1 : 0);
  }
}

TEST(LoopbackOnly, AcceptsLocalhostAndLoopbackLiteralsOnly) {
  const struct {
    std::string address;
    bool ok;
  } cases[] = {
      {"127.0.0.1:18927", true},   {"127.0.0.2:18927", true},  {"localhost:18927", true},
      {"[::1]:18927", true},       {"[::ffff:127.0.0.1]:1", true}, {"127.0.0.1:", true},
      {"0.0.0.0:18927", false},    {"[::]:18927", false},      {":18927", false},
      {"192.168.1.10:18927", false}, {"example.com:18927", false}, {"127.0.0.1", false},
      {"::1:18927", false},        {"[::1]", false},           {"127.000.0.1:1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::mcpLoopbackOnly(c.address), c.ok) << c.address;
}

// Pages that may call the endpoint: this computer's own on any port, and the
// tunnel's public origin exactly; nothing that only looks like either.
TEST(OriginAllowed, LoopbackPagesAndThePublicOriginOnly) {
  const std::string pub = "https://abc.trycloudflare.com";
  const struct {
    std::string origin, publicURL;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:18927", "", true},
      {"http://localhost:3000", "", true},
      {"http://[::1]:8080", "", true},
      {"http://localhost", "", true},
      {"https://abc.trycloudflare.com", pub, true},
      {"https://ABC.trycloudflare.com", pub, true},
      {"http://evil.example.com", "", false},
      {"http://evil.example.com", pub, false},
      {"https://abc.trycloudflare.com", "", false},
      {"http://abc.trycloudflare.com", pub, false},
      {"https://abc.trycloudflare.com:444", pub, false},
      {"https://abc.trycloudflare.com.evil.example", pub, false},
      {"https://127.0.0.1:18927", "", false},
      {"http://127.0.0.2:18927", "", false},
      {"http://localhost.evil.example", "", false},
      {"http://user@localhost:1", "", false},
      {"http://localhost:1/path", "", false},
      {"http://localhost:x", "", false},
      {"null", pub, false},
      {"", pub, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop::originAllowed(c.origin, c.publicURL), c.ok) << c.origin << " with " << c.publicURL;
  }
}

TEST_F(ServiceTest, LocalhostIsAnAcceptedListenAddress) {
  Configure([](guard::Config& c) { c.AllowLegacyToken = true; });
  auto s = Make("localhost:0", true);
  ASSERT_TRUE(s->Start());
  // The name ends up on the IPv4 loopback address, with a port chosen by the system in place of 0.
  EXPECT_TRUE(s->BoundAddr().starts_with("127.0.0.1:")) << s->BoundAddr();
}



TEST_F(ServiceTest, NoTunnelMeansNoBuiltInOAuthAndNoTunnelClient) {
  Configure([](guard::Config& c) {
    // Quick mode would normally bring the built-in OAuth server and a tunnel client. The noTunnel
    // argument given to Make overrides it, so the legacy token is needed to start at all.
    c.TunnelMode = "quick";
    c.AllowLegacyToken = true;
  });
  auto s = Make("127.0.0.1:0", true);
  ASSERT_TRUE(s->Start());
  EXPECT_EQ(s->runObjects().quickAuth, nullptr);
  json::Value snap = s->Snapshot();
  EXPECT_EQ(Str(snap, "oauth_mode"), "bearer_only");
  EXPECT_FALSE(snap.Find("tunnel_connected")->AsBool());
  // With no tunnel there is no public address, so the connection address falls back to the local
  // one.
  EXPECT_EQ(Str(snap, "connection_url"), Str(snap, "local_url"));
  // Requests for any host pass: no tunnel, no host check.
  auto r = Call(s->BoundAddr(), "GET", "/" + Secret() + "/", Bearer(Secret(), "anything.example.com"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  s->Stop();
  EXPECT_EQ(Runs(), 0);
}



// ---- tunnel failures, serving failures, restarts --------------------------------


TEST_F(ServiceTest, ProviderTunnelFailureKeepsItsText) {
  Configure([](guard::Config& c) { c.TunnelMode = "cpolar"; });  // no token
  auto s = Make();
  auto r = s->Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "请填写所选服务商的有效 Authtoken");
  // The missing token is noticed when the tunnel is started, after the service's own checks, so
  // the provider's text lands in both last_error and tunnel_error and is not reworded on the way.
  EXPECT_EQ(Str(s->Snapshot(), "last_error"), "请填写所选服务商的有效 Authtoken");
  EXPECT_EQ(Str(s->Snapshot(), "tunnel_error"), "请填写所选服务商的有效 Authtoken");
}


TEST_F(ServiceTest, RestartIfRunning) {
  Configure([](guard::Config& c) { c.AllowLegacyToken = true; });
  auto s = Make("127.0.0.1:0", true);
  ASSERT_TRUE(s->RestartIfRunning());
  EXPECT_FALSE(Running(*s)) << "a stopped service stays stopped";

  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(s->RestartIfRunning());
  EXPECT_TRUE(Running(*s));
  // A restart on port 0 may bind another port, so the address is read again instead of being kept
  // from before.
  auto ok = Call(s->BoundAddr(), "GET", "/" + Secret() + "/", Bearer(Secret()));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 404);

  // The restart takes the new settings: without the legacy token there is no way in.
  Configure([](guard::Config& c) { c.AllowLegacyToken = false; });
  auto r = s->RestartIfRunning();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), kNoAuthorisation);
  // The old run is stopped before the new settings are tried, so a refused restart leaves the
  // service down; it does not go back to the previous run.
  EXPECT_FALSE(Running(*s));
}

// Four threads keep sending requests while the service is stopped and started eight times. The
// test is about surviving that overlap: no crash, no deadlock, and answers again in each round.
TEST_F(ServiceTest, RequestsInFlightWhileStoppingAndStarting) {
  Configure([](guard::Config& c) { c.AllowLegacyToken = true; });
  auto s = Make("127.0.0.1:0", true);
  ASSERT_TRUE(s->Start());
  const std::string secret = Secret();
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::mutex addrMu;
  std::string addr = s->BoundAddr();
  std::vector<std::jthread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      net::ClientOptions o;
      o.timeout = 10s;
      net::Client c(o);
      while (!done) {
        std::string a;
        {
          // The lock covers only the copy of the address. Holding it during the request would make
          // the main thread wait for a slow answer before it could publish the next address.
          std::lock_guard lock(addrMu);
          a = addr;
        }
        // Failures are expected while the service is down between two runs, so they are ignored
        // and the loop tries again with the latest address.
        auto r = c.Get(base::Context::Background(), "http://" + a + "/" + secret + "/", Bearer(secret));
        if (r && r->status == 404) ++answered;
      }
    });
  }
  for (int round = 0; round < 8; ++round) {
    // Waiting for one more answer than was counted at the start of the round makes sure that
    // requests are flowing when Stop is called.
    int seen = answered.load();
    EXPECT_TRUE(Eventually([&] { return answered.load() > seen; })) << round;
    s->Stop();
    ASSERT_TRUE(s->Start());
    std::lock_guard lock(addrMu);
    addr = s->BoundAddr();
  }
  // Must come before clear(), which joins the threads: their loops watch this flag and not the
  // stop token of jthread, so joining first would wait for ever.
  done = true;
  clients.clear();
  s->Quit();
  EXPECT_FALSE(Running(*s));
}

// ---- MCP over the endpoint ------------------------------------------------------

// A small streamable-HTTP client of the session era, with the fixed bearer.
class MCPClient {
 public:
  MCPClient(std::string addr, std::string secret) : addr_(std::move(addr)), secret_(std::move(secret)) {}

  // The session headers are sent once Handshake has stored an id. The initialize request goes out
  // without them, since the server assigns the id in its answer to it.
  base::Result<net::Response> Post(const std::string& body) {
    net::Headers h;
    h.Set("Authorization", "Bearer " + secret_);
    h.Set("Content-Type", "application/json");
    h.Set("Accept", "application/json, text/event-stream");
    if (!session_.empty()) {
      h.Set("Mcp-Session-Id", session_);
      h.Set("MCP-Protocol-Version", "2025-06-18");
    }
    return client_.Post(base::Context::Background(), "http://" + addr_ + "/" + secret_, "application/json", body, h);
  }

  // initialize and the initialized notification; the session's id is kept.
  void Handshake() {
    // A failed ASSERT leaves only this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    auto init = Post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                     R"("capabilities":{},"clientInfo":{"name":"desktop-test","version":"1"}}})");
    ASSERT_TRUE(init) << init.error().Text();
    ASSERT_EQ(init->status, 200) << init->body;
    // Stored before the notification is sent, because Post has to put the id on that message
    // already.
    session_ = init->headers.Value("Mcp-Session-Id");
    ASSERT_FALSE(session_.empty());
    auto note = Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    ASSERT_TRUE(note) << note.error().Text();
    // A notification has no id and gets no JSON-RPC answer, so the server only acknowledges it
    // with 202.
    ASSERT_EQ(note->status, 202);
  }

  base::Result<net::Response> Execute(const std::string& command) {
    json::Value args = json::Value::Object({{"command", json::Value::String(command)}});
    json::Value params = json::Value::Object({{"name", json::Value::String("execute_command")}, {"arguments", args}});
    // nextId_ starts at 1, the id that initialize used, and is raised before use, so the first
    // tool call has id 2.
    return Post(json::Write(json::Value::Object({{"jsonrpc", json::Value::String("2.0")},
                                                 {"id", json::Value::Int(++nextId_)},
                                                 {"method", json::Value::String("tools/call")},
                                                 {"params", params}})));
  }

  // The JSON-RPC message of an answer sent as plain JSON or as one event.
  static std::optional<json::Value> Message(const std::string& body) {
    std::string text = body;
    if (auto data = body.find("data: "); data != std::string::npos) {
      // Takes the text between "data: " and the end of that line. With the marker at 0 and the
      // newline at 13, the length is 13 - 0 - 6 = 7, enough for {"a":1}. If there is no newline,
      // the length is huge and substr stops at the end of the body.
      text = body.substr(data + 6, body.find('\n', data) - data - 6);
    }
    auto v = json::Parse(text);
    // A body that is not JSON, such as an empty one, gives no message instead of failing the test
    // here.
    if (!v) return std::nullopt;
    return *v;
  }

 private:
  std::string addr_, secret_, session_;
  int nextId_ = 1;
  net::Client client_{[] {
    net::ClientOptions o;
    o.timeout = 30s;
    return o;
  }()};
};

TEST_F(ServiceTest, ToolCallsGoThroughTheEndpointAndACallInFlightEndsWithTheRun) {
  TempDir workspace;
  Configure([](guard::Config& c) {
    c.AllowLegacyToken = true;
    c.HighRiskToolsEnabled = true;
  });
  auto authorized = manager->AuthorizeWorkspace({workspace.path()});
  ASSERT_TRUE(authorized) << authorized.error().Text();
  auto s = Make("127.0.0.1:0", true);
  ASSERT_TRUE(s->Start());

  MCPClient client(s->BoundAddr(), Secret());
  ASSERT_NO_FATAL_FAILURE(client.Handshake());
  auto echo = client.Execute("echo through-the-endpoint");
  ASSERT_TRUE(echo) << echo.error().Text();
  ASSERT_EQ(echo->status, 200) << echo->body;
  auto msg = MCPClient::Message(echo->body);
  ASSERT_TRUE(msg) << echo->body;
  // Searches the whole message as text, so the check does not depend on where the tool puts its
  // output.
  EXPECT_NE(json::Write(*msg).find("through-the-endpoint"), std::string::npos) << echo->body;

  // A call still running when the service stops: the stop ends it, and the
  // client gets an answer or a closed connection rather than a hang.
  const std::string marker = workspace / "started";
  // The shell writes the marker file before the long command begins, so once the file exists the
  // call is known to be running and not merely sent. The client belongs to this task until get()
  // returns; the main thread must not use it meanwhile.
  auto slow = std::async(std::launch::async, [&] { return client.Execute("echo started > " + marker + " && " + processtest::LongRunning(60)); });
  ASSERT_TRUE(Eventually([&] { return testsupport::FileExists(marker); }));
  s->Stop();
  ASSERT_EQ(slow.wait_for(30s), std::future_status::ready);
  auto ended = slow.get();
  // Either outcome is fine: an error result means the connection was closed, a response means the
  // server still answered.
  if (ended) {
    // Whatever came back, it is not a command that ran to its end.
    auto m = MCPClient::Message(ended->body);
    EXPECT_TRUE(!m || json::Write(*m).find("\"isError\":false") == std::string::npos) << ended->body;
  }
  EXPECT_FALSE(Running(*s));

  // The next run has a fresh tool server and takes calls again.
  ASSERT_TRUE(s->Start());
  // A new client is needed, since the old one holds the session id and the address of the run that
  // ended.
  MCPClient again(s->BoundAddr(), Secret());
  ASSERT_NO_FATAL_FAILURE(again.Handshake());
  auto after = again.Execute("echo again");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

}  // namespace
