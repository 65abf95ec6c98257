// The six core tools called through tools/call on a confirmed workspace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "toolserver_fixture.h"

namespace tools::testing {
namespace {

using testsupport::FileExists;
using testsupport::NativeLines;
using testsupport::ReadFile;
using testsupport::WriteFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Quotes a string as a JSON literal with its own quotation marks, so the raw-string pieces spliced
// around it must not add any. Paths or contents holding quotes, backslashes or line breaks
// therefore cannot break the arguments.
std::string Q(const std::string& s) { return base::json::Quote(s); }

// The read and write limits are both inclusive: exactly 1048576 bytes pass and one byte more is
// refused.
constexpr size_t kMiB = 1048576;


// Tests take Audit().size() as a mark just before a call and afterwards look only at newer
// records, so earlier calls in the same test never disturb the counts.
class CoreToolsTest : public WorkspaceToolsTest {
 protected:
  // The tool's own records ("tools/call") since the mark.
  std::vector<Json> ToolRecords(size_t mark) const { return Only(AuditSince(mark), "tools/call"); }
};

// ---- read_file ----

TEST_F(CoreToolsTest, ReadFileUpToOneMiB) {
  // Exactly at the limit. The leading '<' shows that such a character comes back unescaped in the
  // decoded text.
  std::string data(kMiB, 'r');
  data.front() = '<';
  data.back() = '\xff';  // not UTF-8: the text is repaired on the wire, not refused
  WriteFile(ws + "/exact.bin", data);
  const size_t mark = Audit().size();
  auto r = Call("read_file", R"({"path":)" + Q(ws + "/exact.bin") + "}");
  EXPECT_FALSE(r.isError);
  // The single byte 0xff becomes the three-byte U+FFFD, so the reply has 1048576 - 1 + 3 = 1048578
  // bytes. The limit is thus applied to the file and not to the repaired text.
  EXPECT_EQ(r.text.size(), kMiB - 1 + 3);
  EXPECT_EQ(r.text, "<" + std::string(kMiB - 2, 'r') + "\xef\xbf\xbd");
  auto records = ToolRecords(mark);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(F(records[0], "verdict"), "ALLOWED");
  EXPECT_EQ(F(records[0], "target"), ws + "/exact.bin");

  WriteFile(ws + "/over.bin", std::string(kMiB + 1, 'r'));
  r = Call("read_file", R"({"path":)" + Q(ws + "/over.bin") + "}");
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "文件超过 1MB，请使用搜索或分段读取工具。");

  // An empty file is a success with empty text; an empty reply must not be mistaken for a failure.
  WriteFile(ws + "/empty.txt", "");
  r = Call("read_file", R"({"path":)" + Q(ws + "/empty.txt") + "}");
  EXPECT_FALSE(r.isError);
  EXPECT_EQ(r.text, "");
}

// The order shows in the /elsewhere cases: that path is outside the workspace, yet the answer
// names the bad argument and not the whitelist. A null value counts as the wrong type, not as
// missing.
TEST_F(CoreToolsTest, RequiredTextArgumentsAreCheckedBeforeTheGate) {
  struct Case {
    const char* tool;
    std::string args;
    std::string text;
  };
  const Case cases[] = {
      {"read_file", "{}", "required argument \"path\" not found"},
      {"read_file", R"({"path":7})", "argument \"path\" is not a string"},
      {"read_file", R"({"path":null})", "argument \"path\" is not a string"},
      {"list_directory", R"({"file_path":"x"})", "required argument \"path\" not found"},
      {"list_directory", R"({"path":["x"]})", "argument \"path\" is not a string"},
      {"write_file", R"({"content":"x"})", "required argument \"path\" not found"},
      {"write_file", R"({"path":"/elsewhere/a"})", "required argument \"content\" not found"},
      {"write_file", R"({"path":"/elsewhere/a","content":1})", "argument \"content\" is not a string"},
  };
  for (const Case& c : cases) {
    // Marked inside the loop, so the record counts below belong to this one case.
    const size_t mark = Audit().size();
    auto r = Call(c.tool, c.args);
    EXPECT_TRUE(r.isError) << c.tool << " " << c.args;
    EXPECT_EQ(r.text, c.text) << c.tool << " " << c.args;
    auto records = AuditSince(mark);
    EXPECT_TRUE(Only(records, "tools/call").empty()) << "neither the gate nor the tool audits " << c.args;
    // The activity pair, started and finished, is written even for calls that stop at the argument
    // check.
    EXPECT_EQ(Only(records, "activity").size(), 2u);
  }
}

// Every failure past the gate leaves the tool's own record with the reason,
// a file that cannot even be opened included.
TEST_F(CoreToolsTest, ReadFileErrorsAreAuditedToolErrors) {
  std::filesystem::create_directories(ws + "/dir");
  WriteFile(ws + "/file.txt", "x");
  const std::pair<std::string, std::string> cases[] = {
      {ws + "/missing.txt", kNoSuchFile},
      {ws + "/dir", "is a directory"},
      {ws + "/file.txt/", kNotADirectory},  // a trailing separator names a directory
  };
  for (const auto& [path, why] : cases) {
    const size_t mark = Audit().size();
    auto r = Call("read_file", R"({"path":)" + Q(path) + "}");
    // The failure travels as a normal tool result with isError set, not as a protocol error.
    EXPECT_FALSE(r.protocolError);
    EXPECT_TRUE(r.isError) << path;
    EXPECT_THAT(r.text, HasSubstr(why)) << path;
    auto records = ToolRecords(mark);
    ASSERT_EQ(records.size(), 1u) << path;
    EXPECT_EQ(F(records[0], "verdict"), "ERROR");
    EXPECT_EQ(F(records[0], "target"), path);
    // The record repeats the whole text the caller got, so the log alone explains the failure.
    EXPECT_EQ(F(records[0], "reason"), r.text);
  }
}

TEST_F(CoreToolsTest, ATrailingSeparatorNamesADirectory) {
  WriteFile(ws + "/f.txt", "x");
  std::filesystem::create_directories(ws + "/sub");
  WriteFile(ws + "/sub/in.txt", "");
  // For a real folder the extra separator is harmless and the listing is the usual one.
  EXPECT_EQ(Call("list_directory", R"({"path":)" + Q(ws + "/sub/") + "}").text, "in.txt");
  auto info = Call("get_file_info", R"({"path":)" + Q(ws + "/f.txt/") + "}");
  EXPECT_TRUE(info.isError);
  EXPECT_THAT(info.text, HasSubstr(kNotADirectory));
  auto write = Call("write_file", R"({"path":)" + Q(ws + "/new.txt/") + R"(,"content":"x"})");
  EXPECT_TRUE(write.isError);
  // Dropping the separator and creating new.txt would be the mistake here, so the name is checked
  // without it.
  EXPECT_FALSE(std::filesystem::is_regular_file(ws + "/new.txt"));
  EXPECT_EQ(ReadFile(ws + "/f.txt"), "x");
}

// ---- write_file ----

TEST_F(CoreToolsTest, WriteFileRewritesByDefaultAndAppendsOnRequest) {
  // Neither sub nor sub/dir exists yet, so the first call has to create both folders as well as
  // the file.
  const std::string p = ws + "/sub/dir/new.txt";
  const size_t mark = Audit().size();
  auto r = Call("write_file", R"({"path":)" + Q(p) + R"(,"content":"one","mode":"append"})");
  EXPECT_FALSE(r.isError) << r.text;
  EXPECT_EQ(r.text, "Successfully wrote to " + p);
  EXPECT_EQ(ReadFile(p), "one") << "append creates a missing file and its folders";

  // The same file goes through "one", "one+two", "three", "four" and "five". Each step writes
  // different text, so a call that did nothing, or appended where it should rewrite, shows at
  // once.
  r = Call("write_file", R"({"path":)" + Q(p) + R"(,"content":"+two","mode":"append"})");
  EXPECT_EQ(ReadFile(p), "one+two");
  r = Call("write_file", R"({"path":)" + Q(p) + R"(,"content":"three"})");
  EXPECT_EQ(ReadFile(p), "three");
  r = Call("write_file", R"({"path":)" + Q(p) + R"(,"content":"four","mode":"rewrite"})");
  EXPECT_EQ(ReadFile(p), "four");
  r = Call("write_file", R"({"path":)" + Q(p) + R"(,"content":"five","mode":5})");
  EXPECT_FALSE(r.isError) << "a mode that is not text counts as rewrite";
  EXPECT_EQ(ReadFile(p), "five");

  auto records = ToolRecords(mark);
  // One mark covers all five calls, and each leaves exactly one record of its own.
  ASSERT_EQ(records.size(), 5u);
  for (const Json& rec : records) {
    EXPECT_EQ(F(rec, "verdict"), "ALLOWED");
    EXPECT_EQ(F(rec, "target"), p);
  }
}

TEST_F(CoreToolsTest, WriteFileWithAnUnknownModeIsRefusedAfterMakingTheFolders) {
  const std::string p = ws + "/made/by/refusal/x.txt";
  // The mode is matched exactly: "Append" fails on its capital letter, and an empty text is
  // refused rather than taken as the default. Only a value that is not text, like the 5 in the
  // test above, falls back to rewrite.
  for (const char* mode : {"Append", "", "overwrite"}) {
    auto r = Call("write_file", R"({"path":)" + Q(p) + R"(,"content":"x","mode":)" + Q(mode) + "}");
    EXPECT_TRUE(r.isError) << mode;
    EXPECT_EQ(r.text, "mode 必须为 rewrite 或 append") << mode;
  }
  // Folders are created before the mode is looked at, so they remain after the refusal while the
  // file itself is never made.
  EXPECT_TRUE(std::filesystem::is_directory(ws + "/made/by/refusal"));
  EXPECT_FALSE(FileExists(p));
}

TEST_F(CoreToolsTest, WriteFileContentLimitIsOneMiB) {
  const std::string p = ws + "/big.txt";
  auto r = Call("write_file", R"({"path":)" + Q(p) + R"(,"content":)" + Q(std::string(kMiB, 'w')) + "}");
  EXPECT_FALSE(r.isError) << r.text;
  EXPECT_EQ(ReadFile(p).size(), kMiB);

  const size_t mark = Audit().size();
  // Append mode and a different letter make even a partial write visible: the file would grow or
  // contain a 'v'.
  r = Call("write_file", R"({"path":)" + Q(p) + R"(,"content":)" + Q(std::string(kMiB + 1, 'v')) + R"(,"mode":"append"})");
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "单次写入内容不能超过 1MB");
  EXPECT_EQ(ReadFile(p), std::string(kMiB, 'w')) << "a refused write changes nothing";
  auto records = ToolRecords(mark);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(F(records[0], "verdict"), "ERROR");
  EXPECT_EQ(F(records[0], "reason"), "单次写入内容不能超过 1MB");
}

TEST_F(CoreToolsTest, WriteFileOutsideTheWorkspaceWritesNothing) {
  const std::string p = W + "/outside/x.txt";
  auto r = Call("write_file", R"({"path":)" + Q(p) + R"(,"content":"x"})");
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(r.text.rfind("[目录白名单拦截]", 0), 0u) << r.text;
  // Checks the parent folder, not just the file: write_file makes missing folders, and a gate that
  // ran too late would leave this one behind.
  EXPECT_FALSE(FileExists(W + "/outside"));
}

// The path is inside the workspace, so the gate lets it through and the error comes from the tool,
// with its own record.
TEST_F(CoreToolsTest, WriteFileIntoADirectoryIsAnAuditedError) {
  std::filesystem::create_directories(ws + "/d");
  const size_t mark = Audit().size();
  auto r = Call("write_file", R"({"path":)" + Q(ws + "/d") + R"(,"content":"x"})");
  EXPECT_TRUE(r.isError);
  auto records = ToolRecords(mark);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(F(records[0], "verdict"), "ERROR");
  EXPECT_EQ(F(records[0], "reason"), r.text);
}

// ---- list_directory ----

TEST_F(CoreToolsTest, ListDirectorySortsByteWiseAndMarksFolders) {
  // Byte order puts 'A' (65) before 'a' (97) before 'b' (98). A folder gets a trailing "/", and
  // the last entry has no line break after it.
  std::filesystem::create_directories(ws + "/list/b");
  WriteFile(ws + "/list/A.txt", "");
  WriteFile(ws + "/list/a.txt", "");
  const size_t mark = Audit().size();
  auto r = Call("list_directory", R"({"path":)" + Q(ws + "/list") + "}");
  EXPECT_FALSE(r.isError) << r.text;
  // Windows names are case-insensitive: there the second write found the first file.
  EXPECT_EQ(r.text, Pick<std::string>("A.txt\na.txt\nb/", "A.txt\nb/"));
  auto records = ToolRecords(mark);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(F(records[0], "verdict"), "ALLOWED");
  EXPECT_EQ(F(records[0], "target"), ws + "/list");

  std::filesystem::create_directories(ws + "/empty");
  r = Call("list_directory", R"({"path":)" + Q(ws + "/empty") + "}");
  EXPECT_FALSE(r.isError);
  // An empty folder gives empty text, without a placeholder such as the "(no output)" of
  // execute_command.
  EXPECT_EQ(r.text, "");
}

TEST_F(CoreToolsTest, ListDirectoryOfAMissingFolderIsAnAuditedError) {
  const size_t mark = Audit().size();
  auto r = Call("list_directory", R"({"path":)" + Q(ws + "/nope") + "}");
  EXPECT_TRUE(r.isError);
  EXPECT_NE(r.text.find(kNoSuchFile), std::string::npos) << r.text;
  auto records = ToolRecords(mark);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(F(records[0], "verdict"), "ERROR");
  EXPECT_EQ(F(records[0], "reason"), r.text);
}

// ---- execute_command ----

class ExecuteCommandTest : public CoreToolsTest {
 protected:
  // As a member it is set while the fixture is constructed, hence before SetUp runs, and it stays
  // set until the fixture is destroyed.
  testsupport::ScopedEnv home{testsupport::kHomeVariable, W + "/home"};
  void SetUp() override {
    CoreToolsTest::SetUp();
    // Commands start in this folder, as the "pwd" case below shows, so it must exist before the
    // first one runs.
    std::filesystem::create_directories(W + "/home");
    EnableHighRisk();
  }
  // extra is pasted unquoted before the closing brace, so it must be raw JSON that begins with a
  // comma, such as ,"timeout_ms":"2500".
  CallOutcome Run(const std::string& command, const std::string& extra = "") {
    return Call("execute_command", R"({"command":)" + Q(command) + extra + "}");
  }
};

// Missing, empty and wrongly typed commands all get the same message, unlike the path arguments
// above, which tell missing from wrongly typed.
TEST_F(ExecuteCommandTest, CommandArgumentMustBeNonEmptyText) {
  for (const char* args : {"{}", R"({"command":""})", R"({"command":42})", R"({"command":null})"}) {
    auto r = Call("execute_command", args);
    EXPECT_TRUE(r.isError) << args;
    EXPECT_EQ(r.text, "execute_command requires a non-empty \"command\" argument.") << args;
  }
}

TEST_F(ExecuteCommandTest, OutputStatusAndAudit) {
  struct Case {
    std::string command;
    std::string text;
    bool isError;
    std::string verdict;
    std::string reason;
  };
  // Standard error is part of the output, and silence becomes "(no output)". A failure with no
  // output is "Command failed: ..."; with output, the output comes first and the failure follows
  // on a new line in brackets, so "half" with status 4 gives "half\n[Command failed: exit status
  // 4]".
  const Case cases[] = {
      {Pick<std::string>("true", "rem"), "(no output)", false, "ALLOWED", "executed locally by guard"},
      {Pick<std::string>("echo out; echo err >&2", "echo out& echo err>&2"), NativeLines("out\nerr\n"), false,
       "ALLOWED", "executed locally by guard"},
      {Pick<std::string>("pwd", "cd"), NativeLines(NativePath(W + "/home") + "\n"), false, "ALLOWED",
       "executed locally by guard"},
      {"exit 3", "Command failed: exit status 3", true, "ERROR", "exit status 3"},
      {Pick<std::string>("printf half; exit 4", "<nul set /p =half& exit 4"), "half\n[Command failed: exit status 4]",
       true, "ERROR", "exit status 4"},
  };
  for (const Case& c : cases) {
    const size_t mark = Audit().size();
    auto r = Run(c.command);
    EXPECT_EQ(r.text, c.text) << c.command;
    EXPECT_EQ(r.isError, c.isError) << c.command;
    auto records = ToolRecords(mark);
    ASSERT_EQ(records.size(), 1u) << c.command;
    EXPECT_EQ(F(records[0], "tool"), "execute_command");
    EXPECT_EQ(F(records[0], "target"), c.command);
    EXPECT_EQ(F(records[0], "verdict"), c.verdict) << c.command;
    EXPECT_EQ(F(records[0], "reason"), c.reason) << c.command;
    auto activity = Only(AuditSince(mark), "activity");
    ASSERT_EQ(activity.size(), 2u);
    // The second activity record is the finishing one. It says SUCCESS where the tool's own record
    // says ALLOWED.
    EXPECT_EQ(F(activity[1], "verdict"), c.isError ? "ERROR" : "SUCCESS");
  }
}

// A secret that straddles the 200-byte cut is masked whole: masking comes
// first, so no prefix of it survives in a record.
TEST_F(ExecuteCommandTest, RecordsMaskTheCommandBeforeCuttingIt) {
  const std::string secret = "TOPSECRETPW";
  const std::string url = " https://admin:" + secret + "@example.com/";
  // The secret starts at byte 5 + 170 + 15 = 190 and ends at 201; the refused command reaches the
  // same place with 9 + 166 + 15. Cutting at 200 first would leave "TOPSECRETP" in the record. The
  // assertions below keep these positions true if the texts are edited.
  const std::string ran = "echo " + std::string(170, 'x') + url;
  const std::string refused = "rm -rf / " + std::string(166, 'y') + url;
  ASSERT_LT(ran.find(secret), 200u);
  ASSERT_GT(ran.find(secret) + secret.size(), 200u);
  ASSERT_GT(refused.find(secret) + secret.size(), 200u);
  const size_t mark = Audit().size();
  // One command runs and the other is blocked, so both ways of writing a record are covered.
  EXPECT_FALSE(Run(ran).isError);
  EXPECT_TRUE(Run(refused).isError);
  auto records = ToolRecords(mark);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(F(records[0], "verdict"), "ALLOWED");
  EXPECT_EQ(F(records[1], "verdict"), "BLOCKED_DANGEROUS");
  for (const Json& r : records) {
    EXPECT_EQ(F(r, "target").find("TOPSECRET"), std::string::npos) << F(r, "target");
    // Masked first, the text up to the end of the mark takes 184 + 11 = 195 bytes, so the whole
    // mark fits before the cut.
    EXPECT_THAT(F(r, "target"), HasSubstr("https://[已隐藏]"));
    EXPECT_LE(F(r, "target").size(), 200u);
  }
  // Searches the entire log file, which also covers the activity records that ToolRecords leaves
  // out.
  EXPECT_EQ(ReadFile(m->AuditPath()).find("TOPSECRET"), std::string::npos);
}

TEST_F(ExecuteCommandTest, LongAsciiOutputIsCutToTheFirst8000Bytes) {
  // About 24 KB; the marker falls beyond the cut.
  auto r = Run(Pick<std::string>("seq 1 5000", "for /l %i in (1,1,5000) do @echo %i"));
  std::string all;
  for (int i = 1; i <= 5000; ++i) all += NativeLines(std::to_string(i) + "\n");
  ASSERT_GT(all.size(), 20000u);
  EXPECT_FALSE(r.isError);
  // The cut ignores line ends. With one-byte line breaks, 1 to 999 take 3888 bytes and 822
  // four-digit lines another 4110, so the reply ends in "18", the first half of 1822.
  EXPECT_EQ(r.text, all.substr(0, 8000));
}

TEST_F(ExecuteCommandTest, ShrinkingUtf16OutputKeepsTheMarker) {
#ifdef _WIN32
  // cmd.exe has no command that copies a file's bytes to its output unchanged:
  // "type" reads a UTF-16 file as text (Wine's stops at its first zero byte).
  // The decoding is the same code on both systems.
  GTEST_SKIP() << "no built-in command writes UTF-16 with zero bytes as it stands";
#endif
  // UTF-16LE with a byte-order mark: 20002 bytes; the first 8000 decode to 3999
  // characters, so the cut to 8000 bytes leaves the marker in place.
  std::string bytes = "\xff\xfe";
  // The length 2 is needed because a string built from the bare literal would stop at the zero
  // byte.
  for (int i = 0; i < 10000; ++i) bytes += std::string("a\0", 2);
  WriteFile(W + "/home/utf16.bin", bytes);
  auto r = Run("cat utf16.bin");
  EXPECT_FALSE(r.isError) << r.text;
  EXPECT_EQ(r.text, std::string(3999, 'a') + "\n[输出达到上限，后续输出已省略]");
}

TEST_F(ExecuteCommandTest, CutInsideACharacterLeavesAReplacement) {
  // 7999 ASCII bytes then a three-byte character across the 8000-byte line.
  WriteFile(W + "/home/cut.txt", std::string(7999, 'x') + "\xe4\xb8\xadtail");
  auto r = Run(Pick<std::string>("cat cut.txt", "type cut.txt"));
  // Byte 8000 is the first of the character's three. That lone byte is repaired to the three-byte
  // U+FFFD, so the reply is 8002 bytes long: the limit counts bytes before the repair.
  EXPECT_EQ(r.text, std::string(7999, 'x') + "\xef\xbf\xbd");
}

TEST_F(ExecuteCommandTest, TimeoutGivenAsTextIsHonoured) {
  // With the default 30 s the sleep would finish normally; 2500 ms ends it.
  auto r = Run(Pick<std::string>("echo begun; sleep 20", "echo begun& ping -n 21 127.0.0.1 >nul"),
               R"(,"timeout_ms":"2500")");
  EXPECT_TRUE(r.isError) << r.text;
  // Output produced before the timeout is kept. Only the start is compared, since the rest says
  // how the command was ended.
  EXPECT_THAT(r.text, StartsWith(NativeLines("begun\n") + "\n[Command failed: "));
  auto last = Only(Audit(), "tools/call").back();
  EXPECT_EQ(F(last, "verdict"), "ERROR");
  EXPECT_FALSE(F(last, "reason").empty());
}

TEST_F(ExecuteCommandTest, CloseRefusesNewCommandsWithoutStartingThem) {
  // Closed before the mark is taken, so only the refused call can add to the records checked
  // below.
  s->Close();
  const size_t mark = Audit().size();
  auto r = Run(TouchThenWait(W + "/ran", 0));
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "Command failed: 服务已停止");
  // The command would create this file first of all, so its absence proves that nothing was
  // started.
  EXPECT_FALSE(FileExists(W + "/ran"));
  auto records = ToolRecords(mark);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(F(records[0], "verdict"), "ERROR");
  EXPECT_EQ(F(records[0], "reason"), "服务已停止");
}

TEST_F(ExecuteCommandTest, CloseEndsARunningCommand) {
  // The call blocks until its command ends, so it needs a thread of its own. Its timeout of 120 s
  // is longer than the command's 100 s wait, which keeps the timeout from ending the command in
  // place of Close.
  auto call = std::async(std::launch::async, [&] {
    return Run(TouchThenWait(W + "/started", 100), R"(,"timeout_ms":120000)");
  });
  // Waiting for the file makes sure that Close meets a running command; closing earlier would only
  // repeat the refusal tested above.
  ASSERT_TRUE(testsupport::Eventually([&] { return FileExists(W + "/started"); }, std::chrono::seconds(30)));
  s->Close();
  // Hang guard only: a command Close failed to end would hold the call for 100 s.
  if (call.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not return after Close";
    // Leaving normally would hang too: the destructor of a future from std::async waits for its
    // thread. _Exit ends the process without running destructors.
    std::_Exit(1);  // the worker still holds the server; nothing else is safe
  }
  auto r = call.get();
  EXPECT_TRUE(r.isError);
  EXPECT_THAT(r.text, StartsWith("Command failed: "));
  EXPECT_EQ(F(Only(Audit(), "tools/call").back(), "verdict"), "ERROR");
}

TEST_F(ExecuteCommandTest, CancellingTheRequestEndsTheCommand) {
  auto call = std::async(std::launch::async, [&] {
    // Sent as a raw request because the cancellation must name its id. The relative file name ends
    // up in W/home, where commands start.
    return Send(R"({"jsonrpc":"2.0","id":"long","method":"tools/call","params":{"name":"execute_command",)"
                R"("arguments":{"command":)" + Q(TouchThenWait("started", 100)) + R"(,"timeout_ms":120000}}})");
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return FileExists(W + "/home/started"); }, std::chrono::seconds(30)));
  // A notification carries no id and gets no answer, hence nullopt. Its requestId must equal the
  // id of the running request, here the text "long".
  EXPECT_EQ(Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"long"}})"), std::nullopt);
  // Hang guard only.
  if (call.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the cancelled call did not return";
    std::_Exit(1);
  }
  auto r = call.get();
  // The cancelled request is still answered, with an ordinary tool error.
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(*r, HasSubstr(R"("text":"Command failed: )"));
  EXPECT_THAT(*r, HasSubstr(R"("isError":true)"));
}

// ---- The two read-only views ----

TEST_F(ToolServerTest, SettingsViewsWithoutAWorkspace) {
  // Both views answer before any workspace is authorized. The reply ends in two spaces because the
  // indent for the first folder is written even when the list is empty.
  auto r = Call("get_config");
  EXPECT_FALSE(r.isError);
  EXPECT_EQ(r.text,
            "strict_whitelist_mode=true\nfile_tools_enabled=true\nterminal_tools_enabled=true\n"
            "high_risk_tools_enabled=false\ndangerous_command_blocking=true\nworkspace_whitelist=\n  ");
  r = Call("list_allowed_directories");
  EXPECT_FALSE(r.isError);
  EXPECT_EQ(r.text, "");
}

TEST_F(ToolServerTest, SettingsViewsWithTwoFolders) {
  Authorize({W + "/a", W + "/b"});
  // Each switch is set to the opposite of its value in the test above, so a reply built from fixed
  // defaults would fail.
  Set([](guard::Config& c) {
    c.HighRiskToolsEnabled = true;
    c.DangerousCommandBlocking = false;
    c.TerminalToolsEnabled = false;
  });
  const size_t mark = Audit().size();
  auto r = Call("get_config");
  EXPECT_EQ(r.text,
            "strict_whitelist_mode=true\nfile_tools_enabled=true\nterminal_tools_enabled=false\n"
            "high_risk_tools_enabled=true\ndangerous_command_blocking=false\nworkspace_whitelist=\n  " +
                NativePath(W + "/a\n  " + W + "/b"));
  // The same folders as in get_config, but joined by a plain line break without the two-space
  // indent.
  r = Call("list_allowed_directories");
  EXPECT_EQ(r.text, NativePath(W + "/a\n" + W + "/b"));
  auto records = Only(AuditSince(mark), "tools/call");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(F(records[0], "tool"), "get_config");
  EXPECT_EQ(F(records[1], "tool"), "list_allowed_directories");
  for (const Json& rec : records) EXPECT_EQ(F(rec, "verdict"), "ALLOWED");
}

}  // namespace
}  // namespace tools::testing
