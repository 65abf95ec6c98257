// The five interactive session tools called through tools/call: starting a
// command that outlives the call, feeding it, reading it, ending it, listing
// the table, and the bounds on lifetime, output, input and the session count.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <regex>
#include <set>
#include <thread>

#include "toolserver_fixture.h"

namespace tools::testing {
namespace {

using ::testing::StartsWith;
using testsupport::Eventually;

std::string Q(const std::string& s) { return base::json::Quote(s); }

constexpr char kLimit[] = "会话数量达到上限，请关闭旧会话";
constexpr char kNoSession[] = "找不到当前程序创建的会话";
constexpr char kTruncated[] = "\n[输出达到上限，后续输出已省略]";
constexpr char kDangerousPrefix[] = "[安全防御拦截]";
constexpr char kWhitelistPrefix[] = "[目录白名单拦截]";
constexpr int kMaxSessions = 20;

// Ended: gone, or a zombie its new parent has not reaped yet.
bool Ended(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  const char state = line[close + 2];
  return state == 'Z' || state == 'X';
}

int ParentOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  size_t close = line.rfind(')');
  return close == std::string::npos ? 0 : std::atoi(line.c_str() + line.find(' ', close + 2) + 1);
}

struct Started {
  std::string id;
  int pid = 0;
  int64_t timeoutMs = 0;
};

// The start answer, exactly as the client sees it (keys sorted).
std::optional<Started> ParseStart(const std::string& text) {
  static const std::regex answer(R"re(^\{"pid":(\d+),"session_id":"([0-9a-f]{24})","timeout_ms":(\d+)\}$)re");
  std::smatch m;
  if (!std::regex_match(text, m, answer)) return std::nullopt;
  return Started{m[2], std::stoi(m[1]), std::stoll(m[3])};
}

struct Output {
  std::string output;
  bool finished = false;
  std::string error;
};

class SessionToolsTest : public WorkspaceToolsTest {
 protected:
  void SetUp() override {
    WorkspaceToolsTest::SetUp();
    EnableHighRisk();
  }

  CallOutcome StartCall(const std::string& command, const std::string& extra = "") {
    return Call("start_process", R"({"command":)" + Q(command) + extra + "}");
  }
  // A session that must start; the test fails otherwise.
  Started Start(const std::string& command, const std::string& extra = "") {
    auto r = StartCall(command, extra);
    EXPECT_FALSE(r.isError) << command << ": " << r.text;
    auto s = ParseStart(r.text);
    EXPECT_TRUE(s.has_value()) << r.text;
    return s.value_or(Started{});
  }
  CallOutcome Interact(const std::string& id, const std::string& input) {
    return Call("interact_with_process", R"({"session_id":)" + Q(id) + R"(,"input":)" + Q(input) + "}");
  }
  Output Read(const std::string& id) {
    auto r = Call("read_process_output", R"({"session_id":)" + Q(id) + "}");
    EXPECT_FALSE(r.isError) << r.text;
    auto v = base::json::Parse(r.text);
    EXPECT_TRUE(v && v->IsObject()) << r.text;
    Output out;
    if (!v || !v->IsObject()) return out;
    const Json *o = v->Find("output"), *f = v->Find("finished"), *e = v->Find("error");
    EXPECT_TRUE(o && f && e && v->Members().size() == 3) << r.text;
    if (o) out.output = o->AsString();
    if (f) out.finished = f->AsBool();
    if (e) out.error = e->AsString();
    return out;
  }
  // Polls until the condition holds; about ten seconds at most (a hang guard).
  Output ReadUntil(const std::string& id, const std::function<bool(const Output&)>& done) {
    Output out;
    for (int i = 0; i < 400; ++i) {
      out = Read(id);
      if (done(out)) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "session " << id << " never reached the expected state; output so far: " << out.output
                  << " finished=" << out.finished << " error=" << out.error;
    return out;
  }
  Output ReadUntilFinished(const std::string& id) {
    return ReadUntil(id, [](const Output& o) { return o.finished; });
  }
  std::vector<Json> List() {
    auto r = Call("list_sessions");
    EXPECT_FALSE(r.isError) << r.text;
    auto v = base::json::Parse(r.text);
    EXPECT_TRUE(v && v->IsArray()) << r.text;
    return v && v->IsArray() ? v->Items() : std::vector<Json>{};
  }
};

// ---- switches ----

TEST_F(SessionToolsTest, StartAndInteractNeedBothSwitchesTheOthersOnlyTerminalTools) {
  struct Switches {
    const char* label;
    bool highRisk, terminal;
  };
  const Switches configs[] = {{"high-risk off", false, true}, {"terminal off", true, false}, {"both on", true, true}};
  // Arguments that reach the handler without starting anything.
  const std::pair<const char*, const char*> tools[] = {
      {"start_process", R"({"command":""})"},
      {"interact_with_process", R"({"session_id":"nope","input":"x"})"},
      {"read_process_output", R"({"session_id":"nope"})"},
      {"force_terminate", R"({"session_id":"nope"})"},
      {"list_sessions", "{}"},
  };
  for (const Switches& cfg : configs) {
    Set([&](guard::Config& c) {
      c.HighRiskToolsEnabled = cfg.highRisk;
      c.TerminalToolsEnabled = cfg.terminal;
    });
    for (const auto& [tool, args] : tools) {
      const bool highRisk = std::string(tool) == "start_process" || std::string(tool) == "interact_with_process";
      const bool offered = cfg.terminal && (cfg.highRisk || !highRisk);
      auto r = Call(tool, args);
      EXPECT_EQ(r.protocolError, !offered) << cfg.label << " " << tool << ": " << r.raw;
      if (!offered) {
        EXPECT_EQ(r.text, std::string("Unknown tool: ") + tool);
      }
    }
  }
}

// ---- start_process ----

TEST_F(SessionToolsTest, StartRefusesAMissingOrDangerousCommandWithoutStartingAnything) {
  struct Case {
    std::string args;
    std::string text;  // exact, or the prefix when prefix is set
    bool prefix = false;
  };
  const Case cases[] = {
      {"{}", "command 不能为空"},
      {R"({"command":""})", "command 不能为空"},
      {R"({"command":7})", "command 不能为空"},
      {R"({"command":"rm -rf /"})", kDangerousPrefix, true},
      {R"j({"command":"echo $(id)"})j", kDangerousPrefix, true},
  };
  for (const Case& c : cases) {
    auto r = Call("start_process", c.args);
    EXPECT_TRUE(r.isError) << c.args;
    if (c.prefix) {
      EXPECT_THAT(r.text, StartsWith(c.text)) << c.args;
    } else {
      EXPECT_EQ(r.text, c.text) << c.args;
    }
  }
  EXPECT_EQ(Call("list_sessions").text, "[]");
}

TEST_F(SessionToolsTest, DirectoryDefaultsToTheFirstWorkspaceAndMustBeAFolderInside) {
  const std::string ws2 = W + "/ws2";
  Authorize({ws, ws2});
  std::filesystem::create_directories(ws2 + "/sub");
  std::filesystem::create_directories(W + "/outside");
  testsupport::WriteFile(ws + "/file.txt", "not a folder");
  std::filesystem::create_symlink(W + "/outside", ws + "/link");

  struct Case {
    std::string label;
    std::string extra;
    std::string pwd;      // expected output when the session starts
    std::string refusal;  // else the refusal text, or its prefix for the gate's
  };
  const Case cases[] = {
      {"absent", "", ws + "\n", ""},
      {"empty", R"(,"directory":"")", ws + "\n", ""},
      {"second workspace", R"(,"directory":)" + Q(ws2 + "/sub"), ws2 + "/sub\n", ""},
      {"outside", R"(,"directory":)" + Q(W + "/outside"), "", kWhitelistPrefix},
      {"dot-dot out", R"(,"directory":)" + Q(ws + "/../outside"), "", kWhitelistPrefix},
      {"link out", R"(,"directory":)" + Q(ws + "/link"), "", kWhitelistPrefix},
      {"a file", R"(,"directory":)" + Q(ws + "/file.txt"), "", "工作目录无效"},
      {"missing", R"(,"directory":)" + Q(ws + "/missing"), "", "工作目录无效"},
  };
  size_t started = 0;
  for (const Case& c : cases) {
    auto r = StartCall("pwd", c.extra);
    if (c.refusal.empty()) {
      ASSERT_FALSE(r.isError) << c.label << ": " << r.text;
      ++started;
      auto s = ParseStart(r.text);
      ASSERT_TRUE(s) << r.text;
      auto out = ReadUntilFinished(s->id);
      EXPECT_EQ(out.output, c.pwd) << c.label;
      EXPECT_EQ(out.error, "") << c.label;
    } else {
      EXPECT_TRUE(r.isError) << c.label;
      EXPECT_THAT(r.text, StartsWith(c.refusal)) << c.label;
    }
  }
  EXPECT_EQ(List().size(), started) << "a refused start leaves nothing in the table";
}

TEST_F(SessionToolsTest, LifetimeIsClampedToOneSecondToTwoMinutes) {
  struct Case {
    std::string extra;
    int64_t lifetime;
  };
  const Case cases[] = {
      {"", 120000},
      {R"(,"timeout_ms":500)", 1000},
      {R"(,"timeout_ms":-1)", 1000},
      {R"(,"timeout_ms":1000)", 1000},
      {R"(,"timeout_ms":1500)", 1500},
      {R"(,"timeout_ms":120000)", 120000},
      {R"(,"timeout_ms":600000)", 120000},
      {R"(,"timeout_ms":"5000")", 120000},  // not a number: the default
      {R"(,"timeout_ms":null)", 120000},
  };
  std::set<std::string> ids;
  for (const Case& c : cases) {
    auto r = StartCall("true", c.extra);
    ASSERT_FALSE(r.isError) << c.extra << ": " << r.text;
    auto s = ParseStart(r.text);
    ASSERT_TRUE(s) << r.text;
    EXPECT_EQ(s->timeoutMs, c.lifetime) << c.extra;
    EXPECT_GT(s->pid, 0);
    EXPECT_TRUE(ids.insert(s->id).second) << "ids are not reused";
  }
}

// The session outlives the call that started it, but not its lifetime bound,
// and the whole tree goes with it.
TEST_F(SessionToolsTest, LifetimeEndsTheSessionAndEverythingItStarted) {
  auto s = Start("sleep 100 & echo $!; wait", R"(,"timeout_ms":1000)");
  ASSERT_GT(s.pid, 0);
  auto first = ReadUntil(s.id, [](const Output& o) { return o.output.find('\n') != std::string::npos; });
  const int child = std::atoi(first.output.c_str());
  ASSERT_GT(child, 0) << first.output;
  EXPECT_FALSE(Ended(s.pid)) << "the command still runs after start_process answered";
  EXPECT_FALSE(Ended(child));

  auto out = ReadUntilFinished(s.id);
  EXPECT_TRUE(out.finished);
  EXPECT_EQ(out.error, "signal: killed");
  EXPECT_TRUE(Ended(s.pid));
  EXPECT_TRUE(Ended(child)) << "the background child outlived its session";
}

// ---- read_process_output ----

TEST_F(SessionToolsTest, ReadReportsTheOutcomeOfAFinishedCommand) {
  struct Case {
    std::string command;
    std::string output;
    std::string error;
  };
  const Case cases[] = {
      {"echo done; echo err >&2", "done\nerr\n", ""},
      {"exit 3", "", "exit status 3"},
      {"echo partial; exit 3", "partial\n", "exit status 3"},
      {"kill -9 $$", "", "signal: killed"},
  };
  for (const Case& c : cases) {
    auto s = Start(c.command);
    auto out = ReadUntilFinished(s.id);
    EXPECT_EQ(out.output, c.output) << c.command;
    EXPECT_EQ(out.error, c.error) << c.command;
    EXPECT_TRUE(Ended(s.pid)) << c.command;
  }
}

TEST_F(SessionToolsTest, OutputIsKeptUpTo64KiBThenMarked) {
  struct Case {
    int bytes;
    std::string output;
  };
  const Case cases[] = {
      {65536, std::string(65536, 'a')},
      {65537, std::string(65536, 'a') + kTruncated},
      {300000, std::string(65536, 'a') + kTruncated},
  };
  for (const Case& c : cases) {
    auto s = Start("head -c " + std::to_string(c.bytes) + " /dev/zero | tr '\\0' a");
    auto out = ReadUntilFinished(s.id);
    EXPECT_EQ(out.error, "") << c.bytes;
    EXPECT_EQ(out.output.size(), c.output.size()) << c.bytes;
    EXPECT_EQ(out.output, c.output) << c.bytes;
  }
}

TEST_F(SessionToolsTest, UnknownSessionIdIsAnErrorForEveryTool) {
  const std::string ids[] = {R"("session_id":"")", R"("session_id":"0123456789abcdef01234567")", R"("session_id":5)",
                             R"("other":"x")"};
  for (const char* tool : {"read_process_output", "interact_with_process", "force_terminate"}) {
    for (const std::string& id : ids) {
      auto r = Call(tool, "{" + id + R"(,"input":"echo hi\n"})");
      EXPECT_TRUE(r.isError) << tool << " " << id;
      EXPECT_EQ(r.text, kNoSession) << tool << " " << id;
    }
  }
}

// ---- interact_with_process ----

TEST_F(SessionToolsTest, InputIsDeliveredAsSentAndReadReturnsTheWholeOutput) {
  auto s = Start("sh");
  auto r = Interact(s.id, "echo partial");
  EXPECT_FALSE(r.isError) << r.text;
  EXPECT_EQ(r.text, "输入已发送");
  // No line break, no command: nothing may appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto out = Read(s.id);
  EXPECT_EQ(out.output, "");
  EXPECT_FALSE(out.finished);

  EXPECT_FALSE(Interact(s.id, "\n").isError);
  out = ReadUntil(s.id, [](const Output& o) { return !o.output.empty(); });
  EXPECT_EQ(out.output, "partial\n");

  EXPECT_FALSE(Interact(s.id, "echo two\n").isError);
  out = ReadUntil(s.id, [](const Output& o) { return o.output.size() > 8; });
  EXPECT_EQ(out.output, "partial\ntwo\n") << "each read returns everything so far";
  EXPECT_EQ(Read(s.id).output, "partial\ntwo\n");

  EXPECT_FALSE(Interact(s.id, "exit 5\n").isError);
  out = ReadUntilFinished(s.id);
  EXPECT_EQ(out.error, "exit status 5");
  EXPECT_EQ(out.output, "partial\ntwo\n");
}

TEST_F(SessionToolsTest, InputIsLimitedTo64KiB) {
  auto s = Start("head -c 65536 | wc -c");
  auto r = Interact(s.id, std::string(65537, 'x'));
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "输入不能超过 64KB");
  // Had any of the refused input gone through, head would stop short of it.
  r = Interact(s.id, std::string(65536, 'y'));
  EXPECT_FALSE(r.isError) << r.text;
  auto out = ReadUntilFinished(s.id);
  EXPECT_EQ(out.output, "65536\n");
  EXPECT_EQ(out.error, "");
}

TEST_F(SessionToolsTest, DangerousInputIsRefusedAndNeverReachesTheProcess) {
  auto s = Start("cat");
  for (const char* input : {"rm -rf /\n", "echo $(id)\n", "shutdown now\n"}) {
    auto r = Interact(s.id, input);
    EXPECT_TRUE(r.isError) << input;
    EXPECT_THAT(r.text, StartsWith(kDangerousPrefix)) << input;
  }
  // cat echoes in order: had a refused line gone through, it would come first.
  EXPECT_FALSE(Interact(s.id, "after\n").isError);
  auto out = ReadUntil(s.id, [](const Output& o) { return o.output.find("after\n") != std::string::npos; });
  EXPECT_EQ(out.output, "after\n");
}

TEST_F(SessionToolsTest, InputToAFinishedSessionIsAnError) {
  auto s = Start("true");
  ASSERT_TRUE(ReadUntilFinished(s.id).finished);
  auto r = Interact(s.id, "echo late\n");
  EXPECT_TRUE(r.isError);
  EXPECT_FALSE(r.text.empty());
  auto out = Read(s.id);
  EXPECT_EQ(out.output, "");
  EXPECT_EQ(out.error, "");
}

// ---- force_terminate ----

TEST_F(SessionToolsTest, ForceTerminateEndsARunningSessionAndLeavesAFinishedOneAlone) {
  auto running = Start("sleep 100 & sleep 100");
  auto done = Start("echo x; exit 3");
  ASSERT_TRUE(ReadUntilFinished(done.id).finished);
  EXPECT_FALSE(Ended(running.pid));

  auto r = Call("force_terminate", R"({"session_id":)" + Q(running.id) + "}");
  EXPECT_FALSE(r.isError);
  EXPECT_EQ(r.text, "已请求结束会话");
  auto out = ReadUntilFinished(running.id);
  EXPECT_EQ(out.error, "signal: killed");
  EXPECT_TRUE(Ended(running.pid));

  for (const Started* s : {&done, &running}) {
    r = Call("force_terminate", R"({"session_id":)" + Q(s->id) + "}");
    EXPECT_FALSE(r.isError);
    EXPECT_EQ(r.text, "已请求结束会话");
  }
  out = Read(done.id);
  EXPECT_EQ(out.output, "x\n");
  EXPECT_EQ(out.error, "exit status 3") << "terminating a finished session changes nothing";
  EXPECT_EQ(Read(running.id).error, "signal: killed");
}

// A process that leaves the session's process group and session and is
// reparented away from the tree still ends with the session, and the same holds
// for execute_command.
TEST_F(SessionToolsTest, ProcessesThatLeaveTheTreeEndWithTheirCommand) {
  const std::string pidFile = ws + "/escaped";
  struct Case {
    std::string label;
    std::function<void()> run;  // ends the command that started the escaped process
  };
  const Case cases[] = {
      {"force_terminate",
       [&] {
         auto s = Start("(setsid sleep 309 >/dev/null 2>&1 & echo $! > " + pidFile + "); sleep 100");
         ASSERT_TRUE(Eventually([&] {
           return testsupport::FileExists(pidFile) && testsupport::ReadFile(pidFile).find('\n') != std::string::npos;
         }));
         // Only a process whose parent has gone is beyond the reach of the tree search.
         const int escaped = std::atoi(testsupport::ReadFile(pidFile).c_str());
         ASSERT_TRUE(Eventually([&] { return getsid(escaped) == escaped && getsid(ParentOf(escaped)) != s.pid; }));
         auto r = Call("force_terminate", R"({"session_id":)" + Q(s.id) + "}");
         EXPECT_FALSE(r.isError) << r.text;
         EXPECT_EQ(ReadUntilFinished(s.id).error, "signal: killed");
       }},
      {"execute_command",
       [&] {
         auto r = Call("execute_command", R"({"command":)" + Q("(setsid sleep 300 & echo $! > " + pidFile + ")") + "}");
         EXPECT_EQ(r.text, "Command failed: exec: WaitDelay expired before I/O complete")
             << "the escaped process holds the output pipe";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(pidFile);
    c.run();
    ASSERT_TRUE(testsupport::FileExists(pidFile));
    const int escaped = std::atoi(testsupport::ReadFile(pidFile).c_str());
    ASSERT_GT(escaped, 0);
    const bool ended = Ended(escaped);
    if (!ended) ::kill(escaped, SIGKILL);  // not to outlive the test; it is not ours to wait for
    EXPECT_TRUE(ended) << "the escaped process outlived its command";
  }
}

// ---- list_sessions ----

TEST_F(SessionToolsTest, ListShowsEverySessionWithItsState) {
  EXPECT_EQ(Call("list_sessions").text, "[]");
  auto running = Start("sleep 100");
  auto done = Start("true");
  ASSERT_TRUE(ReadUntilFinished(done.id).finished);

  static const std::regex rfc3339(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})$)");
  auto list = List();
  ASSERT_EQ(list.size(), 2u);
  std::map<std::string, const Json*> byId;
  for (const Json& e : list) {
    ASSERT_TRUE(e.IsObject());
    EXPECT_EQ(e.Members().size(), 4u);
    const Json* id = e.Find("session_id");
    ASSERT_TRUE(id && id->IsString());
    byId[id->AsString()] = &e;
    const Json* started = e.Find("started");
    ASSERT_TRUE(started && started->IsString());
    EXPECT_TRUE(std::regex_match(started->AsString(), rfc3339)) << started->AsString();
  }
  for (const auto& [s, finished] : {std::pair{&running, false}, std::pair{&done, true}}) {
    ASSERT_TRUE(byId.count(s->id)) << s->id;
    const Json& e = *byId[s->id];
    EXPECT_EQ(e.Find("pid")->AsDouble().value_or(0), s->pid);
    EXPECT_EQ(e.Find("finished")->AsBool(), finished) << s->id;
  }
}

// ---- the session limit ----

TEST_F(SessionToolsTest, TwentyRunningSessionsFillTheTable) {
  std::vector<Started> running;
  for (int i = 0; i < kMaxSessions; ++i) running.push_back(Start("sleep 100"));
  auto r = StartCall("true");
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, kLimit);
  EXPECT_EQ(List().size(), static_cast<size_t>(kMaxSessions));

  // A finished session makes room, and leaves the table for it.
  ASSERT_FALSE(Call("force_terminate", R"({"session_id":)" + Q(running[3].id) + "}").isError);
  ASSERT_TRUE(ReadUntilFinished(running[3].id).finished);
  auto fresh = Start("sleep 100");
  EXPECT_FALSE(fresh.id.empty());
  auto list = List();
  EXPECT_EQ(list.size(), static_cast<size_t>(kMaxSessions));
  for (const Json& e : list) EXPECT_NE(e.Find("session_id")->AsString(), running[3].id);
  EXPECT_EQ(Call("read_process_output", R"({"session_id":)" + Q(running[3].id) + "}").text, kNoSession);

  EXPECT_EQ(StartCall("true").text, kLimit) << "the table is full of running sessions again";
}

TEST_F(SessionToolsTest, AFullTableDropsTheOldestFinishedSessionFirst) {
  std::vector<Started> sessions;
  for (int i = 0; i < kMaxSessions; ++i) sessions.push_back(Start("sleep 100"));
  // The oldest and the five newest finish; the newest have not been read by
  // their clients yet and must survive the next start.
  std::vector<size_t> ended = {0};
  for (size_t i = kMaxSessions - 5; i < static_cast<size_t>(kMaxSessions); ++i) ended.push_back(i);
  for (size_t i : ended) {
    ASSERT_FALSE(Call("force_terminate", R"({"session_id":)" + Q(sessions[i].id) + "}").isError);
    ASSERT_TRUE(ReadUntilFinished(sessions[i].id).finished);
  }
  EXPECT_FALSE(Start("sleep 100").id.empty());
  EXPECT_EQ(Call("read_process_output", R"({"session_id":)" + Q(sessions[0].id) + "}").text, kNoSession);
  for (size_t i : ended) {
    if (i == 0) continue;
    EXPECT_TRUE(Read(sessions[i].id).finished) << "session " << i << " was dropped before the oldest";
  }
}

TEST_F(SessionToolsTest, ConcurrentStartsNeverExceedTheLimit) {
  constexpr int kThreads = 6, kPerThread = 5;
  std::vector<std::string> answers(kThreads * kPerThread);
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      mcp::Session own;
      own.MarkInitialized();
      go.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        const int n = t * kPerThread + i;
        const std::string msg = R"({"jsonrpc":"2.0","id":)" + std::to_string(1000 + n) +
                                R"(,"method":"tools/call","params":{"name":"start_process","arguments":{"command":"sleep 100"}}})";
        answers[n] = s->MCP().Handle(own, msg, {}).value_or("");
      }
    });
  }
  for (auto& t : threads) t.join();

  int ok = 0, full = 0;
  for (const std::string& raw : answers) {
    auto v = base::json::Parse(raw);
    ASSERT_TRUE(v) << raw;
    const Json* result = v->Find("result");
    ASSERT_TRUE(result) << raw;
    const std::string text = result->Find("content")->Items().at(0).Find("text")->AsString();
    if (result->Find("isError")->AsBool()) {
      EXPECT_EQ(text, kLimit);
      ++full;
    } else {
      EXPECT_TRUE(ParseStart(text)) << text;
      ++ok;
    }
  }
  EXPECT_EQ(ok, kMaxSessions);
  EXPECT_EQ(full, kThreads * kPerThread - kMaxSessions);
  EXPECT_EQ(List().size(), static_cast<size_t>(kMaxSessions));
}

// ---- closing the server ----

TEST_F(SessionToolsTest, CloseEndsEverySessionAndKeepsThemListed) {
  std::vector<Started> sessions;
  for (int i = 0; i + 1 < kMaxSessions; ++i) sessions.push_back(Start("sleep 100"));
  auto parent = Start("sleep 100 & echo $!; wait");
  sessions.push_back(parent);
  auto first = ReadUntil(parent.id, [](const Output& o) { return o.output.find('\n') != std::string::npos; });
  const int child = std::atoi(first.output.c_str());
  ASSERT_GT(child, 0) << first.output;
  ASSERT_FALSE(Ended(child));

  s->Close();  // returns once every session has ended
  for (const Started& st : sessions) EXPECT_TRUE(Ended(st.pid)) << st.pid;
  EXPECT_TRUE(Ended(child));

  auto r = StartCall("true");
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, kLimit);
  auto list = List();
  EXPECT_EQ(list.size(), sessions.size()) << "a refused start after Close must not drop the ended sessions";
  for (const Json& e : list) EXPECT_TRUE(e.Find("finished")->AsBool());
  auto out = Read(parent.id);
  EXPECT_TRUE(out.finished);
  EXPECT_EQ(out.error, "signal: killed");
}

// ---- principals ----

bool RunningPid(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// A process session belongs to the principal whose call started it: another
// can neither list, read, feed nor end it, whoever it claims to be.
TEST_F(SessionToolsTest, AnotherPrincipalCannotTouchASession) {
  session.SetPrincipal("oauth:alice");
  Started mine = Start("cat");
  ASSERT_FALSE(mine.id.empty());
  const std::string id = R"({"session_id":)" + Q(mine.id);
  for (const char* other : {"oauth:bob", "bearer", "access:eve@example.com", "stdio", ""}) {
    session.SetPrincipal(other);
    EXPECT_TRUE(List().empty()) << other;
    for (const char* tool : {"read_process_output", "interact_with_process", "force_terminate"}) {
      auto r = Call(tool, id + R"(,"input":"planted\n"})");
      EXPECT_TRUE(r.isError) << other << " " << tool;
      EXPECT_EQ(r.text, kNoSession) << other << " " << tool;
    }
  }
  session.SetPrincipal("oauth:alice");
  EXPECT_EQ(List().size(), 1u);
  ASSERT_FALSE(Interact(mine.id, "mine\n").isError);
  Output out = ReadUntil(mine.id, [](const Output& o) { return o.output.find("mine") != std::string::npos; });
  EXPECT_EQ(out.output.find("planted"), std::string::npos) << out.output;
  EXPECT_TRUE(RunningPid(mine.pid)) << "no other principal ended it";
}

// The owner revokes a client: its sessions and commands end, another's stay.
TEST_F(SessionToolsTest, EndingAPrincipalEndsItsSessionsOnly) {
  session.SetPrincipal("oauth:alice");
  Started alice = Start("sleep 60");
  session.SetPrincipal("oauth:bob");
  Started bob = Start("sleep 60");
  s->EndPrincipal("oauth:alice");
  EXPECT_FALSE(RunningPid(alice.pid));
  EXPECT_TRUE(RunningPid(bob.pid));
  session.SetPrincipal("oauth:alice");
  EXPECT_TRUE(List().empty());
  session.SetPrincipal("oauth:bob");
  EXPECT_EQ(List().size(), 1u);
}

// Every record of a call names the principal of its credential, last.
TEST_F(SessionToolsTest, EveryRecordNamesThePrincipal) {
  const size_t mark = Audit().size();
  session.SetPrincipal("oauth:alice");
  (void)Call("list_sessions");
  (void)StartCall("rm -rf /");  // a refusal writes its own record
  auto records = AuditSince(mark);
  ASSERT_GE(records.size(), 4u);
  for (const Json& r : records) {
    const Json* p = r.Find("principal");
    ASSERT_NE(p, nullptr) << base::json::Write(r);
    EXPECT_EQ(p->AsString(), "oauth:alice");
    EXPECT_EQ(r.Members().back().first, "principal");
  }
  EXPECT_EQ(s->CallsToday("oauth:alice"), 2);
  EXPECT_EQ(s->CallsToday("oauth:bob"), 0);
}

}  // namespace
}  // namespace tools::testing
