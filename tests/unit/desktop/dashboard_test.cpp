#include "desktop/dashboard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "net/client.h"
#include "platform/paths.h"
#include "support/testsupport.h"
#include "unit/desktop/dashboard_fixture.h"
#include "unit/desktop/manager_fixture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace json = base::json;
using desktoptest::DashboardTest;

TEST_F(DashboardTest, PageCarriesTheTokenAndEveryResponseTheHeaders) {
  auto page = Call("GET", "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->headers.Value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->headers.Value("X-Veldrin-PID"), std::to_string(::getpid()));
  EXPECT_NE(page->body.find(R"(<meta name="application-name" content="Veldrin">)"), std::string::npos);
  EXPECT_NE(page->body.find("<title>Veldrin"), std::string::npos);
  // The page's token doubles as the nonce of its script, so the policy header checked below has to
  // name the same value.
  EXPECT_NE(page->body.find("<script nonce=\"" + token + "\">"), std::string::npos);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(token.size(), 48u);

  // A foreign Host is refused with 403, and that refusal must carry the same headers as the page
  // itself.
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
  // Changes only the last of the 48 characters, and to one that surely differs: an 'a' becomes
  // 'b', anything else becomes 'a'. Length and the first 47 characters stay right, so a comparison
  // that stops early would let it through. A token shorter than 48 would make this index invalid.
  wrongChar[47] = wrongChar[47] == 'a' ? 'b' : 'a';
  // An empty origin or token leaves that header out of the request; an empty text leaves the body
  // unchecked, as for the 200 rows.
  struct Case {
    std::string name, method, path, host, origin, token;
    int status;
    std::string text;
  };
  // Each refusal has its own text, which shows the check that made it. The "other port" row has
  // the right token and still gets "Invalid host", so a good token does not make up for a bad
  // host. The page and the assets need no token, which is why a missing asset gives 404. With the
  // token, a GET of an unknown API route gives 405, whereas a POST to it gives 404 in the body
  // test below.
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

TEST_F(DashboardTest, AssetsAreServedWithTheirTypeAndKeptUntilTheyChange) {
  auto r = Call("GET", "/assets/dashboard.css");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.Value("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(r->body, ReadFile(std::string(VELDRIN_SOURCE_DIR) + "/web/assets/dashboard.css"));
  // The page carries this start's values and is never kept; its files are
  // kept and checked again by their tag.
  EXPECT_EQ(r->headers.Value("Cache-Control"), "no-cache");
  const std::string tag = r->headers.Value("ETag");
  EXPECT_EQ(tag.size(), 18u);
  EXPECT_EQ(r->headers.Value("Content-Security-Policy").find("default-src 'self'"), 0u);
  net::Headers again;
  again.Set("If-None-Match", tag);
  auto unchanged = Call("GET", "/assets/dashboard.css", again);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->status, 304);
  EXPECT_EQ(unchanged->body, "");
  net::Headers gzip;
  gzip.Set("Accept-Encoding", "gzip, deflate, br");
  auto compressed = Call("GET", "/assets/dashboard.css", gzip);
  ASSERT_TRUE(compressed);
  EXPECT_EQ(compressed->status, 200);
  EXPECT_EQ(compressed->headers.Value("Content-Encoding"), "gzip");
  EXPECT_LT(compressed->body.size(), r->body.size() / 2);
  EXPECT_EQ(Call("GET", "/")->headers.Value("Cache-Control"), "no-store");
  EXPECT_EQ(Call("GET", "/assets/none.css")->headers.Value("Cache-Control"), "no-store");
}

TEST_F(DashboardTest, PostBodiesMustBeOneObjectWithinTheLimit) {
  // Well-formed JSON of 70008 bytes: 70000 letters and 8 bytes around them. Only its size can be
  // the reason for the refusal.
  const std::string big = "{\"x\":\"" + std::string(70000, 'a') + "\"}";
  struct Case {
    std::string name, path, body;
    int status;
    std::string message;
  };
  // The two unknown-route rows fix the order: with a usable body the route is looked up and gives
  // 404, with an empty one the body is refused first and gives 400.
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
    // The rows that answer 200 stop the service, so it is started again for every row. After a
    // refused row it is still running, and Start must return true then as well.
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
  // Searches the raw text rather than one field, so the token is found under whatever key it might
  // appear.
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
  // Stays false although a cpolar token is saved: this flag is separate from the per-provider ones
  // below.
  EXPECT_FALSE(v.Find("tunnel_token_configured")->AsBool());
  EXPECT_TRUE(v.Find("provider_tokens_configured")->Find("cpolar")->AsBool());
  EXPECT_FALSE(v.Find("provider_tokens_configured")->Find("natapp")->AsBool());
  EXPECT_FALSE(v.Find("provider_tokens_configured")->Find("custom")->AsBool());
}

TEST_F(DashboardTest, ConfigSavesFieldsButNeverTheWorkspace) {
  const guard::Config before = manager->Get();
  // Only the port has the wrong type. The valid file_tools_enabled beside it must not be saved
  // either, so the comparison with the earlier copy covers the whole configuration.
  auto wrongType = API("POST", "/api/config", R"({"port":"18000","file_tools_enabled":false})");
  EXPECT_EQ(wrongType.status, 400);
  EXPECT_FALSE(Message(wrongType).empty());
  EXPECT_EQ(manager->Get(), before);

  TempDir dir;
  // The upper-case key still reaches its setting. The workspace keys and the unknown one do not
  // make the request fail: it answers 200 and leaves the workspace as it was, which only the
  // authorize route below changes.
  auto saved = API("POST", "/api/config",
                   R"({"FILE_TOOLS_ENABLED":false,"workspace_whitelist":[)" + json::Write(json::Value::String(dir.path())) +
                       R"(],"workspace_confirmed":true,"unknown":1})");
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Message(saved), "设置已保存；控制面板端口修改在下次启动生效");
  guard::Config after = manager->Get();
  EXPECT_FALSE(after.FileToolsEnabled);
  EXPECT_EQ(after.WorkspaceWhitelist, before.WorkspaceWhitelist);
  EXPECT_EQ(after.WorkspaceConfirmed, before.WorkspaceConfirmed);
}

TEST_F(DashboardTest, WorkspaceNeedsAListAndAnExplicitConfirmation) {
  TempDir dir;
  // A member without its braces, so that each row can add its own confirm. Writing the path
  // through the JSON writer quotes and escapes it.
  const std::string list = R"("workspace_whitelist":[)" + json::Write(json::Value::String(dir.path())) + "]";
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // The first three rows have a good list and lack a true confirm; the string "yes" does not count
  // as one. The last three confirm properly, but the list is missing, is no array, or holds a
  // number.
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
    // Checked after every row, so the single entry found at the end can only come from the
    // confirmed request.
    EXPECT_TRUE(manager->Get().WorkspaceWhitelist.empty());
  }
  auto ok = API("POST", "/api/workspace/authorize", "{" + list + R"(,"confirm":true})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Message(ok), "目录权限已确认");
  EXPECT_EQ(manager->Get().WorkspaceWhitelist.size(), 1u);
  EXPECT_TRUE(manager->Get().WorkspaceConfirmed);
}

TEST_F(DashboardTest, OAuthDecisionChecksItsFields) {
  // Each body spoils one field, by its type or by leaving it out, and all share one message. The
  // well-formed request after the loop gets a different one, so the two refusals can be told
  // apart.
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
  // Started without tunnels: nothing is connecting.
  EXPECT_EQ(Message(started), "连接服务已启动；本次不使用隧道，只能在这台电脑上连接");
  EXPECT_TRUE(Running());
  auto stopped = API("POST", "/api/service/stop");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, "{\"ok\":true}\n");
  EXPECT_FALSE(Running());
}

// What the owner did through the panel is in the program's log, secrets aside.
TEST_F(DashboardTest, OwnerActionsAreLogged) {
  TempDir dir;
  const std::string secret = "mcp_a_new_secret_path_for_the_log_1";
  const std::string dirJSON = json::Write(json::Value::String(dir.path()));
  struct Step {
    std::string path, body, line;
  };
  const std::vector<Step> steps = {
      {"/api/service/start", "{}", "控制面板：已启动连接服务"},
      {"/api/config", R"({"high_risk_tools_enabled":true,"secret_path":")" + secret + R"("})",
       "控制面板：已保存设置：命令执行 开启，安全路径已更改"},
      {"/api/config", "{}", "控制面板：已保存设置（没有改动）"},
      {"/api/config", R"({"secret_path":"short"})", "控制面板：保存设置失败: 连接路径至少 24 位，不能包含空格或路径分隔符"},
      {"/api/workspace/authorize", R"({"workspace_whitelist":[)" + dirJSON + R"(],"confirm":true})",
       "控制面板：已添加工作目录 " + platform::Clean(dir.path())},
      {"/api/workspace/authorize", R"({"workspace_whitelist":[],"confirm":true})",
       "控制面板：已移除工作目录 " + platform::Clean(dir.path())},
      {"/api/service/stop", "{}", "控制面板：已停止连接服务"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.path + " " + step.body);
    (void)API("POST", step.path, step.body);
    auto records = logs.RecentRecords(500);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().Message, step.line);
  }
  for (const auto& line : logs.Recent(500)) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// Checked before the owner is asked: a file is not a directory, and a whole
// volume or the home folder is named as such.
TEST_F(DashboardTest, WorkspaceCheckSaysWhatAPathIs) {
  TempDir dir;
  const std::string file = platform::Join(dir.path(), "a.txt");
  WriteFile(file, "x");
  std::string root = dir.path();
  while (platform::Dir(root) != root) root = platform::Dir(root);
  auto home = platform::HomeDir();
  ASSERT_TRUE(home);
  struct Case {
    std::string path;
    int status;
    std::string message, kind;
  };
  const std::vector<Case> cases = {
      {"", 400, "请输入目录路径", ""},
      {"relative/dir", 400, "白名单目录必须为绝对路径", ""},
      {platform::Join(dir.path(), "missing"), 400, "白名单目录不存在: " + platform::Join(dir.path(), "missing"), ""},
      {file, 400, "不是目录，请选择文件夹: " + file, ""},
      {dir.path(), 200, "", "folder"},
      {root, 200, "", "root"},
      {*home, 200, "", "home"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = API("POST", "/api/workspace/check", json::Write(json::Value::Object({{"path", json::Value::String(c.path)}})));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Message(r), c.message);
    if (c.status == 200) {
      json::Value v = JSON(r);
      EXPECT_EQ(v.Find("kind")->AsString(), c.kind);
      EXPECT_EQ(v.Find("path")->AsString(), platform::Clean(c.path));
    }
  }
  EXPECT_TRUE(manager->Get().WorkspaceWhitelist.empty()) << "a check changes nothing";
}

TEST_F(DashboardTest, QuitStopsTheServiceAnswersAndThenEndsTheProgram) {
  ASSERT_TRUE(service->Start());
  auto r = API("POST", "/api/app/quit");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Message(r), "已停止服务和本程序启动的进程，正在退出");
  // Exactly one: the quit must have been counted by now, and not twice.
  EXPECT_EQ(quits.load(), 1);
  EXPECT_FALSE(Running());
  EXPECT_FALSE(service->Start()) << "a quit service starts no more";

  // The same request to a panel started with an empty argument is refused with 400.
  Stop();
  Start({});
  auto refused = API("POST", "/api/app/quit");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Message(refused), "此运行方式不支持退出");
}

TEST_F(DashboardTest, LogsAndAuditTail) {
  auto logsReply = JSON(API("GET", "/api/logs"));
  ASSERT_EQ(logsReply.Find("lines")->Items().size(), 1u);
  // An entry of lines has something in front of the message, hence the comparison of its end;
  // records hold the bare message.
  EXPECT_TRUE(logsReply.Find("lines")->Items()[0].AsString().ends_with(" first line"));
  EXPECT_EQ(logsReply.Find("records")->Items()[0].Find("message")->AsString(), "first line");

  // No audit entry has been written yet, and that is an empty text, not an error.
  auto missing = JSON(API("GET", "/api/audit"));
  EXPECT_TRUE(missing.Find("ok")->AsBool());
  EXPECT_EQ(missing.Find("text")->AsString(), "");

  // 100000 bytes; the tail starts inside a broken sequence and holds another.
  std::string audit(100000 - 65536, 'h');
  audit += "\x80\x80";
  std::string tail(65536 - 2, 't');
  // Replaces three bytes by three, so the tail keeps its length and the file its 100000 bytes:
  // 34464 + 2 + 65534.
  tail.replace(100, 3, "\xff\xfe\xfd");
  audit += tail;
  WriteFile(manager->AuditPath(), audit);
  auto text = JSON(API("GET", "/api/audit")).Find("text")->AsString();
  // The two stray continuation bytes at the start become one U+FFFD, which takes three bytes in
  // UTF-8. That moves the second broken run from 100 to 3 + 100, where three bad bytes again
  // become a single U+FFFD.
  std::string expected = "\xEF\xBF\xBD" + std::string(65534, 't');
  expected.replace(3 + 100, 3, "\xEF\xBF\xBD");
  EXPECT_EQ(text, expected);
}


TEST(DashboardBuildTest, RefusesAddressesItCannotServe) {
  testsupport::IsolatedSettings settings;
  auto manager = guard::NewManager();
  ASSERT_TRUE(manager);
  auto service = desktop::Service::New(**manager, "127.0.0.1:0", true, [](std::string_view) {});
  // Stays open to the end of the test, so its port is occupied when the last row tries to listen
  // there.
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
    // Only the beginning is compared, because the last row's error goes on after the colon with a
    // reason the table does not spell out.
    EXPECT_TRUE(d.error().Text().starts_with(c.error)) << d.error().Text();
  }
}


}  // namespace
