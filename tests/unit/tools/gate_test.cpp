// The tool server's frame: the gate in front of every tool, the activity
// records around every call, and the small formatters the frame uses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/regex_matchers.h"

#include <set>

#include "toolserver_fixture.h"

namespace tools::testing {
namespace {

using testsupport::FileExists;
using ::testing::ElementsAre;

const std::string kWorkspaceNotSet =
    "请先在本机控制面板中选择并确认工作目录。仅完成客户端授权（OAuth）不会开放任何文件或终端访问权限。";
const std::string kNotConfinable = "严格模式仅允许经路径核验的文件工具和指定终端会话工具；此工具当前未开放。";
// Differs from kNotConfinable by its first character alone. This one answers for a tool that is
// switched off or not exposed, the other for arguments that cannot be held to the workspace, so
// the two must not be merged.
const std::string kNotExposed = "类严格模式仅允许经路径核验的文件工具和指定终端会话工具；此工具当前未开放。";
const std::string kDangerous = "[安全防御拦截]\n该操作被本地安全系统阻断！\n原因：检测到高危系统破坏性指令。";
// The reason in the finished record of a refused call is this general text; where the gate records
// a refusal, the precise ground stands in its separate tools/call record.
const std::string kActivityFailed = "操作失败或被安全策略拒绝，请查看安全审计记录";

std::string Q(const std::string& s) { return base::json::Quote(s); }

// allowed is the list as the user sees it, already joined with "; " and in the platform's
// notation; path is repeated as the caller sent it.
std::string WhitelistRefusal(const std::string& path, const std::string& allowed) {
  return "[目录白名单拦截]\n操作路径 ‘" + path + "’ 不在当前允许的工作空间白名单内！\n已允许的访问目录：" + allowed;
}

// ---- Workspace not confirmed ----

struct UnsetCase {
  // Also the suffix of the generated test name, so a tool may stand in the table just once.
  const char* tool;
  std::string args;  // %W% stands for the workspace folder
};

class WorkspaceNotSet : public ToolServerTest, public ::testing::WithParamInterface<UnsetCase> {};

TEST_P(WorkspaceNotSet, RefusesWithOnlyTheActivityPair) {
  // execute_command is hidden by default and would end as a protocol error; with the switch on it
  // reaches the workspace check like the file tools.
  EnableHighRisk();
  std::string args = GetParam().args;
  const std::string quoted = Q(W);  // inside JSON text: Windows separators escaped
  // Q puts quotes around its result; they are cut off here because %W% already stands between
  // quotes in the JSON text. The loop runs until no %W% is left, so it relies on W not containing
  // one itself.
  for (size_t at; (at = args.find("%W%")) != std::string::npos;) args.replace(at, 3, quoted.substr(1, quoted.size() - 2));
  // The number of records so far; AuditSince(mark) then gives what this call added, whatever the
  // setup has logged before.
  const size_t mark = Audit().size();
  auto r = Call(GetParam().tool, args);
  EXPECT_FALSE(r.protocolError) << r.raw;
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, kWorkspaceNotSet);

  auto records = AuditSince(mark);
  ASSERT_EQ(records.size(), 2u) << "the gate itself writes nothing while no workspace is set";
  EXPECT_EQ(F(records[0], "phase"), "started");
  EXPECT_EQ(F(records[0], "verdict"), "RUNNING");
  EXPECT_EQ(F(records[1], "phase"), "finished");
  EXPECT_EQ(F(records[1], "verdict"), "ERROR");
  EXPECT_EQ(F(records[1], "reason"), kActivityFailed);
  for (const Json& rec : records) {
    EXPECT_EQ(F(rec, "action"), "activity");
    EXPECT_EQ(F(rec, "tool"), GetParam().tool);
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, WorkspaceNotSet,
                         ::testing::Values(UnsetCase{"read_file", R"({"path":"%W%/a.txt"})"},
                                           UnsetCase{"write_file", R"({"path":"%W%/a.txt","content":"x"})"},
                                           UnsetCase{"list_directory", R"({"path":"%W%"})"},
                                           UnsetCase{"execute_command", R"({"command":"echo hi"})"}),
                         [](const auto& info) { return std::string(info.param.tool); });

TEST_F(ToolServerTest, WorkspaceNotSetStartsNoCommand) {
  EnableHighRisk();
  // The command would create /ran, so the missing file shows that nothing was started, which the
  // answer text alone cannot.
  auto r = Call("execute_command", R"({"command":)" + Q(TouchThenWait(W + "/ran", 0)) + "}");
  EXPECT_EQ(r.text, kWorkspaceNotSet);
  EXPECT_FALSE(FileExists(W + "/ran"));
}

// ---- Hidden tools ----

TEST_F(ToolServerTest, HiddenToolIsAProtocolErrorWithOneActivityRecord) {
  Authorize();
  const std::string kSwitchedOff = "此工具已在控制面板中关闭，未执行";
  struct Case {
    std::string tool;
    std::function<void(guard::Config&)> set;
    std::string reason;
  };
  const Case cases[] = {
      {"execute_command", [](guard::Config&) {}, kSwitchedOff},  // high-risk switch off by default
      {"execute_command", [](guard::Config& c) { c.HighRiskToolsEnabled = true, c.TerminalToolsEnabled = false; },
       kSwitchedOff},
      {"read_file", [](guard::Config& c) { c.FileToolsEnabled = false; }, kSwitchedOff},
      {"no_such_tool", [](guard::Config&) {}, "没有这个工具，未执行"},
      // A name no tool has is kept only to the record's limit.
      {std::string(300, 'x'), [](guard::Config&) {}, "没有这个工具，未执行"},
  };
  session.SetClient({"probe", "2.1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool.substr(0, 20));
    Set([&](guard::Config& cfg) {
      cfg.HighRiskToolsEnabled = false;
      cfg.FileToolsEnabled = cfg.TerminalToolsEnabled = true;
      c.set(cfg);
    });
    const size_t mark = Audit().size();
    auto r = Call(c.tool, R"({"command":"echo hi","path":)" + Q(W + "/ws/a.txt") + "}");
    EXPECT_TRUE(r.protocolError);
    EXPECT_EQ(r.raw, R"({"jsonrpc":"2.0","id":)" + std::to_string(nextId - 1) +
                         R"(,"error":{"code":-32602,"message":"Unknown tool: )" + c.tool + R"("}})");
    // Nothing ran: no tools/call record, one finished activity record.
    auto records = AuditSince(mark);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(F(records[0], "action"), "activity");
    EXPECT_EQ(F(records[0], "phase"), "finished");
    EXPECT_EQ(F(records[0], "verdict"), "ERROR");
    EXPECT_EQ(F(records[0], "reason"), c.reason);
    EXPECT_EQ(F(records[0], "tool"), c.tool.substr(0, 200));
    EXPECT_EQ(F(records[0], "target"), "path=" + W + "/ws/a.txt · command=echo hi");
    EXPECT_EQ(F(records[0], "client_name"), "probe");
    EXPECT_EQ(F(records[0], "client_version"), "2.1");
    EXPECT_EQ(F(records[0], "operation_id").size(), 26u);
  }
}

// ---- Path whitelist ----

TEST_F(ToolServerTest, PathOutsideTheWhitelistIsRefusedNamingTheFirstSuchPath) {
  Authorize({W + "/ws", W + "/ws2"});
  const size_t mark = Audit().size();
  // Single path keys come before the "paths" list, whatever the key order.
  auto r = Call("read_file", R"({"paths":[)" + Q(W + "/out/b.txt") + R"(],"path":)" + Q(W + "/out/a.txt") + "}");
  EXPECT_TRUE(r.isError);
  // The message names a.txt, though b.txt stands first in the request, and lists both allowed
  // roots joined with "; ".
  EXPECT_EQ(r.text, WhitelistRefusal(W + "/out/a.txt", NativePath(W + "/ws; " + W + "/ws2")));

  auto records = AuditSince(mark);
  // The gate writes its record between started and finished. The exact verdict and reason stand
  // there; the finished record says just ERROR.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(F(records[0], "phase"), "started");
  EXPECT_EQ(F(records[1], "action"), "tools/call");
  EXPECT_EQ(F(records[1], "tool"), "read_file");
  EXPECT_EQ(F(records[1], "target"), W + "/out/a.txt");
  EXPECT_EQ(F(records[1], "verdict"), "BLOCKED_WHITELIST");
  EXPECT_EQ(F(records[1], "reason"), "Target path outside configured workspace whitelist");
  EXPECT_EQ(F(records[2], "phase"), "finished");
  EXPECT_EQ(F(records[2], "verdict"), "ERROR");
}

TEST_F(ToolServerTest, AnAllowedPathDoesNotCoverARefusedOne) {
  Authorize();
  testsupport::WriteFile(W + "/ws/a.txt", "inside");
  const size_t mark = Audit().size();
  // path alone would pass; the gate goes on to test destination and refuses the whole call for it.
  auto r = Call("read_file", R"({"path":)" + Q(W + "/ws/a.txt") + R"(,"destination":)" + Q(W + "/out/c") + "}");
  EXPECT_EQ(r.text, WhitelistRefusal(W + "/out/c", NativePath(W + "/ws")));
  auto calls = Only(AuditSince(mark), "tools/call");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(F(calls[0], "target"), W + "/out/c");
}

TEST_F(ToolServerTest, ReadFileThatCannotBeConfinedIsRefused) {
  Authorize();
  testsupport::WriteFile(W + "/ws/a.txt", "inside");
  // path lies inside the workspace in both rounds, so the extra argument is what makes the call
  // impossible to confine. With isUrl set, for one, path would no longer be a file path that a
  // folder check could judge.
  for (const char* extra : {R"("isUrl":true)", R"("options":{"offset":1})"}) {
    const size_t mark = Audit().size();
    auto r = Call("read_file", R"({"path":)" + Q(W + "/ws/a.txt") + "," + extra + "}");
    EXPECT_TRUE(r.isError) << extra;
    EXPECT_EQ(r.text, kNotConfinable) << extra;
    auto calls = Only(AuditSince(mark), "tools/call");
    ASSERT_EQ(calls.size(), 1u) << extra;
    EXPECT_EQ(F(calls[0], "verdict"), "BLOCKED_WHITELIST");
    EXPECT_EQ(F(calls[0], "reason"), "Tool cannot be safely confined to the workspace in strict mode");
    // No single path is to blame, so the record has no target.
    EXPECT_FALSE(Has(calls[0], "target"));
  }
}

TEST_F(ToolServerTest, CheckGateDirectly) {
  Authorize();
  // A tool the filter would hide never gets this far through tools/call; the
  // gate still refuses it on its own.
  Json none = Json::Object();
  // checkGate returns a finished error result when it refuses and an empty optional when the call
  // may go on. The high-risk switch is still off here, which makes execute_command a hidden tool.
  auto hidden = s->checkGate("execute_command", none);
  ASSERT_TRUE(hidden.has_value());
  EXPECT_EQ(hidden->text, kNotExposed);
  EXPECT_TRUE(hidden->isError);
  // A direct call writes the gate's record without the activity pair around it, so the last line
  // of the log is the refusal itself.
  auto last = Audit().back();
  EXPECT_EQ(F(last, "verdict"), "BLOCKED_PERMISSION");
  EXPECT_EQ(F(last, "reason"), "Tool category disabled or tool not exposed");

  Json inside = base::json::Parse(R"({"path":)" + Q(W + "/ws/new.txt") + "}").value();
  // The test never creates new.txt: a path still to be made inside the workspace has to pass, or
  // write_file could create nothing.
  EXPECT_FALSE(s->checkGate("write_file", inside).has_value());
  EXPECT_FALSE(s->checkGate("get_config", none).has_value());
}

TEST_F(ToolServerTest, ConfirmedEmptyWhitelistNamesTheHomeFolder) {
  // Set before the gate runs, because with an empty whitelist the allowed folder is taken from
  // this variable.
  testsupport::ScopedEnv home(testsupport::kHomeVariable, NativePath(W + "/home"));
  Authorize({});
  Json args = base::json::Parse(R"({"path":"/etc/hosts"})").value();
  // get_config passes the workspace test without a whitelist, so the path test decides.
  auto r = s->checkGate("get_config", args);
  ASSERT_TRUE(r.has_value());
  // With no folder listed, the home folder stands in as the allowed one, and /etc/hosts is outside
  // it.
  EXPECT_EQ(r->text, WhitelistRefusal("/etc/hosts", NativePath(W + "/home")));
  // Any other tool stops at the missing workspace.
  auto other = s->checkGate("read_file", args);
  ASSERT_TRUE(other.has_value());
  // Same arguments, other answer: for read_file an empty whitelist counts as no workspace, even
  // though it was confirmed.
  EXPECT_EQ(other->text, kWorkspaceNotSet);
}

// ---- Dangerous commands ----

TEST_F(ToolServerTest, DangerousCommandIsRefusedWithTheRuleAndACutTarget) {
  Authorize();
  EnableHighRisk();
  // touch would leave a trace if the command ran, the backquotes trigger the rule, and 300
  // trailing letters push the text past the 200 bytes kept in the record.
  const std::string command = "touch " + W + "/ran; echo `id` " + std::string(300, 'y');
  const size_t mark = Audit().size();
  auto r = Call("execute_command", R"({"command":)" + Q(command) + "}");
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, kDangerous);
  EXPECT_FALSE(FileExists(W + "/ran")) << "a refused command must not run";

  auto records = AuditSince(mark);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(F(records[1], "action"), "tools/call");
  EXPECT_EQ(F(records[1], "verdict"), "BLOCKED_DANGEROUS");
  EXPECT_EQ(F(records[1], "target"), command.substr(0, 200));
  // The reason gives the rule as written, a $( or a backquote; here the backquotes around id match
  // its second half.
  EXPECT_EQ(F(records[1], "reason"), "Matched dangerous pattern: \\$\\(|`");
  EXPECT_EQ(F(records[2], "verdict"), "ERROR");
}

TEST_F(ToolServerTest, DestructiveRuleIsNamedInTheReason) {
  Authorize();
  EnableHighRisk();
  // Never run: the rule matches, and with blocking on nothing starts.
  auto r = Call("execute_command", R"({"command":"  mkfs.ext4 /dev/null  "})");
  EXPECT_EQ(r.text, kDangerous);
  // The rule takes mkfs with or without a suffix, in any letter case; here the optional group
  // matches .ext4.
  EXPECT_EQ(F(Only(Audit(), "tools/call").back(), "reason"), "Matched dangerous pattern: (?i)\\bmkfs(\\.[a-z0-9]+)?\\b");
  // The spaces at both ends are kept: the record shows the command as sent, not a trimmed form.
  EXPECT_EQ(F(Only(Audit(), "tools/call").back(), "target"), "  mkfs.ext4 /dev/null  ");
}

TEST_F(ToolServerTest, DangerousCommandRunsWhenBlockingIsOff) {
  Authorize();
  EnableHighRisk();
  Set([](guard::Config& c) { c.DangerousCommandBlocking = false; });
  // cmd.exe has no command substitution; the backquote matches the same rule.
  auto r = Call("execute_command", R"({"command":)" + Q(Pick<std::string>("echo $(echo sub)", "echo `sub`")) + "}");
  EXPECT_FALSE(r.isError) << r.text;
  // Pick gives its first value on POSIX systems and its second on Windows, where echo prints the
  // backquotes as they are and ends the line with CRLF.
  EXPECT_EQ(r.text, Pick<std::string>("sub\n", "`sub`\r\n"));
  EXPECT_EQ(F(Only(Audit(), "tools/call").back(), "verdict"), "ALLOWED");
}

// ---- Arguments that are not an object ----

TEST_F(ToolServerTest, ArgumentsThatAreNotAnObjectCountAsEmpty) {
  Authorize();
  // Needed to get as far as the argument check; execute_command would otherwise be an unknown
  // tool.
  EnableHighRisk();
  struct Case {
    const char* tool;
    std::string args;
    std::string text;
  };
  // A list is not searched for a usable object: the read_file case holds one with a path inside an
  // array and still gets the missing-argument error, not a whitelist refusal.
  // list_allowed_directories needs no arguments, so it succeeds with text in their place.
  const Case cases[] = {
      {"execute_command", R"(["echo hi"])", "execute_command requires a non-empty \"command\" argument."},
      {"execute_command", "null", "execute_command requires a non-empty \"command\" argument."},
      {"execute_command", "", "execute_command requires a non-empty \"command\" argument."},
      {"read_file", R"([{"path":"/x"}])", "required argument \"path\" not found"},
      {"list_allowed_directories", R"("text")", NativePath(W + "/ws")},
  };
  for (const Case& c : cases) {
    const size_t mark = Audit().size();
    auto r = Call(c.tool, c.args);
    EXPECT_FALSE(r.protocolError) << r.raw;
    EXPECT_EQ(r.text, c.text) << c.tool << " " << c.args;
    auto activity = Only(AuditSince(mark), "activity");
    ASSERT_EQ(activity.size(), 2u);
    EXPECT_FALSE(Has(activity[0], "target")) << "no target from arguments that are not an object";
  }
}

// ---- Activity records ----

TEST_F(ToolServerTest, ActivityPairCarriesClientOperationAndTarget) {
  Authorize();
  // The client names itself once, in initialize; the frame keeps name and version and copies them
  // into the records of later calls.
  ASSERT_TRUE(Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                   R"("clientInfo":{"name":"Claude Desktop","version":"0.9"}}})"));
  auto connected = Audit().back();
  EXPECT_EQ(F(connected, "phase"), "connected");
  EXPECT_EQ(F(connected, "action"), "activity");
  EXPECT_EQ(F(connected, "tool"), "initialize");
  EXPECT_EQ(F(connected, "verdict"), "CONNECTED");
  EXPECT_EQ(F(connected, "client_name"), "Claude Desktop");
  EXPECT_EQ(F(connected, "client_version"), "0.9");
  EXPECT_EQ(F(connected, "reason"), "MCP 客户端已初始化；客户端名称由连接方提供，模型名称未提供");

  testsupport::WriteFile(W + "/ws/a.txt", "hello");
  const size_t mark = Audit().size();
  auto r = Call("read_file", R"({"path":)" + Q(W + "/ws/a.txt") + "}");
  ASSERT_FALSE(r.isError) << r.text;
  Call("list_directory", R"({"path":)" + Q(W + "/ws") + "}");
  auto records = AuditSince(mark);
  ASSERT_EQ(records.size(), 6u);
  // started, the tool's own record, finished — twice.
  const Json& started = records[0];
  const Json& finished = records[2];
  EXPECT_EQ(F(records[1], "action"), "tools/call");
  EXPECT_EQ(F(records[1], "verdict"), "ALLOWED");
  EXPECT_EQ(F(started, "phase"), "started");
  EXPECT_EQ(F(started, "verdict"), "RUNNING");
  // The activity target has the key in front, as activityTarget builds it, while the gate's
  // tools/call record holds the bare path.
  EXPECT_EQ(F(started, "target"), "path=" + W + "/ws/a.txt");
  EXPECT_EQ(F(started, "client_name"), "Claude Desktop");
  EXPECT_EQ(F(started, "client_version"), "0.9");
  // 26 characters of the base32 alphabet, which has no 0, 1, 8 or 9. The value differs per call,
  // so its form is tested.
  EXPECT_THAT(F(started, "operation_id"), testsupport::FullyMatches("[A-Z2-7]{26}"));
  EXPECT_FALSE(F(started, "started_at").empty());
  EXPECT_EQ(F(finished, "phase"), "finished");
  EXPECT_EQ(F(finished, "verdict"), "SUCCESS");
  EXPECT_FALSE(Has(finished, "reason"));
  EXPECT_EQ(F(finished, "operation_id"), F(started, "operation_id"));
  // finished repeats id, start time and target, so it can be read on its own, and the two records
  // can be joined by id even if others stand between them.
  EXPECT_EQ(F(finished, "started_at"), F(started, "started_at"));
  EXPECT_EQ(F(finished, "target"), F(started, "target"));
  EXPECT_NE(F(records[3], "operation_id"), F(started, "operation_id")) << "each call has its own id";
}

TEST_F(ToolServerTest, ActivityWithoutAClientNameSaysSo) {
  Authorize();
  ASSERT_TRUE(Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"version":"3"}}})"));
  const size_t mark = Audit().size();
  Call("list_allowed_directories");
  auto records = AuditSince(mark);
  ASSERT_FALSE(records.empty());
  // A fixed text takes the place of the missing name, so the record still has the field.
  EXPECT_EQ(F(records[0], "client_name"), "未提供客户端名称");
  EXPECT_FALSE(Has(records[0], "client_version")) << "a version without a name is not reported";
}

// ---- activityTarget ----

struct TargetCase {
  const char* name;
  std::string args;
  std::string target;
};

// GoogleTest finds this by argument type and prints the case's name in place of the raw bytes of
// the struct.
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class ActivityTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(ActivityTarget, Formats) {
  auto args = base::json::Parse(GetParam().args);
  ASSERT_TRUE(args) << GetParam().args;
  EXPECT_EQ(Server::activityTarget(*args), GetParam().target);
}

// Pairs are joined with " · " in a fixed key order, whatever the order in the JSON, and keys such
// as content are left out. Null and empty values are still shown. Numbers turn to exponent form
// from 1e6 up (999999 stays plain, 1000000 gives 1e+06) and below 0.0001 (0.00001 gives 1e-05). A
// nested object prints its keys sorted, so b before a in the input gives map[a:x b:1].
INSTANTIATE_TEST_SUITE_P(
    Table, ActivityTarget,
    ::testing::Values(
        TargetCase{"Empty", "{}", ""},
        TargetCase{"NotAnObject", R"(["path"])", ""},
        TargetCase{"OtherKeysIgnored", R"({"content":"x","timeout_ms":5})", ""},
        TargetCase{"PathBeforeCommand", R"({"command":"ls","path":"/a"})", "path=/a · command=ls"},
        TargetCase{"AllKeysInFixedOrder",
                   R"({"pattern":"p","session_id":"s","command":"c","paths":["x"],"directory":"d","destination":"e",)"
                   R"("source":"f","file_path":"g","path":"h"})",
                   "path=h · file_path=g · source=f · destination=e · directory=d · paths=[x] · command=c · "
                   "session_id=s · pattern=p"},
        TargetCase{"Integer", R"({"session_id":2500})", "session_id=2500"},
        TargetCase{"Million", R"({"session_id":1e6})", "session_id=1e+06"},
        TargetCase{"MillionWritten", R"({"session_id":1000000})", "session_id=1e+06"},
        TargetCase{"BelowMillion", R"({"session_id":999999})", "session_id=999999"},
        TargetCase{"Half", R"({"session_id":0.5})", "session_id=0.5"},
        TargetCase{"Small", R"({"session_id":0.0001})", "session_id=0.0001"},
        TargetCase{"Tiny", R"({"session_id":0.00001})", "session_id=1e-05"},
        TargetCase{"Negative", R"({"session_id":-3.25})", "session_id=-3.25"},
        TargetCase{"Zero", R"({"session_id":0})", "session_id=0"},
        TargetCase{"LongMantissa", R"({"session_id":123456789})", "session_id=1.23456789e+08"},
        TargetCase{"List", R"({"paths":["a","b"]})", "paths=[a b]"},
        TargetCase{"EmptyList", R"({"paths":[]})", "paths=[]"},
        TargetCase{"MixedList", R"({"paths":["a",1,true,null]})", "paths=[a 1 true <nil>]"},
        TargetCase{"Booleans", R"({"path":true,"command":false})", "path=true · command=false"},
        TargetCase{"Null", R"({"path":null})", "path=<nil>"},
        TargetCase{"EmptyText", R"({"path":""})", "path="},
        TargetCase{"Object", R"({"path":{"b":1,"a":"x"}})", "path=map[a:x b:1]"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- applyAnnotations, textJSON, argsMap ----

struct AnnotationCase {
  const char* tool;
  std::string description;  // after the call
  std::string annotations;  // as tools/list writes them; empty: none
};

void PrintTo(const AnnotationCase& c, std::ostream* os) { *os << c.tool; }

class ApplyAnnotations : public ::testing::TestWithParam<AnnotationCase> {};

TEST_P(ApplyAnnotations, SetsHintsAndReplacesDescriptions) {
  // "own text" is a marker: where it comes back unchanged, the function left the description
  // alone. nullopt means no annotations beforehand, so what is found later was set by the call.
  mcp::Tool t = Server::applyAnnotations(mcp::Tool{GetParam().tool, "own text", Json::Object(), std::nullopt});
  EXPECT_EQ(t.name, GetParam().tool);
  EXPECT_EQ(t.description, GetParam().description);
  base::json::Writer w;
  // Checked through the written JSON and not the struct, because this is the form a client
  // receives, key order included.
  mcp::WriteTool(w, t);
  auto written = base::json::Parse(w.str()).value();
  const Json* a = written.Find("annotations");
  // A tool without annotations has no such key at all and Find gives null, which the table writes
  // as an empty text.
  EXPECT_EQ(a ? base::json::Write(*a) : "", GetParam().annotations);
}

// Hints and description are independent: list_directory and execute_command get hints but keep
// their own text. get_config, list_allowed_directories and an unknown name pass through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplyAnnotations,
    ::testing::Values(
        // read_file also reads URLs where that is allowed, hence the open world.
        AnnotationCase{"read_file", "Read contents from files and URLs.",
                       R"({"readOnlyHint":true,"destructiveHint":false,"openWorldHint":true})"},
        AnnotationCase{"write_file", "Write or append to file contents.",
                       R"({"readOnlyHint":false,"destructiveHint":true,"openWorldHint":false})"},
        AnnotationCase{"list_directory", "own text", R"({"readOnlyHint":true,"destructiveHint":false,"openWorldHint":false})"},
        AnnotationCase{"execute_command", "own text",
                       R"({"readOnlyHint":false,"destructiveHint":true,"openWorldHint":true})"},
        AnnotationCase{"edit_block", "Apply surgical edits to files.",
                       R"({"readOnlyHint":false,"destructiveHint":true,"openWorldHint":false})"},
        AnnotationCase{"get_config", "own text", ""},
        AnnotationCase{"list_allowed_directories", "own text", ""},
        AnnotationCase{"made_up", "own text", ""}),
    [](const auto& info) { return std::string(info.param.tool); });

TEST_F(ToolServerTest, ToolsListShowsTheVisibleToolsAsAnnotated) {
  // Asks the server again on each use, so the second list reflects the settings changed in
  // between. A tool becomes one text, its name and then its annotations or a dash.
  auto list = [&] {
    auto r = Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    std::vector<std::string> out;
    auto v = base::json::Parse(r.value()).value();
    for (const Json& t : v.Find("result")->Find("tools")->Items()) {
      const Json* a = t.Find("annotations");
      out.push_back(t.Find("name")->AsString() + " " + (a ? base::json::Write(*a) : "-"));
    }
    return out;
  };
  // ElementsAre fixes the order as well as the set. No workspace is confirmed here, yet the tools
  // are listed: confirmation governs calls, not the list. execute_command, start_process and
  // interact_with_process are absent because the high-risk switch is off; the other session tools
  // show without it.
  EXPECT_THAT(list(), ElementsAre(R"(read_file {"readOnlyHint":true,"destructiveHint":false,"openWorldHint":true})",
                                  R"(write_file {"readOnlyHint":false,"destructiveHint":true,"openWorldHint":false})",
                                  R"(list_directory {"readOnlyHint":true,"destructiveHint":false,"openWorldHint":false})",
                                  "list_allowed_directories -", "get_config -",
                                  R"(create_directory {"readOnlyHint":false,"destructiveHint":false,"openWorldHint":false})",
                                  R"(get_file_info {"readOnlyHint":true,"destructiveHint":false,"openWorldHint":false})",
                                  R"(read_multiple_files {"readOnlyHint":true,"destructiveHint":false,"openWorldHint":false})",
                                  R"(move_file {"readOnlyHint":false,"destructiveHint":true,"openWorldHint":false})",
                                  R"(edit_block {"readOnlyHint":false,"destructiveHint":true,"openWorldHint":false})",
                                  R"(start_search {"readOnlyHint":true,"destructiveHint":false,"openWorldHint":false})",
                                  R"(read_process_output {"readOnlyHint":true,"destructiveHint":false,"openWorldHint":false})",
                                  R"(force_terminate {"readOnlyHint":false,"destructiveHint":true,"openWorldHint":false})",
                                  R"(list_sessions {"readOnlyHint":true,"destructiveHint":false,"openWorldHint":false})"));
  EnableHighRisk();
  Set([](guard::Config& c) { c.FileToolsEnabled = false; });
  // Switching file tools off removes start_search along with the reading and writing tools, while
  // list_allowed_directories and get_config stay under both settings.
  EXPECT_THAT(list(),
              ElementsAre(R"(execute_command {"readOnlyHint":false,"destructiveHint":true,"openWorldHint":true})",
                          "list_allowed_directories -", "get_config -",
                          R"(start_process {"readOnlyHint":false,"destructiveHint":true,"openWorldHint":true})",
                          R"(read_process_output {"readOnlyHint":true,"destructiveHint":false,"openWorldHint":false})",
                          R"(interact_with_process {"readOnlyHint":false,"destructiveHint":true,"openWorldHint":true})",
                          R"(force_terminate {"readOnlyHint":false,"destructiveHint":true,"openWorldHint":false})",
                          R"(list_sessions {"readOnlyHint":true,"destructiveHint":false,"openWorldHint":false})"));
}

TEST(TextJSON, SortsKeysEscapesAndIsNotAnError) {
  auto v = base::json::Parse(R"({"b":1,"a":{"d":"<&>","c":[2,{"z":0,"y":null}]},"\u2028":"x"})").value();
  auto r = Server::textJSON(v);
  EXPECT_FALSE(r.isError);
  EXPECT_EQ(r.text, "{\"a\":{\"c\":[2,{\"y\":null,\"z\":0}],\"d\":\"\\u003c\\u0026\\u003e\"},\"b\":1,\"\xe2\x80\xa8\":\"x\"}");
}

TEST(ArgsMap, OnlyAnObjectIsTaken) {
  const Json object = base::json::Parse(R"({"path":"x"})").value();
  const Json array = base::json::Parse(R"([1])").value();
  const Json null;
  mcp::CallToolRequest req;
  EXPECT_TRUE(Server::argsMap(req).IsObject());
  EXPECT_TRUE(Server::argsMap(req).Members().empty());
  // An array and a JSON null behave like a request without arguments, so callers can look up keys
  // without testing the type first.
  for (const Json* notObject : {&array, &null}) {
    req.arguments = notObject;
    EXPECT_TRUE(Server::argsMap(req).IsObject());
    EXPECT_TRUE(Server::argsMap(req).Members().empty());
  }
  req.arguments = &object;
  // Compares addresses: the request's own object is handed back and not a copy, so the result must
  // not be used after that object is gone.
  EXPECT_EQ(&Server::argsMap(req), &object);
}

}  // namespace
}  // namespace tools::testing
