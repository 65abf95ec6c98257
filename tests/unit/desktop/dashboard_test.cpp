#include "desktop/dashboard.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "net/client.h"
#include "support/testsupport.h"
#include "unit/desktop/manager_fixture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace json = base::json;

class DashboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = desktoptest::BearerManager();
    ASSERT_TRUE(m) << m.error().Text();
    manager = std::move(*m);
    service = desktop::Service::New(*manager, "127.0.0.1:0", true, [](std::string_view) {});
    logs.Add("first line");
    Start({[this] { ++quits; }});
  }
  void TearDown() override { Stop(); }

  void Start(std::vector<std::function<void()>> quitFuncs) {
    auto d = desktop::Dashboard(*manager, *service, "127.0.0.1:0", &logs, std::move(quitFuncs));
    ASSERT_TRUE(d) << d.error().Text();
    port = std::to_string(d->listener.Port());
    addr = "127.0.0.1:" + port;
    server = std::move(d->server);
    serving = std::thread([s = server.get(), l = std::move(d->listener)]() mutable { (void)s->Serve(std::move(l)); });
    auto page = Call("GET", "/");
    ASSERT_TRUE(page);
    auto at = page->body.find("const vantryToken = \"");
    ASSERT_NE(at, std::string::npos) << page->body;
    token = page->body.substr(at + 21, 48);
  }
  void Stop() {
    if (!server) return;
    server->Close();
    serving.join();
    server.reset();
  }

  base::Result<net::Response> Call(const std::string& method, const std::string& path, net::Headers h = {},
                                   std::string body = "") {
    return client.Do(base::Context::Background(), method, "http://" + addr + path, h, std::move(body));
  }
  // An API call with the token; a POST carries `body`.
  net::Response API(const std::string& method, const std::string& path, std::string body = "{}") {
    net::Headers h;
    h.Set("X-Vantry-Token", token);
    if (method == "POST") h.Set("Content-Type", "application/json");
    auto r = Call(method, path, h, method == "POST" ? std::move(body) : "");
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : net::Response{};
  }
  static json::Value JSON(const net::Response& r) {
    auto v = json::Parse(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : json::Value();
  }
  static std::string Message(const net::Response& r) {
    json::Value v = JSON(r);
    const json::Value* m = v.Find("message");
    return m ? m->AsString() : "";
  }
  bool Running() {
    json::Value snap = service->Snapshot();
    return snap.Find("running")->AsBool();
  }

  testsupport::IsolatedSettings settings;
  std::unique_ptr<guard::Manager> manager;
  std::unique_ptr<desktop::Service> service;
  desktop::LogBuffer logs{500};
  std::atomic<int> quits{0};
  std::unique_ptr<net::Server> server;
  std::thread serving;
  std::string port, addr, token;
  net::Client client{[] {
    net::ClientOptions o;
    o.timeout = 30s;
    return o;
  }()};
};

TEST_F(DashboardTest, PageCarriesTheTokenAndEveryResponseTheHeaders) {
  auto page = Call("GET", "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->headers.Value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->headers.Value("X-Veldrin-PID"), std::to_string(::getpid()));
  EXPECT_NE(page->body.find(R"(<meta name="application-name" content="Veldrin">)"), std::string::npos);
  EXPECT_NE(page->body.find("<title>Veldrin"), std::string::npos);
  EXPECT_NE(page->body.find("<script nonce=\"" + token + "\">"), std::string::npos);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(token.size(), 48u);

  net::Headers foreign;
  foreign.Set("Host", "192.168.1.5:" + port);
  for (auto r : {*page, *Call("GET", "/api/status"), *Call("GET", "/", foreign)}) {
    EXPECT_EQ(r.headers.Value("Cache-Control"), "no-store");
    EXPECT_EQ(r.headers.Value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.headers.Value("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.headers.Value("Content-Security-Policy"),
              "default-src 'self'; script-src 'nonce-" + token +
                  "'; style-src 'self' 'unsafe-inline'; font-src 'self'; connect-src 'self'; frame-ancestors "
                  "'none'; base-uri 'none'");
  }
}

TEST_F(DashboardTest, HostOriginAndTokenChecksInTheirOrder) {
  std::string wrongChar = token;
  wrongChar[47] = wrongChar[47] == 'a' ? 'b' : 'a';
  struct Case {
    std::string name, method, path, host, origin, token;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"machine address", "GET", "/", "192.168.1.5:" + port, "", "", 403, "Invalid host\n"},
      {"machine address, asset", "GET", "/assets/dashboard.css", "192.168.1.5:" + port, "", "", 403,
       "Invalid host\n"},
      {"other port", "GET", "/api/status", "127.0.0.1:1", "", token, 403, "Invalid host\n"},
      {"localhost", "GET", "/", "localhost:" + port, "", "", 200, ""},
      {"v6 loopback", "GET", "/", "[::1]:" + port, "", "", 200, ""},
      {"own origin", "GET", "/api/status", "127.0.0.1:" + port, "http://127.0.0.1:" + port, token, 200, ""},
      {"null origin", "GET", "/", "127.0.0.1:" + port, "null", "", 403, "Invalid origin\n"},
      {"origin of another host form", "GET", "/", "127.0.0.1:" + port, "http://localhost:" + port, "", 403,
       "Invalid origin\n"},
      {"no token", "GET", "/api/status", "127.0.0.1:" + port, "", "", 403, "Forbidden\n"},
      {"one wrong character", "GET", "/api/status", "127.0.0.1:" + port, "", wrongChar, 403, "Forbidden\n"},
      {"token too long", "GET", "/api/status", "127.0.0.1:" + port, "", token + "0", 403, "Forbidden\n"},
      {"POST of a GET route", "POST", "/api/status", "127.0.0.1:" + port, "", token, 405, "Method not allowed\n"},
      {"GET of a POST route", "GET", "/api/config", "127.0.0.1:" + port, "", token, 405, "Method not allowed\n"},
      {"GET of an unknown route", "GET", "/api/nothing", "127.0.0.1:" + port, "", token, 405,
       "Method not allowed\n"},
      {"missing asset", "GET", "/assets/none.js", "127.0.0.1:" + port, "", "", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Headers h;
    h.Set("Host", c.host);
    if (!c.origin.empty()) h.Set("Origin", c.origin);
    if (!c.token.empty()) h.Set("X-Vantry-Token", c.token);
    auto r = Call(c.method, c.path, h, c.method == "POST" ? "{}" : "");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    if (!c.text.empty()) {
      EXPECT_EQ(r->body, c.text);
    }
  }
}

TEST_F(DashboardTest, AssetsAreServedWithTheirType) {
  auto r = Call("GET", "/assets/dashboard.css");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.Value("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(r->body, ReadFile(std::string(VELDRIN_SOURCE_DIR) + "/web/assets/dashboard.css"));
}

TEST_F(DashboardTest, PostBodiesMustBeOneObjectWithinTheLimit) {
  const std::string big = "{\"x\":\"" + std::string(70000, 'a') + "\"}";
  struct Case {
    std::string name, path, body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown route", "/api/nothing", "{}", 404, ""},
      {"unknown route, empty body", "/api/nothing", "", 400, "请求内容无效"},
      {"array", "/api/service/stop", "[]", 400, "请求内容无效"},
      {"not JSON", "/api/service/stop", "{", 400, "请求内容无效"},
      {"over the limit", "/api/service/stop", big, 400, "请求内容无效"},
      {"null counts as an empty object", "/api/service/stop", "null", 200, ""},
      {"what follows the first value is ignored", "/api/service/stop", "{} trailing", 200, ""},
  };
  ASSERT_TRUE(service->Start());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->Start());
    auto r = API("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(Message(r), c.message);
      EXPECT_TRUE(Running()) << "a refused stop must not stop the service";
      EXPECT_EQ(r.headers.Value("Content-Type"), "application/json; charset=utf-8");
      EXPECT_TRUE(r.body.ends_with("}\n"));
    }
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n");
    }
  }
}

TEST_F(DashboardTest, StatusShowsTheServiceAndTheSettingsWithoutTokens) {
  guard::Config c = manager->Get();
  c.TunnelMode = "cpolar";
  c.CpolarToken = "cpolar-secret-token";
  ASSERT_TRUE(manager->Save(c));
  auto r = API("GET", "/api/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("cpolar-secret-token"), std::string::npos);
  json::Value v = JSON(r);
  EXPECT_TRUE(v.Find("ok")->AsBool());
  EXPECT_EQ(v.Find("version")->AsString(), "1.0.1");
  EXPECT_EQ(v.Find("display_version")->AsString(), "1.01");
  ASSERT_TRUE(v.Find("service")->IsObject());
  EXPECT_NE(v.Find("service")->Find("running"), nullptr);
  EXPECT_EQ(v.Find("config")->Find("tunnel_mode")->AsString(), "cpolar");
  EXPECT_EQ(v.Find("config")->Find("cpolar_token"), nullptr);
  EXPECT_TRUE(v.Find("pending_workspace_whitelist")->IsNull());
  EXPECT_FALSE(v.Find("tunnel_token_configured")->AsBool());
  EXPECT_TRUE(v.Find("provider_tokens_configured")->Find("cpolar")->AsBool());
  EXPECT_FALSE(v.Find("provider_tokens_configured")->Find("natapp")->AsBool());
  EXPECT_FALSE(v.Find("provider_tokens_configured")->Find("custom")->AsBool());
}

TEST_F(DashboardTest, ConfigSavesFieldsButNeverTheWorkspace) {
  const guard::Config before = manager->Get();
  auto wrongType = API("POST", "/api/config", R"({"port":"18000","file_tools_enabled":false})");
  EXPECT_EQ(wrongType.status, 400);
  EXPECT_FALSE(Message(wrongType).empty());
  EXPECT_EQ(manager->Get(), before);

  TempDir dir;
  auto saved = API("POST", "/api/config",
                   R"({"FILE_TOOLS_ENABLED":false,"workspace_whitelist":[")" + dir.path() +
                       R"("],"workspace_confirmed":true,"unknown":1})");
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Message(saved), "设置已保存；控制面板端口修改在下次启动生效");
  guard::Config after = manager->Get();
  EXPECT_FALSE(after.FileToolsEnabled);
  EXPECT_EQ(after.WorkspaceWhitelist, before.WorkspaceWhitelist);
  EXPECT_EQ(after.WorkspaceConfirmed, before.WorkspaceConfirmed);
}

TEST_F(DashboardTest, WorkspaceNeedsAListAndAnExplicitConfirmation) {
  TempDir dir;
  const std::string list = R"("workspace_whitelist":[")" + dir.path() + R"("])";
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"{" + list + "}", 400, "必须明确确认目录访问权限"},
      {"{" + list + R"(,"confirm":"yes"})", 400, "必须明确确认目录访问权限"},
      {"{" + list + R"(,"confirm":false})", 400, "必须明确确认目录访问权限"},
      {R"({"confirm":true})", 400, "目录列表无效"},
      {R"({"workspace_whitelist":"/tmp","confirm":true})", 400, "目录列表无效"},
      {R"({"workspace_whitelist":[1],"confirm":true})", 400, "目录列表无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = API("POST", "/api/workspace/authorize", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Message(r), c.message);
    EXPECT_TRUE(manager->Get().WorkspaceWhitelist.empty());
  }
  auto ok = API("POST", "/api/workspace/authorize", "{" + list + R"(,"confirm":true})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Message(ok), "目录权限已确认");
  EXPECT_EQ(manager->Get().WorkspaceWhitelist.size(), 1u);
  EXPECT_TRUE(manager->Get().WorkspaceConfirmed);
}

TEST_F(DashboardTest, OAuthDecisionChecksItsFields) {
  for (std::string body : {R"({"request_id":"abc","allow":"yes"})", R"({"request_id":7,"allow":true})",
                           R"({"allow":true})", R"({"request_id":"abc"})"}) {
    SCOPED_TRACE(body);
    auto r = API("POST", "/api/oauth/decision", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Message(r), "连接授权请求无效");
  }
  // Well formed, but no built-in OAuth server runs.
  auto r = API("POST", "/api/oauth/decision", R"({"request_id":"abc","allow":true})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Message(r), "Quick OAuth 服务未运行");
}

TEST_F(DashboardTest, ServiceStartAndStop) {
  auto started = API("POST", "/api/service/start");
  EXPECT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(Message(started), "连接服务已启动，隧道正在连接");
  EXPECT_TRUE(Running());
  auto stopped = API("POST", "/api/service/stop");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, "{\"ok\":true}\n");
  EXPECT_FALSE(Running());
}

TEST_F(DashboardTest, QuitStopsTheServiceAnswersAndThenEndsTheProgram) {
  ASSERT_TRUE(service->Start());
  auto r = API("POST", "/api/app/quit");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Message(r), "已停止服务和本程序启动的进程，正在退出");
  EXPECT_EQ(quits.load(), 1);
  EXPECT_FALSE(Running());
  EXPECT_FALSE(service->Start()) << "a quit service starts no more";

  Stop();
  Start({});
  auto refused = API("POST", "/api/app/quit");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Message(refused), "此运行方式不支持退出");
}

TEST_F(DashboardTest, LogsAndAuditTail) {
  auto logsReply = JSON(API("GET", "/api/logs"));
  ASSERT_EQ(logsReply.Find("lines")->Items().size(), 1u);
  EXPECT_TRUE(logsReply.Find("lines")->Items()[0].AsString().ends_with(" first line"));
  EXPECT_EQ(logsReply.Find("records")->Items()[0].Find("message")->AsString(), "first line");

  auto missing = JSON(API("GET", "/api/audit"));
  EXPECT_TRUE(missing.Find("ok")->AsBool());
  EXPECT_EQ(missing.Find("text")->AsString(), "");

  // 100000 bytes; the tail starts inside a broken sequence and holds another.
  std::string audit(100000 - 65536, 'h');
  audit += "\x80\x80";
  std::string tail(65536 - 2, 't');
  tail.replace(100, 3, "\xff\xfe\xfd");
  audit += tail;
  WriteFile(manager->AuditPath(), audit);
  auto text = JSON(API("GET", "/api/audit")).Find("text")->AsString();
  std::string expected = "\xEF\xBF\xBD" + std::string(65534, 't');
  expected.replace(3 + 100, 3, "\xEF\xBF\xBD");
  EXPECT_EQ(text, expected);
}

TEST_F(DashboardTest, FolderPickerRoute) {
  TempDir bin;
  WriteFile(bin / "zenity", "#!/bin/sh\nexit 1\n");
  ::chmod((bin / "zenity").c_str(), 0755);
  ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
  ScopedEnv display("DISPLAY", ":0");
  // zenity's "cancelled" is exit status 1 without output.
  auto r = API("POST", "/api/fs/choose-folder");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true,\"path\":\"\",\"canceled\":true}\n");
}

TEST(DashboardBuildTest, RefusesAddressesItCannotServe) {
  testsupport::IsolatedSettings settings;
  auto manager = guard::NewManager();
  ASSERT_TRUE(manager);
  auto service = desktop::Service::New(**manager, "127.0.0.1:0", true, [](std::string_view) {});
  auto taken = net::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  struct Case {
    std::string address, error;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0:18926", "控制面板只能监听本机回环地址"},
      {"192.168.1.1:18926", "控制面板只能监听本机回环地址"},
      {"example.com:18926", "控制面板只能监听本机回环地址"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {taken->Addr(), "listen tcp " + taken->Addr() + ":"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto d = desktop::Dashboard(**manager, *service, c.address, nullptr, {});
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().Text().starts_with(c.error)) << d.error().Text();
  }
}

// Another user of the machine may reach the port but must learn nothing.
TEST_F(DashboardTest, AnotherUserGetsForbiddenAndNoToken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int target = std::stoi(port);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(target));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target) + "\r\nConnection: close\r\n\r\n";
    if (::write(s, req.data(), req.size()) != static_cast<ssize_t>(req.size())) ::_exit(4);
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(s, buf, sizeof buf);
      if (n <= 0) break;
      if (::write(fds[1], buf, static_cast<size_t>(n)) != n) ::_exit(5);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nForbidden\n")) << answer;
  EXPECT_EQ(answer.find(token), std::string::npos) << "the page's token leaked in the headers";
}

}  // namespace
