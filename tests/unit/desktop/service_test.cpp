#include "desktop/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "net/client.h"
#include "net/server.h"
#include "quickoauth/server.h"
#include "support/testsupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace json = base::json;

constexpr std::string_view kNoAuthorisation =
    "没有可用的连接授权方式：请在连接设置中开启固定令牌（兼容模式），或选择使用内置 OAuth 的隧道（快速隧道、cpolar 或 NATAPP）";
constexpr std::string_view kQuickHost = "fuzzy-cat-run.trycloudflare.com";

// A stand-in tunnel client: each run writes its arguments to $FAKE_DUMP/args.N,
// then does what $FAKE_SCRIPT says.
constexpr const char* kFakeClient = R"SH(#!/bin/sh
n=$(ls "$FAKE_DUMP" | grep -c '^args\.' )
printf '%s\n' "$@" > "$FAKE_DUMP/args.$n"
eval "$FAKE_SCRIPT"
)SH";

// What cloudflared prints for a quick tunnel that comes up.
constexpr const char* kQuickOutput =
    "echo 'INF |  https://fuzzy-cat-run.trycloudflare.com                                |' >&2; "
    "echo 'INF Registered tunnel connection connIndex=0 location=ams01' >&2; sleep 30";

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"cloudflared", "cpolar", "natapp"}) {
      WriteFile(bin / name, kFakeClient);
      ::chmod((bin / name).c_str(), 0755);
    }
    auto m = guard::NewManager();
    ASSERT_TRUE(m) << m.error().Text();
    manager = std::move(*m);
    original = manager->Get();
  }

  // Puts the settings of the test's start in force (from the defaults each time).
  void Configure(const std::function<void(guard::Config&)>& edit) {
    guard::Config c = original;
    edit(c);
    auto r = manager->Save(c);
    ASSERT_TRUE(r) << r.error().Text();
  }

  std::unique_ptr<desktop::Service> Make(std::string address = "127.0.0.1:0", bool noTunnel = false,
                                         std::string binDir = "") {
    desktop::ServiceOptions o;
    o.tunnelBinDir = binDir.empty() ? bin.path() : binDir;
    o.tunnelRestartDelay = 300ms;
    o.verifier.log = [this](std::string_view line) { Log(line); };
    return desktop::Service::New(*manager, std::move(address), noTunnel, [this](std::string_view l) { Log(l); }, o);
  }

  // A started quick-tunnel run with the fixed bearer allowed beside OAuth;
  // null when the start failed.
  std::unique_ptr<desktop::Service> StartQuickWithLegacyToken() {
    Configure([](guard::Config& c) {
      c.TunnelMode = "quick";
      c.AllowLegacyToken = true;
    });
    auto s = Make();
    auto started = s->Start();
    EXPECT_TRUE(started) << started.error().Text();
    return started ? std::move(s) : nullptr;
  }

  void Log(std::string_view line) {
    std::lock_guard lock(mu);
    logs.emplace_back(line);
  }
  bool Logged(const std::string& line) {
    std::lock_guard lock(mu);
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }

  std::string Secret() const { return original.SecretPath; }
  // The first tunnel client's arguments, once it has written them.
  std::string Args() { return testsupport::FileExists(dump / "args.0") ? ReadFile(dump / "args.0") : ""; }
  int Runs() {
    int n = 0;
    for (const auto& f : ListDir(dump.path())) n += f.starts_with("args.") ? 1 : 0;
    return n;
  }

  base::Result<net::Response> Call(const std::string& addr, const std::string& method, const std::string& path,
                                   const net::Headers& h = {}, std::string body = "") {
    return client.Do(base::Context::Background(), method, "http://" + addr + path, h, std::move(body));
  }
  static net::ClientOptions ClientOpts() {
    net::ClientOptions o;
    o.timeout = 30s;
    return o;
  }
  static net::Headers Bearer(const std::string& token, std::string_view host = "") {
    net::Headers h;
    h.Set("Authorization", "Bearer " + token);
    if (!host.empty()) h.Set("Host", host);
    return h;
  }

  static std::string Str(const json::Value& snap, std::string_view key) {
    const json::Value* v = snap.Find(key);
    return v && v->IsString() ? v->AsString() : "<missing " + std::string(key) + ">";
  }
  static bool Running(desktop::Service& s) {
    json::Value snap = s.Snapshot();
    const json::Value* v = snap.Find("running");
    return v && v->AsBool();
  }

  testsupport::IsolatedSettings settings;
  TempDir bin, dump, tmp;
  ScopedEnv dumpEnv{"FAKE_DUMP", dump.path()};
  ScopedEnv tmpEnv{"TMPDIR", tmp.path()};
  ScopedEnv script{"FAKE_SCRIPT", "sleep 30"};
  ScopedEnv issuer{"VANTRY_OAUTH_ISSUER", std::nullopt}, resource{"VANTRY_OAUTH_RESOURCE", std::nullopt},
      oauthEmail{"VANTRY_OAUTH_EMAIL", std::nullopt}, team{"VANTRY_ACCESS_TEAM", std::nullopt},
      aud{"VANTRY_ACCESS_AUD", std::nullopt}, accessEmail{"VANTRY_ACCESS_EMAIL", std::nullopt};
  std::unique_ptr<guard::Manager> manager;
  guard::Config original;
  net::Client client{ClientOpts()};  // one for the test: making a client loads the CA store
  std::mutex mu;
  std::vector<std::string> logs;
};

// ---- start failures ----------------------------------------------------------

TEST_F(ServiceTest, StartFailuresLeaveTheServiceStoppedAndLastErrorAlone) {
  auto taken = net::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  const std::string takenAddr = taken->Addr();
  const std::string own = "https://mcp.example.com/" + Secret();
  using Env = std::vector<std::pair<std::string, std::string>>;
  const Env ownIssuer = {{"VANTRY_OAUTH_ISSUER", "https://id.example.com"},
                         {"VANTRY_OAUTH_RESOURCE", own},
                         {"VANTRY_OAUTH_EMAIL", "owner@example.com"}};
  const Env access = {{"VANTRY_ACCESS_TEAM", "myteam"},
                      {"VANTRY_ACCESS_AUD", "aud-tag"},
                      {"VANTRY_ACCESS_EMAIL", "owner@example.com"}};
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
    bool prefix = false;
  };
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
         c.TunnelToken = "tok";
       },
       {}, "127.0.0.1:0", false, std::string(kNoAuthorisation)},
      {"port taken", [](guard::Config& c) { c.AllowLegacyToken = true; }, {}, takenAddr, true,
       "连接服务启动失败: listen tcp " + takenAddr + ": ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.config);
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
    EXPECT_EQ(Str(snap, "last_error"), "");
    EXPECT_EQ(Str(snap, "connection_url"), "");
    EXPECT_EQ(s->BoundAddr(), "");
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
  auto r = s->Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "程序正在退出");
  s->Quit();  // again: harmless
  EXPECT_TRUE(s->RestartIfRunning()) << "a stopped service is not restarted";
  EXPECT_FALSE(Running(*s));
}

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
      EXPECT_EQ(r->headers.Value("WWW-Authenticate"), "Bearer realm=\"Veldrin\"");
    } else {
      EXPECT_EQ(r->body, "404 page not found\n");
      EXPECT_EQ(r->headers.Value("WWW-Authenticate"), "");
    }
  }
  auto r = s->DecideQuickOAuth("any", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Quick OAuth 服务未运行");
}

TEST(EndpointHandler, ChecksTheTunnelHostThenThePath) {
  std::string publicURL = "https://fuzzy-cat-run.trycloudflare.com";
  int reached = 0;
  net::Handler mcp = [&](net::ResponseWriter& w, net::Request&) {
    ++reached;
    w.WriteHeader(200);
  };
  auto checked = desktop::endpointHandler([&] { return publicURL; }, "/s3cret", mcp);
  auto unchecked = desktop::endpointHandler(nullptr, "/s3cret", mcp);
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

TEST_F(ServiceTest, LocalhostIsAnAcceptedListenAddress) {
  Configure([](guard::Config& c) { c.AllowLegacyToken = true; });
  auto s = Make("localhost:0", true);
  ASSERT_TRUE(s->Start());
  EXPECT_TRUE(s->BoundAddr().starts_with("127.0.0.1:")) << s->BoundAddr();
}

// ---- built-in OAuth with a quick tunnel ---------------------------------------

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
  EXPECT_EQ(keys, (std::vector<std::string>{"connection_url", "last_error", "local_url", "oauth_mode", "oauth_pending",
                                            "running", "tunnel_connected", "tunnel_error", "tunnel_mode",
                                            "tunnel_url"}));
  EXPECT_EQ(Str(snap, "oauth_mode"), "quick_local");
  EXPECT_EQ(Str(snap, "tunnel_mode"), "quick");
  EXPECT_EQ(Str(snap, "tunnel_url"), publicURL);
  EXPECT_EQ(Str(snap, "connection_url"), publicURL + "/" + secret);
  EXPECT_EQ(Str(snap, "local_url"), "http://127.0.0.1:0/" + secret);
  EXPECT_EQ(json::Write(*snap.Find("oauth_pending")), "[]");

  // The discovery layer answers first, for the public host.
  net::Headers host;
  host.Set("Host", kQuickHost);
  auto meta = Call(addr, "GET", "/.well-known/oauth-protected-resource/" + secret, host);
  ASSERT_TRUE(meta) << meta.error().Text();
  EXPECT_EQ(meta->status, 200);
  EXPECT_NE(meta->body.find("\"resource\":\"" + publicURL + "/" + secret + "\""), std::string::npos) << meta->body;

  // The wrapper lets the legacy token through to the endpoint handler.
  auto slash = Call(addr, "GET", "/" + secret + "/", Bearer(secret, kQuickHost));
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
  auto authorize = Call(addr, "GET",
                        "/oauth/authorize?response_type=code&client_id=" + clientID +
                            "&redirect_uri=https%3A%2F%2Fapp.example.com%2Fback&code_challenge=" +
                            quickoauth::digest(std::string(64, 'q')) + "&code_challenge_method=S256&state=s1&resource=" +
                            net::QueryEscape(publicURL + "/" + secret),
                        host);
  ASSERT_TRUE(authorize);
  ASSERT_EQ(authorize->status, 303) << authorize->body;
  json::Value withPending = s->Snapshot();
  const json::Value* pending = withPending.Find("oauth_pending");
  ASSERT_EQ(pending->Items().size(), 1u);
  const json::Value& p = pending->Items()[0];
  std::vector<std::string> pendingKeys;
  for (const auto& [k, _] : p.Members()) pendingKeys.push_back(k);
  EXPECT_EQ(pendingKeys, (std::vector<std::string>{"id", "client_name", "redirect_uri", "resource", "expires",
                                                    "match_code", "remote_addr", "user_agent", "look_alike"}));
  EXPECT_EQ(Str(p, "match_code").size(), 6u);
  EXPECT_EQ(Str(p, "remote_addr"), "127.0.0.1");
  EXPECT_EQ(Str(p, "client_name"), "loop");
  EXPECT_EQ(Str(p, "resource"), publicURL + "/" + secret);
  auto unknown = s->DecideQuickOAuth("no-such-request", true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "连接请求已过期或已处理");
  ASSERT_TRUE(s->DecideQuickOAuth(Str(p, "id"), true));
  EXPECT_EQ(s->Snapshot().Find("oauth_pending")->Items().size(), 0u);

  // Starting again changes nothing.
  auto before = s->runObjects();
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
  EXPECT_EQ(Str(snap, "oauth_mode"), "external");
  EXPECT_TRUE(Logged("quick 隧道已主动停止"));
  auto stopped = s->DecideQuickOAuth("no-such-request", true);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), "Quick OAuth 服务未运行");
}

// The fixed bearer is the secret path, allowed here beside OAuth: a caller who
// knows only the public host must not be able to learn it from any answer.
TEST_F(ServiceTest, NothingTellsTheSecretPathToACallerWhoDoesNotKnowIt) {
  ScopedEnv fake("FAKE_SCRIPT", kQuickOutput);
  auto s = StartQuickWithLegacyToken();
  ASSERT_TRUE(s);
  ASSERT_TRUE(Eventually([&] { return s->Snapshot().Find("tunnel_connected")->AsBool(); }));
  const std::string addr = s->BoundAddr(), secret = Secret();
  net::Headers host;
  host.Set("Host", kQuickHost);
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
    for (const auto& [name, value] : r->headers.All()) EXPECT_EQ(value.find(secret), std::string::npos) << name;
  }
  // Who knows the path is still told where the endpoint's metadata lives.
  auto challenge = Call(addr, "POST", "/" + secret, wrongBearer, "{}");
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->status, 401);
  EXPECT_NE(challenge->headers.Value("WWW-Authenticate")
                .find("/.well-known/oauth-protected-resource/" + secret),
            std::string::npos);
}

TEST_F(ServiceTest, NoTunnelMeansNoBuiltInOAuthAndNoTunnelClient) {
  Configure([](guard::Config& c) {
    c.TunnelMode = "quick";
    c.AllowLegacyToken = true;
  });
  auto s = Make("127.0.0.1:0", true);
  ASSERT_TRUE(s->Start());
  EXPECT_EQ(s->runObjects().quickAuth, nullptr);
  json::Value snap = s->Snapshot();
  EXPECT_EQ(Str(snap, "oauth_mode"), "bearer_only");
  EXPECT_FALSE(snap.Find("tunnel_connected")->AsBool());
  EXPECT_EQ(Str(snap, "connection_url"), Str(snap, "local_url"));
  // Requests for any host pass: no tunnel, no host check.
  auto r = Call(s->BoundAddr(), "GET", "/" + Secret() + "/", Bearer(Secret(), "anything.example.com"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  s->Stop();
  EXPECT_EQ(Runs(), 0);
}

// ---- snapshot ------------------------------------------------------------------

TEST_F(ServiceTest, SnapshotConnectionAddress) {
  const std::string secret = Secret();
  const struct {
    std::string name;
    std::function<void(guard::Config&)> config;
    bool noTunnel;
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
         c.AllowLegacyToken = true;
       },
       true, [secret](const json::Value&) { return "https://mcp.example.com/" + secret; }, "bearer_only"},
      {"custom domain with http", [](guard::Config& c) {
         c.TunnelMode = "custom";
         c.CustomDomain = "http://mcp.example.com//";
         c.AllowLegacyToken = true;
       },
       true, [secret](const json::Value&) { return "http://mcp.example.com/" + secret; }, "bearer_only"},
      {"local mode: the tunnel's local URL", [](guard::Config& c) {
         c.TunnelMode = "none";
         c.AllowLegacyToken = true;
       },
       false, [secret](const json::Value&) { return "http://127.0.0.1:18927/" + secret; }, "bearer_only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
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

// ---- external verifier ---------------------------------------------------------

TEST_F(ServiceTest, OwnIssuerMatchingTheCustomDomainRunsTheExternalVerifier) {
  const std::string secret = Secret();
  Configure([](guard::Config& c) {
    c.TunnelMode = "custom";
    c.TunnelToken = "tok";
    c.CustomDomain = "  mcp.example.com/ ";
    c.AllowLegacyToken = true;
  });
  ScopedEnv i("VANTRY_OAUTH_ISSUER", "https://id.example.com"), r("VANTRY_OAUTH_RESOURCE",
                                                                  " https://mcp.example.com/" + secret + " "),
      e("VANTRY_OAUTH_EMAIL", "owner@example.com");
  auto s = Make();
  auto started = s->Start();
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_EQ(Str(s->Snapshot(), "oauth_mode"), "external");
  EXPECT_EQ(s->runObjects().quickAuth, nullptr);
  EXPECT_TRUE(Eventually([&] { return Args() == "tunnel\n--protocol\nauto\nrun\n"; })) << Args();

  // Discovery answers come from the verifier.
  auto meta = Call(s->BoundAddr(), "GET", "/.well-known/oauth-protected-resource/" + secret);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->status, 200);
  EXPECT_NE(meta->body.find("\"authorization_servers\":[\"https://id.example.com\"]"), std::string::npos);
  // The legacy token was handed to the verifier: through the check to the transport.
  auto legacy = Call(s->BoundAddr(), "POST", "/" + secret, Bearer(secret, "mcp.example.com"), "{}");
  ASSERT_TRUE(legacy);
  EXPECT_NE(legacy->status, 401) << legacy->body;
  EXPECT_TRUE(Logged("[oauth] authentication_bypassed legacy_bearer_accepted"));
}

// ---- tunnel failures, serving failures, restarts --------------------------------

TEST_F(ServiceTest, TunnelStartFailureUndoesTheRun) {
  TempDir emptyBin;
  ScopedEnv path("PATH", emptyBin.path());
  Configure([](guard::Config& c) { c.TunnelMode = "quick"; });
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
  EXPECT_EQ(s->runObjects().quickAuth, nullptr);
  auto again = net::Listener::Listen(addr);
  EXPECT_TRUE(again) << "the MCP port is free again";
  if (again) again->Close();

  s->Stop();
  EXPECT_EQ(Str(s->Snapshot(), "last_error"), want) << "a stop keeps the last error";

  // Once the client is there, a start succeeds and the error is gone.
  WriteFile(emptyBin / "cloudflared", kFakeClient);
  ::chmod((emptyBin / "cloudflared").c_str(), 0755);
  ASSERT_TRUE(s->Start());
  EXPECT_EQ(Str(s->Snapshot(), "last_error"), "");
}

TEST_F(ServiceTest, ProviderTunnelFailureKeepsItsText) {
  Configure([](guard::Config& c) { c.TunnelMode = "cpolar"; });  // no token
  auto s = Make();
  auto r = s->Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "请填写所选服务商的有效 Authtoken");
  EXPECT_EQ(Str(s->Snapshot(), "last_error"), "请填写所选服务商的有效 Authtoken");
  EXPECT_EQ(Str(s->Snapshot(), "tunnel_error"), "请填写所选服务商的有效 Authtoken");
}

TEST_F(ServiceTest, ServingFailureStopsOnlyTheCurrentRun) {
  ScopedEnv fake("FAKE_SCRIPT", kQuickOutput);
  Configure([](guard::Config& c) { c.AllowLegacyToken = true; });
  auto s = Make();
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(Eventually([&] { return s->Snapshot().Find("tunnel_connected")->AsBool(); }));
  const std::string addr = s->BoundAddr();

  net::Server stale([](net::ResponseWriter&, net::Request&) {});
  s->handleServeError(&stale, base::Error("accept tcp: too many open files"));
  EXPECT_TRUE(Running(*s)) << "a server that is not the current one changes nothing";
  EXPECT_EQ(Str(s->Snapshot(), "last_error"), "");

  s->handleServeError(s->runObjects().http, base::Error("accept tcp: too many open files"));
  json::Value snap = s->Snapshot();
  EXPECT_FALSE(snap.Find("running")->AsBool());
  EXPECT_FALSE(snap.Find("tunnel_connected")->AsBool()) << "the tunnel stops with the run";
  EXPECT_EQ(Str(snap, "last_error"), "accept tcp: too many open files");
  auto again = net::Listener::Listen(addr);
  EXPECT_TRUE(again) << "the listener is closed";
}

TEST_F(ServiceTest, RestartIfRunning) {
  Configure([](guard::Config& c) { c.AllowLegacyToken = true; });
  auto s = Make("127.0.0.1:0", true);
  ASSERT_TRUE(s->RestartIfRunning());
  EXPECT_FALSE(Running(*s)) << "a stopped service stays stopped";

  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(s->RestartIfRunning());
  EXPECT_TRUE(Running(*s));
  auto ok = Call(s->BoundAddr(), "GET", "/" + Secret() + "/", Bearer(Secret()));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 404);

  // The restart takes the new settings: without the legacy token there is no way in.
  Configure([](guard::Config& c) { c.AllowLegacyToken = false; });
  auto r = s->RestartIfRunning();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), kNoAuthorisation);
  EXPECT_FALSE(Running(*s));
}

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
          std::lock_guard lock(addrMu);
          a = addr;
        }
        auto r = c.Get(base::Context::Background(), "http://" + a + "/" + secret + "/", Bearer(secret));
        if (r && r->status == 404) ++answered;
      }
    });
  }
  for (int round = 0; round < 8; ++round) {
    int seen = answered.load();
    EXPECT_TRUE(Eventually([&] { return answered.load() > seen; })) << round;
    s->Stop();
    ASSERT_TRUE(s->Start());
    std::lock_guard lock(addrMu);
    addr = s->BoundAddr();
  }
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
    auto init = Post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                     R"("capabilities":{},"clientInfo":{"name":"desktop-test","version":"1"}}})");
    ASSERT_TRUE(init) << init.error().Text();
    ASSERT_EQ(init->status, 200) << init->body;
    session_ = init->headers.Value("Mcp-Session-Id");
    ASSERT_FALSE(session_.empty());
    auto note = Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    ASSERT_TRUE(note) << note.error().Text();
    ASSERT_EQ(note->status, 202);
  }

  base::Result<net::Response> Execute(const std::string& command) {
    json::Value args = json::Value::Object({{"command", json::Value::String(command)}});
    json::Value params = json::Value::Object({{"name", json::Value::String("execute_command")}, {"arguments", args}});
    return Post(json::Write(json::Value::Object({{"jsonrpc", json::Value::String("2.0")},
                                                 {"id", json::Value::Int(++nextId_)},
                                                 {"method", json::Value::String("tools/call")},
                                                 {"params", params}})));
  }

  // The JSON-RPC message of an answer sent as plain JSON or as one event.
  static std::optional<json::Value> Message(const std::string& body) {
    std::string text = body;
    if (auto data = body.find("data: "); data != std::string::npos) {
      text = body.substr(data + 6, body.find('\n', data) - data - 6);
    }
    auto v = json::Parse(text);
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
  EXPECT_NE(json::Write(*msg).find("through-the-endpoint"), std::string::npos) << echo->body;

  // A call still running when the service stops: the stop ends it, and the
  // client gets an answer or a closed connection rather than a hang.
  const std::string marker = workspace / "started";
  auto slow = std::async(std::launch::async, [&] { return client.Execute("touch " + marker + " && sleep 60"); });
  ASSERT_TRUE(Eventually([&] { return testsupport::FileExists(marker); }));
  s->Stop();
  ASSERT_EQ(slow.wait_for(30s), std::future_status::ready);
  auto ended = slow.get();
  if (ended) {
    // Whatever came back, it is not a command that ran to its end.
    auto m = MCPClient::Message(ended->body);
    EXPECT_TRUE(!m || json::Write(*m).find("\"isError\":false") == std::string::npos) << ended->body;
  }
  EXPECT_FALSE(Running(*s));

  // The next run has a fresh tool server and takes calls again.
  ASSERT_TRUE(s->Start());
  MCPClient again(s->BoundAddr(), Secret());
  ASSERT_NO_FATAL_FAILURE(again.Handshake());
  auto after = again.Execute("echo again");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

}  // namespace
