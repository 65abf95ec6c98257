#include "tunnel/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "unit/tunnel/manager_fixture.h"

namespace tunneltest {
namespace {

using testsupport::PosixMode;

TEST_F(Tunnel, QuickTunnelLearnsItsURLAndConnects) {
  ScopedEnv s("FAKE_SCRIPT", kQuickOutput);
  auto m = Make();
  // The arguments go by position: mode, token, host or reserved name, local address and, for
  // cpolar, the region. The mode is accepted in any case and reported in lower case.
  ASSERT_TRUE(m->Start({"QUICK", "", "", "http://127.0.0.1:9000"}));
  EXPECT_TRUE(Eventually([&] { return m->Connected(); }));
  // No separate wait is needed for the address, as the script prints it before the first
  // registration line that makes the tunnel count as connected.
  EXPECT_EQ(m->PublicURL(), "https://fuzzy-cat-run.trycloudflare.com");
  EXPECT_EQ(m->Mode(), "quick");
  EXPECT_EQ(Dumped("args"), "tunnel\n--url\nhttp://127.0.0.1:9000\n");
  // The client is started with the program folder as its working directory.
  EXPECT_EQ(Dumped("pwd"), bin.path() + "\n");
  auto l = Logs();
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[0], "正在启动 Cloudflare 快速无需注册隧道 (trycloudflare.com)...");
  EXPECT_EQ(Logged("快速无需注册隧道已分配公网地址: https://fuzzy-cat-run.trycloudflare.com"), 1);
  EXPECT_EQ(Logged("Cloudflare 隧道边缘节点已成功连通"), 2);

  // A second start keeps the running tunnel whatever it asks for.
  ASSERT_TRUE(m->Start({"none"}));
  EXPECT_EQ(m->Mode(), "quick");
  EXPECT_EQ(Runs(), 1);
  m->Stop();
  m->Stop();
  // One line for two calls shows that the second Stop finds nothing to do and stays silent.
  EXPECT_EQ(Logged("quick 隧道已主动停止"), 1);
  EXPECT_FALSE(m->Connected());
  EXPECT_EQ(m->PublicURL(), "");
}

TEST_F(Tunnel, CustomTunnelTakesItsTokenOnlyFromTheEnvironment) {
  ScopedEnv s("FAKE_SCRIPT", Script({"err INF Connection registered connIndex=0", "sleep 30000"}));
  // The test process itself holds a different token, a token file and proxies, so the client's
  // environment shows whether they were replaced or removed and not merely passed on.
  ScopedEnv inherited("TUNNEL_TOKEN", "inherited-token");
  ScopedEnv file("TUNNEL_TOKEN_FILE", "/tmp/token");
  ScopedEnv p1("HTTP_PROXY", "http://proxy:1"), p2("https_proxy", "http://proxy:2"), p3("ALL_PROXY", "socks5://p:3");
  ScopedEnv keep("NO_PROXY", "localhost");
  auto m = Make();
  ASSERT_TRUE(m->Start({"eyJhIjoi.secret-token", "mcp.example.com"}));  // not a mode: a token
  EXPECT_EQ(m->Mode(), "custom");
  EXPECT_EQ(m->PublicURL(), "https://mcp.example.com");  // before any registration line
  EXPECT_TRUE(Eventually([&] { return m->Connected(); }));
  std::string env = Dumped("env");
  EXPECT_TRUE(HasLine(env, "TUNNEL_TOKEN=eyJhIjoi.secret-token")) << env;
  EXPECT_EQ(env.find("inherited-token"), std::string::npos);
  for (const char* gone : {"TUNNEL_TOKEN_FILE=", "HTTP_PROXY=", "https_proxy=", "ALL_PROXY="}) {
    EXPECT_EQ(env.find(gone), std::string::npos) << gone;
  }
  EXPECT_TRUE(HasLine(env, "NO_PROXY=localhost")) << env;
  // The exact match also proves that the token is not among the arguments, where other processes
  // could list it.
  EXPECT_EQ(Dumped("args"), "tunnel\n--protocol\nauto\nrun\n");
  for (const auto& l : Logs()) EXPECT_EQ(l.find("secret-token"), std::string::npos) << l;
  m->Stop();

  auto m2 = Make();
  ASSERT_TRUE(m2->Start({"custom", "tok", "https://already.example.com"}));
  // An address that already has its scheme is kept as it is and not prefixed a second time.
  EXPECT_EQ(m2->PublicURL(), "https://already.example.com");
}

TEST_F(Tunnel, StartFailuresSayWhatIsMissing) {
  auto m = Make();
  auto r = m->Start({"custom", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "自定义隧道模式需要填写 Cloudflare Tunnel Token");
  // A failed Start leaves the same text in LastError as in the result it returns.
  EXPECT_EQ(m->LastError(), r.error().Text());

  TempDir empty;
  // cloudflared is also looked for on PATH, so a copy installed on the test machine would be found
  // if PATH did not lead to an empty folder.
  ScopedEnv path("PATH", empty.path());
  tunnel::ManagerOptions o;
  o.binDir = empty.path();
  tunnel::Manager bare(o);
  // An empty argument list still calls for cloudflared, so the missing program is what gets
  // reported.
  r = bare.Start({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "未找到 cloudflared，请安装 cloudflared 或将其放置在程序目录中");
  r = bare.Start({"cpolar", "tok", "", "http://127.0.0.1:9000"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "未找到 cpolar 客户端，请将官方 cpolar.exe 放到本程序目录或 bin 目录");
}

// The places are filled from the lowest rank to the highest: PATH, then the bin folder, then the
// folder itself. Earlier copies stay where they are, so each new result shows that the later place
// wins over them.
TEST_F(Tunnel, WhereTheClientsAreFound) {
  TempDir folder, onPath;
  ScopedEnv path("PATH", onPath.path());
  tunnel::ManagerOptions o;
  o.binDir = folder.path();
  tunnel::Manager m(o);
  Install(onPath.path(), "cloudflared");
  Install(onPath.path(), "cpolar");
  EXPECT_EQ(m.cloudflaredBin(), onPath / ("cloudflared" + kExe));
  EXPECT_EQ(m.providerBin("cpolar"), "");  // the providers' clients are never looked for on PATH
  // The "bin" folder below the program's folder counts too, before PATH.
  std::filesystem::create_directory(U8(folder / "bin"));
  Install(folder / "bin", "cloudflared");
  Install(folder / "bin", "cpolar");
  EXPECT_EQ(m.cloudflaredBin(), folder / ("bin/cloudflared" + kExe));
  EXPECT_EQ(m.providerBin("cpolar"), folder / ("bin/cpolar" + kExe));
  // The folder itself comes first.
  Install(folder.path(), "cloudflared");
  Install(folder.path(), "cpolar");
  EXPECT_EQ(m.cloudflaredBin(), folder / ("cloudflared" + kExe));
  EXPECT_EQ(m.providerBin("cpolar"), folder / ("cpolar" + kExe));
  // A folder of that name is no program.
  TempDir other;
  std::filesystem::create_directory(U8(other / ("natapp" + kExe)));
  o.binDir = other.path();
  EXPECT_EQ(tunnel::Manager(o).providerBin("natapp"), "");
}

TEST_F(Tunnel, LocalModeRunsNothing) {
  auto m = Make();
  ASSERT_TRUE(m->Start({"none", "", "", "http://127.0.0.1:7000"}));
  // Read without waiting, because with no client to wait for the mode counts as connected once
  // Start returns.
  EXPECT_TRUE(m->Connected());
  EXPECT_EQ(m->PublicURL(), "http://127.0.0.1:7000");
  std::this_thread::sleep_for(500ms);  // longer than the restart delay: nothing may start
  EXPECT_EQ(Runs(), 0);
  // Comparing the whole list shows that nothing else was logged, not even about a client.
  EXPECT_EQ(Logs(), std::vector<std::string>{"本地模式已启用（未启动 Cloudflare 隧道）: http://127.0.0.1:7000"});
}

TEST_F(Tunnel, AClientThatExitsIsRestartedNoFasterThanTheDelay) {
  ScopedEnv s("FAKE_SCRIPT", Script({"stamp", "err https://a-b.trycloudflare.com", "exit 3"}));
  auto m = Make();
  ASSERT_TRUE(m->Start({"quick"}));
  EXPECT_TRUE(Eventually([&] { return m->LastError() == "隧道已断开，正在尝试重新连接..."; }));
  // Four whole runs give at least three gaps between starts to measure below.
  ASSERT_TRUE(Eventually([&] { return Runs() >= 4; }));
  m->Stop();
  int runs = Runs();
  for (int i = 1; i < runs; ++i) {
    if (!FileExists(dump / ("at." + std::to_string(i)))) break;  // stopped before it wrote the time
    // The stamps are in nanoseconds, so 300'000'000 is the 300 ms that Make sets. A gap runs from
    // one client's stamp to the next one's and includes the rest of the first run, so it may be
    // longer than the delay but not shorter.
    long long a = std::stoll(Dumped("at", i - 1)), b = std::stoll(Dumped("at", i));
    EXPECT_GE(b - a, 300'000'000LL) << "run " << i;  // never sooner than the restart delay
  }
  // Twice the restart delay, so a restart still pending after Stop would show up as another run.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(Runs(), runs);  // stopped for good
}

TEST_F(Tunnel, StopDuringTheWaitPreventsTheRestart) {
  ScopedEnv s("FAKE_SCRIPT", Script({"exit 0"}));
  auto m = Make();
  ASSERT_TRUE(m->Start({"quick"}));
  ASSERT_TRUE(Eventually([&] { return !m->Connected() && Runs() == 1 && m->LastError().empty(); }));
  // Gives the manager time to notice the exit, yet stays well inside the 300 ms delay, so that
  // Stop arrives during the wait for the restart.
  std::this_thread::sleep_for(50ms);
  m->Stop();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(Runs(), 1);
  EXPECT_EQ(m->LastError(), "");  // a clean exit leaves no error
}

TEST_F(Tunnel, StopEndsTheClientAndWhatItStarted) {
  // Both beat every 20 ms for as long as they live.
  ScopedEnv s("FAKE_SCRIPT", Script({"beat client", "spawn", "err INF Registered tunnel connection", "sleep 30000"}));
  // The spawn action of the client starts a helper that follows this second script. Stop has to
  // end that process as well, though the manager did not start it itself.
  ScopedEnv c("FAKE_CHILD_SCRIPT", Script({"beat helper", "sleep 30000"}));
  auto m = Make();
  ASSERT_TRUE(m->Start({"quick"}));
  ASSERT_TRUE(Eventually([&] { return m->Connected() && Beats("client") > 0 && Beats("helper") > 0; }));
  const size_t before = Beats("helper");
  ASSERT_TRUE(Eventually([&] { return Beats("helper") > before; }));  // the helper lives on its own
  m->Stop();
  std::this_thread::sleep_for(200ms);  // a write under way at the end lands
  // The sizes are taken after Stop and compared again 500 ms later. At one beat every 20 ms, a
  // surviving process would have added about 25 beats by then.
  const size_t client = Beats("client"), helper = Beats("helper");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Beats("client"), client);
  EXPECT_EQ(Beats("helper"), helper);
}

// Each round leaves behind the watcher of a client that was stopped. If one of them acted late, it
// could clear the address or the connected state of the tunnel started last.
TEST_F(Tunnel, AStaleWatcherChangesNothing) {
  ScopedEnv s("FAKE_SCRIPT", kQuickOutput);
  auto m = Make();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(m->Start({"quick"}));
    ASSERT_TRUE(Eventually([&] { return m->Connected(); }));
    m->Stop();
  }
  ASSERT_TRUE(m->Start({"quick"}));
  ASSERT_TRUE(Eventually([&] { return m->Connected(); }));
  // Longer than the 300 ms delay, so a restart wrongly planned by an earlier round would have
  // happened by now.
  std::this_thread::sleep_for(400ms);  // the old watchers have long finished
  EXPECT_TRUE(m->Connected());
  EXPECT_EQ(m->PublicURL(), "https://fuzzy-cat-run.trycloudflare.com");
}

TEST_F(Tunnel, OutputThatMustNotCount) {
  // A 1 MB line ends the reading of that stream; what follows is not seen.
  ScopedEnv s("FAKE_SCRIPT", Script({"err-fill 1000000 x", "err https://late-url.trycloudflare.com",
                                      "err Registered tunnel connection", "sleep 30000"}));
  auto m = Make();
  ASSERT_TRUE(m->Start({"quick"}));
  // That something is not seen cannot be polled for, so the test gives the output ample time to
  // arrive and then looks.
  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE(m->Connected());
  EXPECT_EQ(m->PublicURL(), "");
  m->Stop();

  // Three near misses for a quick tunnel address: another domain, the bare domain without a name
  // in front, and http in place of https.
  ScopedEnv s2("FAKE_SCRIPT",
               Script({"err https://abc.example.com https://trycloudflare.com http://x-y.trycloudflare.com", "sleep 30000"}));
  auto m2 = Make();
  ASSERT_TRUE(m2->Start({"quick"}));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(m2->PublicURL(), "");
}

TEST_F(Tunnel, CpolarRegionsConfigurationAndPrivateFolder) {
  // The script mixes in what must not confuse the reader: the sign-in line on both streams, a
  // dashboard link, an http address, and the ready line twice.
  ScopedEnv s("FAKE_SCRIPT", Script({"out Authenticated with switch server", "err Authenticated with switch server",
                                     "out See https://dashboard.cpolar.com/status and http://abc.r6.cpolar.top",
                                     "out Tunnel established at https://abc.r6.cpolar.top",
                                     "out Tunnel established at https://abc.r6.cpolar.top", "sleep 30000"}));
  struct Case {
    std::string subdomain, region, want;
  };
  // Without a region the choice depends on the reserved name: cn_top without one, cn with one. A
  // region of blanks counts as none, and " us " is trimmed to us.
  const std::vector<Case> cases = {{"", "", "cn_top"}, {"myname", "", "cn"}, {"", "   ", "cn_top"}, {"", " us ", "us"}};
  int run = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.subdomain + "|" + tc.region);
    // The counts and the first line checked below must belong to this case alone. The list can be
    // cleared without the lock because the previous manager is gone by the end of its round.
    logs.clear();
    auto m = Make();
    ASSERT_TRUE(m->Start({"cpolar", "tok_EN+=/-1", tc.subdomain, "http://127.0.0.1:9000", tc.region}));
    ASSERT_TRUE(Eventually([&] { return m->Connected(); }));
    EXPECT_EQ(m->PublicURL(), "https://abc.r6.cpolar.top");
    std::string args = Dumped("args", run);
    EXPECT_NE(args.find("\n-region=" + tc.want + "\n"), std::string::npos) << args;
    EXPECT_EQ(args.find("tok_EN"), std::string::npos);  // the token is in the file only
    std::string dir = Dumped("dirname", run);
    // The record ends with a line break, which has to go before the text can serve as a path.
    dir.pop_back();
    EXPECT_TRUE(dir.starts_with(tmp / "kestrune-cpolar-")) << dir;
    // Only the owner may enter the folder or read the file, where the system keeps such modes.
    if (auto mode = PosixMode(dir)) {
      // Checked only where PosixMode returns a value, so the test also passes on systems without
      // such modes.
      EXPECT_EQ(*mode, 0700u);
    }
    if (auto mode = PosixMode(dir + kSeparator + "config.yml")) {
      EXPECT_EQ(*mode, 0600u);
    }
    EXPECT_EQ(Dumped("config", run),
              "authtoken: 'tok_EN+=/-1'\nconsole_ui: false\nweb_addr: false\nhttp_proxy: false\nupdate: false\n");
    // The script prints the sign-in line on standard output and on standard error, yet it is
    // logged once. The same holds for the ready line, which is printed twice.
    EXPECT_EQ(Logged("cpolar 账号认证通过，正在连接隧道节点"), 1);
    EXPECT_EQ(Logged("cpolar HTTPS 隧道已就绪 · 本机目标 127.0.0.1:9000；可在 AI 连接页面复制接入地址"), 1);
    std::string first = "正在连接 cpolar · 地区 " + tc.want + (tc.subdomain.empty() ? "" : " · 固定名称 " + tc.subdomain) +
                        " · 本机目标 127.0.0.1:9000；凭据不会写入日志";
    EXPECT_EQ(Logs().front(), first);
    EXPECT_TRUE(FileExists(dir));
    m->Stop();
    EXPECT_FALSE(FileExists(dir));  // the folder lives exactly as long as the client
    ++run;
  }
  // Run 1 is the case with the reserved name, the only one whose arguments include -subdomain. The
  // other cases check just the region and the absence of the token.
  const std::string dir1 = Dumped("dirname", 1).substr(0, Dumped("dirname", 1).size() - 1);
  EXPECT_EQ(Dumped("args", 1),
            "http\n-config=" + dir1 + kSeparator +
                "config.yml\n-region=cn\n-log=stdout\n-log-level=INFO\n-inspect-addr=false\n-daemon=off\n-dashboard=off\n"
                "-subdomain=myname\n127.0.0.1:9000\n");
}

TEST_F(Tunnel, ProviderInputChecks) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string loopback = "隧道只能转发本机 MCP 回环端口";
  // A line break in a token would start a new line in the key=value file written for natapp, and a
  // quote would end the quoted value in cpolar's file.
  const std::vector<Case> cases = {
      {{"natapp", "", "", "http://127.0.0.1:9000"}, "请填写所选服务商的有效 Authtoken"},
      {{"natapp", "tok\nen", "", "http://127.0.0.1:9000"}, "请填写所选服务商的有效 Authtoken"},
      {{"natapp", "tok'en", "", "http://127.0.0.1:9000"}, "请填写所选服务商的有效 Authtoken"},
      {{"natapp", "tok", "", "http://127.0.0.1:9000/"}, loopback},
      {{"natapp", "tok", "", "http://localhost:9000"}, loopback},
      {{"natapp", "tok", "", "https://127.0.0.1:9000"}, loopback},
      {{"natapp", "tok", "", "http://127.0.0.1"}, loopback},
      {{"natapp", "tok", "", "http://127.0.0.1:0"}, loopback},
      {{"natapp", "tok", "", "http://127.0.0.1:9000?x"}, loopback},
      {{"cpolar", "tok", "Bad_Name", "http://127.0.0.1:9000"}, "cpolar 保留名称格式无效"},
  };
  for (const auto& tc : cases) {
    auto m = Make();
    auto r = m->Start(tc.args);
    ASSERT_FALSE(r) << tc.args[1] << " " << tc.args[3];
    EXPECT_EQ(r.error().Text(), tc.error);
    EXPECT_EQ(m->LastError(), tc.error);
  }
  // The refusals come before anything is created: no client ran, and no private folder was left in
  // the temporary folder.
  EXPECT_EQ(Runs(), 0);
  EXPECT_TRUE(ListDir(tmp.path()).empty());

  // A client that cannot be launched (a file of text, not executable) leaves no folder behind.
  WriteFile(bin / ("natapp" + kExe), "not a program\n");
  auto m = Make();
  auto r = m->Start({"natapp", "tok", "", "http://127.0.0.1:9000"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "无法启动 natapp 客户端");
  // Launching is the last step, so the private folder may exist by the time it fails and must be
  // gone when Start returns.
  EXPECT_TRUE(ListDir(tmp.path()).empty());
  std::filesystem::remove(U8(bin / ("natapp" + kExe)));
  // The same manager can be started again after a failure, and it looks for the client afresh:
  // with the file removed, the error changes from cannot launch to not found.
  r = m->Start({"natapp", "tok", "", "http://127.0.0.1:9000"});
  EXPECT_EQ(r.error().Text(), "未找到 natapp 客户端，请将官方 natapp.exe 放到本程序目录或 bin 目录");
}

TEST_F(Tunnel, NatappLinesAndTheTargetMismatchThatStopsForGood) {
  // The pause of 1000 ms holds the client between the http address and the https one, so the test
  // can see the error before the second address clears it.
  ScopedEnv s("FAKE_SCRIPT", Script({"out Visit https://natapp.cn for help", "out Online https://abc.natappfree.cc",
                                     "out Tunnel established at http://abc.natappfree.cc", "sleep 1000",
                                     "out Tunnel established at https://abc.natappfree.cc -> 127.0.0.1:9000",
                                     "sleep 30000"}));
  auto m = Make();
  ASSERT_TRUE(m->Start({"natapp", "tok", "", "http://127.0.0.1:9000"}));
  ASSERT_TRUE(Eventually([&] { return m->LastError().starts_with("NATAPP 已提供 HTTP 地址"); }));
  EXPECT_FALSE(m->Connected());  // the site link and the line without "tunnel" did not count
  ASSERT_TRUE(Eventually([&] { return m->Connected(); }));
  EXPECT_EQ(m->PublicURL(), "https://abc.natappfree.cc");
  EXPECT_EQ(m->LastError(), "");
  EXPECT_EQ(Dumped("config"), "[default]\nauthtoken=tok\nlog=stdout\nloglevel=INFO\nhttp_proxy=\n");
  // The target is set in the provider's own console, so the manager can only compare what the
  // client reports with the local port, as the second half shows.
  EXPECT_EQ(Dumped("args").find("127.0.0.1"), std::string::npos);  // NATAPP gets no local target
  m->Stop();

  ScopedEnv s2("FAKE_SCRIPT",
               Script({"out Tunnel established at https://abc.natappfree.cc -> localhost:9000, 127.0.0.1:8080", "sleep 30000"}));
  logs.clear();
  auto m2 = Make();
  ASSERT_TRUE(m2->Start({"natapp", "tok", "", "http://127.0.0.1:9000"}));
  const std::string want = "NATAPP 后台指向 127.0.0.1:8080，请改为 127.0.0.1:9000 后重连；本轮隧道已停止";
  ASSERT_TRUE(Eventually([&] { return m2->LastError() == want; }));
  EXPECT_FALSE(m2->Connected());
  EXPECT_EQ(Logged("natapp 连接异常：" + want), 1);
  // The 800 ms that follow are more than twice the restart delay. Unlike a client that exits by
  // itself, a wrong target is not retried, since the next run would report the same one.
  int runs = Runs();
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(Runs(), runs);  // no restart
  EXPECT_EQ(m2->LastError(), want);
}

TEST_F(Tunnel, ProviderErrorsAreLoggedOncePerChangeAndTheClientIsRestarted) {
  ScopedEnv s("FAKE_SCRIPT", Script({"out lvl=eror msg=\"invalid authtoken\"", "out lvl=eror msg=\"invalid authtoken\"",
                                     "out dial tcp 1.2.3.4:443: i/o timeout", "exit 2"}));
  auto m = Make();
  ASSERT_TRUE(m->Start({"cpolar", "tok", "", "http://127.0.0.1:9000"}));
  // A second run can only begin after the first exit was handled, so the exit line is in the log
  // by then.
  ASSERT_TRUE(Eventually([&] { return Runs() >= 2; }));
  m->Stop();
  // The reason after the semicolon is the last failure the client printed, the timeout, and not
  // the token error before it.
  EXPECT_TRUE(LoggedPrefix("cpolar 客户端已退出（退出码 2），3 秒后尝试重新连接；无法连接服务商隧道节点"));
  // Within one run the same error line twice logs once.
  auto l = Logs();
  // Later runs print the same error and may log it again, so the count stops at the first exit
  // line.
  auto firstExit = std::find_if(l.begin(), l.end(), [](const std::string& x) { return x.starts_with("cpolar 客户端已退出"); });
  EXPECT_EQ(std::count(l.begin(), firstExit, "cpolar 连接异常：隧道身份验证失败，请检查所选服务商的 Token"), 1);
  EXPECT_TRUE(ListDir(tmp.path()).empty());
}

TEST(TunnelText, ProviderFailuresAndOrigins) {
  using M = tunnel::Manager;
  EXPECT_EQ(M::providerFailure("Authentication failed: bad token"), "隧道身份验证失败，请检查所选服务商的 Token");
  EXPECT_EQ(M::providerFailure("dial: error connecting"), "无法连接服务商隧道节点，请检查网络或地区参数；账号认证通过不代表隧道已就绪");
  EXPECT_EQ(M::providerFailure("err=\"subdomain taken\""), "固定子域名申请失败，请核对预留名称、所属账号、地区及是否被其他隧道占用");
  EXPECT_EQ(M::providerFailure("子域名申请失败"), "固定子域名申请失败，请核对预留名称、所属账号、地区及是否被其他隧道占用");
  // The word subdomain alone is no failure; the two texts above also carry a sign of an error.
  EXPECT_EQ(M::providerFailure("subdomain ok"), "");
  // The www host and the address with a port are passed over, so the third address is the one
  // returned.
  EXPECT_EQ(M::providerOrigin("cpolar", "https://www.cpolar.com https://x.cpolar.io:443 https://y.cpolar.cn"),
            "https://y.cpolar.cn");
  EXPECT_EQ(M::providerOrigin("natapp", "隧道 https://www.natapp.cn https://q.natappfree.cc"), "https://q.natappfree.cc");
  // The same address was accepted above because that line also held the word 隧道 (tunnel); without
  // such a word a natapp line gives no address.
  EXPECT_EQ(M::providerOrigin("natapp", "https://q.natappfree.cc"), "");
  // A tab counts as blank, so the region falls back to the default for a tunnel without a reserved
  // name.
  EXPECT_EQ(M::cpolarRegion("", "\t"), "cn_top");
}

}  // namespace
}  // namespace tunneltest
