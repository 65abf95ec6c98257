// The workspace file tools called through tools/call on a confirmed workspace:
// create_directory, get_file_info, read_multiple_files, move_file, edit_block
// and start_search.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "toolserver_fixture.h"

namespace tools::testing {
namespace {

using testsupport::FileExists;
using testsupport::FileMode;
using testsupport::ListDir;
using testsupport::ReadFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

constexpr size_t kMiB = 1048576;
const std::string kWhitelistRefusal = "[目录白名单拦截]";
const std::string kNotConfinable = "严格模式仅允许经路径核验的文件工具和指定终端会话工具；此工具当前未开放。";
const std::string kNoSuchFile = "no such file or directory";

Json S(const std::string& s) { return Json::String(s); }
Json Obj(std::vector<Json::Member> members) { return Json::Object(std::move(members)); }
Json Strings(const std::vector<std::string>& items) {
  Json a = Json::Array();
  for (const auto& i : items) a.Items().push_back(S(i));
  return a;
}

// Writes a file, making its folders first.
void WriteFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  testsupport::WriteFile(path, data);
}

void SetMode(const std::string& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

bool IsSymlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

class FileToolsTest : public ToolServerTest {
 protected:
  std::string ws;
  void SetUp() override {
    ToolServerTest::SetUp();
    ws = W + "/ws";
    Authorize({ws});
  }

  // A call that gets past the gate. Whatever the tool answers, the wrapper's own
  // record must sit between the activity pair, its verdict matching the result.
  CallOutcome Run(const std::string& tool, const Json& args) {
    const size_t mark = Audit().size();
    const std::string argText = base::json::Write(args);
    CallOutcome r = Call(tool, argText);
    EXPECT_FALSE(r.protocolError) << r.raw;
    auto records = AuditSince(mark);
    EXPECT_EQ(records.size(), 3u) << tool << " " << argText.substr(0, 300);
    if (records.size() == 3) {
      EXPECT_EQ(F(records[0], "action"), "activity");
      EXPECT_EQ(F(records[0], "phase"), "started");
      EXPECT_EQ(F(records[0], "tool"), tool);
      EXPECT_EQ(F(records[1], "action"), "tools/call");
      EXPECT_EQ(F(records[1], "tool"), tool);
      EXPECT_EQ(F(records[1], "verdict"), r.isError ? "ERROR" : "ALLOWED") << r.text;
      // The wrapper's record names what the call acted on and why it failed.
      EXPECT_EQ(F(records[1], "target"), F(records[0], "target"));
      EXPECT_EQ(F(records[1], "reason"), r.isError ? m->RedactAuditText(r.text) : "");
      EXPECT_EQ(F(records[2], "action"), "activity");
      EXPECT_EQ(F(records[2], "phase"), "finished");
      EXPECT_EQ(F(records[2], "verdict"), r.isError ? "ERROR" : "SUCCESS");
      EXPECT_EQ(F(records[2], "operation_id"), F(records[0], "operation_id"));
    }
    return r;
  }

  // A call the gate refuses: the gate's record between the activity pair, never the wrapper's.
  CallOutcome Refused(const std::string& tool, const Json& args, const std::string& verdict) {
    const size_t mark = Audit().size();
    CallOutcome r = Call(tool, base::json::Write(args));
    EXPECT_TRUE(r.isError) << r.text;
    auto records = AuditSince(mark);
    EXPECT_EQ(records.size(), 3u);
    if (records.size() == 3) {
      EXPECT_EQ(F(records[0], "phase"), "started");
      EXPECT_EQ(F(records[1], "action"), "tools/call");
      EXPECT_EQ(F(records[1], "verdict"), verdict);
      EXPECT_EQ(F(records[2], "phase"), "finished");
      EXPECT_EQ(F(records[2], "verdict"), "ERROR");
    }
    return r;
  }

  static Json Parsed(const CallOutcome& r) {
    auto v = base::json::Parse(r.text);
    EXPECT_TRUE(v.has_value()) << r.text.substr(0, 300);
    return v ? *v : Json::Object();
  }
};

// ---- create_directory ----

TEST_F(FileToolsTest, CreateDirectoryMakesMissingParentsAndAcceptsAnExistingOne) {
  const std::string deep = ws + "/a/b/c";
  for (int round = 0; round < 2; ++round) {
    auto r = Run("create_directory", Obj({{"path", S(deep)}}));
    EXPECT_FALSE(r.isError) << "round " << round << ": " << r.text;
    EXPECT_EQ(r.text, "目录已创建");
    EXPECT_TRUE(fs::is_directory(deep));
  }

  WriteFile(ws + "/plain", "keep");
  auto onFile = Run("create_directory", Obj({{"path", S(ws + "/plain")}}));
  EXPECT_TRUE(onFile.isError) << "a file is not a directory that exists";
  EXPECT_EQ(ReadFile(ws + "/plain"), "keep");
}

TEST_F(FileToolsTest, CreateDirectoryOutsideIsRefusedByTheGate) {
  auto r = Refused("create_directory", Obj({{"path", S(W + "/outside/x")}}), "BLOCKED_WHITELIST");
  EXPECT_THAT(r.text, StartsWith(kWhitelistRefusal));
  EXPECT_FALSE(FileExists(W + "/outside"));
}

// ---- get_file_info ----

// Sets TZ for one test; the C library reads it again only through tzset.
class ScopedZone {
 public:
  explicit ScopedZone(const std::string& tz) : env_(std::make_unique<testsupport::ScopedEnv>("TZ", tz)) { tzset(); }
  ~ScopedZone() {
    env_.reset();
    tzset();
  }

 private:
  std::unique_ptr<testsupport::ScopedEnv> env_;
};

constexpr time_t kMtimeSeconds = 1615000000;  // 2021-03-06T03:06:40Z
constexpr long kMtimeNanos = 250000000;

void SetMtime(const std::string& path) {
  const struct timespec times[2] = {{kMtimeSeconds, kMtimeNanos}, {kMtimeSeconds, kMtimeNanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Seconds since the epoch of an RFC 3339 text with "Z" or a "+hh:mm" offset.
std::optional<int64_t> EpochSeconds(const std::string& text) {
  static const std::regex re(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d{1,9})?(Z|([+-])(\d{2}):(\d{2}))$)");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return std::nullopt;
  auto n = [&](int i) { return std::stoi(m[i].str()); };
  using namespace std::chrono;
  const sys_days date{year_month_day(year(n(1)), month(static_cast<unsigned>(n(2))), day(static_cast<unsigned>(n(3))))};
  int64_t secs = duration_cast<seconds>(date.time_since_epoch()).count() + n(4) * 3600 + n(5) * 60 + n(6);
  if (m[8] != "Z") secs -= (m[9] == "-" ? -1 : 1) * (n(10) * 3600 + n(11) * 60);
  return secs;
}

TEST_F(FileToolsTest, GetFileInfoOfAFileInSeveralZones) {
  const std::string p = ws + "/info.txt";
  WriteFile(p, "twelve bytes");
  SetMode(p, 0644);
  SetMtime(p);
  struct Case {
    const char* tz;
    std::string modified;
  };
  const Case cases[] = {
      {"UTC0", "2021-03-06T03:06:40.25Z"},
      {"<+0530>-5:30", "2021-03-06T08:36:40.25+05:30"},
      {"<-03>3", "2021-03-06T00:06:40.25-03:00"},
  };
  for (const Case& c : cases) {
    ScopedZone zone(c.tz);
    auto r = Run("get_file_info", Obj({{"path", S(p)}}));
    ASSERT_FALSE(r.isError) << r.text;
    // Keys in ascending order in the text itself.
    EXPECT_EQ(r.text, R"({"directory":false,"modified":")" + c.modified +
                          R"(","name":"info.txt","permissions":"-rw-r--r--","size":12})")
        << c.tz;
  }
}

TEST_F(FileToolsTest, GetFileInfoModifiedTimeInTheMachinesZone) {
  const std::string p = ws + "/local.txt";
  WriteFile(p, "x");
  SetMtime(p);
  auto r = Run("get_file_info", Obj({{"path", S(p)}}));
  ASSERT_FALSE(r.isError) << r.text;
  const std::string modified = Parsed(r).Find("modified")->AsString();
  EXPECT_EQ(EpochSeconds(modified), kMtimeSeconds) << modified;
  EXPECT_THAT(modified, HasSubstr(".25")) << "the fraction is kept, trailing zeros dropped";
}

TEST_F(FileToolsTest, GetFileInfoOfADirectoryAndOfNothing) {
  const std::string d = ws + "/folder";
  fs::create_directories(d);
  SetMode(d, 0750);
  auto r = Run("get_file_info", Obj({{"path", S(d)}}));
  ASSERT_FALSE(r.isError) << r.text;
  Json info = Parsed(r);
  std::vector<std::string> keys;
  for (const auto& [k, _] : info.Members()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("directory", "modified", "name", "permissions", "size"));
  EXPECT_TRUE(info.Find("directory")->AsBool());
  EXPECT_EQ(info.Find("name")->AsString(), "folder");
  EXPECT_EQ(info.Find("permissions")->AsString(), "drwxr-x---");

  auto missing = Run("get_file_info", Obj({{"path", S(ws + "/nothing")}}));
  EXPECT_TRUE(missing.isError);
  EXPECT_THAT(missing.text, HasSubstr(kNoSuchFile));
}

// ---- read_multiple_files ----

TEST_F(FileToolsTest, ReadMultipleFilesRefusesMoreThanTwentyBeforeReading) {
  std::vector<std::string> paths;
  // The first does not exist: reading anything would fail on it first.
  for (int i = 0; i < 21; ++i) paths.push_back(ws + "/f" + std::to_string(i));
  for (int i = 1; i < 21; ++i) WriteFile(paths[i], "x");
  auto r = Run("read_multiple_files", Obj({{"paths", Strings(paths)}}));
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "一次最多读取 20 个文件");
}

TEST_F(FileToolsTest, ReadMultipleFilesTotalLimitIsOneMiB) {
  // Twenty files, each its own letter, together exactly one MiB.
  std::vector<std::string> paths;
  std::vector<std::string> contents;
  size_t total = 0;
  for (int i = 0; i < 20; ++i) {
    const size_t size = i < 19 ? kMiB / 20 : kMiB - total;
    contents.push_back(std::string(size, static_cast<char>('a' + i)));
    total += size;
    paths.push_back(ws + "/part" + std::to_string(i + 10));
    WriteFile(paths.back(), contents.back());
  }
  ASSERT_EQ(total, kMiB);
  auto r = Run("read_multiple_files", Obj({{"paths", Strings(paths)}}));
  ASSERT_FALSE(r.isError) << r.text.substr(0, 200);
  Json out = Parsed(r);
  ASSERT_EQ(out.Members().size(), 20u);
  for (int i = 0; i < 20; ++i) {
    const Json* v = out.Find(paths[i]);
    ASSERT_NE(v, nullptr) << paths[i];
    EXPECT_TRUE(v->AsString() == contents[i]) << paths[i] << " holds another file's content";
  }

  WriteFile(paths.back(), contents.back() + "!");
  auto over = Run("read_multiple_files", Obj({{"paths", Strings(paths)}}));
  EXPECT_TRUE(over.isError);
  EXPECT_EQ(over.text, "合计内容超过 1MB");
}

TEST_F(FileToolsTest, ReadMultipleFilesRepeatedAndMissingPaths) {
  WriteFile(ws + "/a.txt", "A");
  WriteFile(ws + "/b.txt", "B");
  auto r = Run("read_multiple_files", Obj({{"paths", Strings({ws + "/a.txt", ws + "/b.txt", ws + "/a.txt"})}}));
  ASSERT_FALSE(r.isError) << r.text;
  EXPECT_EQ(r.text, "{" + base::json::Quote(ws + "/a.txt") + R"(:"A",)" + base::json::Quote(ws + "/b.txt") + R"(:"B"})");

  auto missing = Run("read_multiple_files", Obj({{"paths", Strings({ws + "/a.txt", ws + "/gone.txt"})}}));
  EXPECT_TRUE(missing.isError);
  EXPECT_THAT(missing.text, HasSubstr(kNoSuchFile));
}

TEST_F(FileToolsTest, ReadMultipleFilesWithoutAListOfPathsIsRefusedByToolPolicy) {
  WriteFile(ws + "/a.txt", "A");
  const std::string a = base::json::Quote(ws + "/a.txt");
  for (const std::string& paths : std::vector<std::string>{"[" + a + ",7]", "[null]", "[" + a + R"(,""])", "[]", a}) {
    const Json args = base::json::Parse(R"({"paths":)" + paths + "}").value();
    auto r = Refused("read_multiple_files", args, "BLOCKED_WHITELIST");
    EXPECT_EQ(r.text, kNotConfinable) << paths;
  }
}

// ---- move_file ----

TEST_F(FileToolsTest, MoveFileIntoAMissingFolderCreatesIt) {
  WriteFile(ws + "/from.txt", "moved");
  auto r = Run("move_file", Obj({{"source", S(ws + "/from.txt")}, {"destination", S(ws + "/new/sub/to.txt")}}));
  EXPECT_FALSE(r.isError) << r.text;
  EXPECT_EQ(r.text, "文件已移动");
  EXPECT_FALSE(FileExists(ws + "/from.txt"));
  EXPECT_EQ(ReadFile(ws + "/new/sub/to.txt"), "moved");
}

TEST_F(FileToolsTest, MoveFileNeverReplacesWhatIsThere) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dest)> make;
  };
  const Case cases[] = {
      {"file", [](const std::string& d) { WriteFile(d, "already here"); }},
      {"folder", [](const std::string& d) { fs::create_directories(d); }},
  };
  for (const Case& c : cases) {
    const std::string src = ws + "/src-" + c.name, dest = ws + "/dest-" + c.name;
    WriteFile(src, "source");
    c.make(dest);
    auto r = Run("move_file", Obj({{"source", S(src)}, {"destination", S(dest)}}));
    EXPECT_TRUE(r.isError) << c.name;
    EXPECT_EQ(r.text, "目标已存在或不可访问，不覆盖") << c.name;
    EXPECT_EQ(ReadFile(src), "source") << c.name;
  }
  EXPECT_EQ(ReadFile(ws + "/dest-file"), "already here");
  EXPECT_TRUE(fs::is_empty(ws + "/dest-folder"));
}

TEST_F(FileToolsTest, MoveFileOntoADanglingLinkReplacesNothing) {
  WriteFile(ws + "/src.txt", "source");
  fs::create_symlink(ws + "/missing-target", ws + "/dangling");
  // The gate's path test already refuses a path it cannot resolve, so the
  // call stops there; the tool's own test only matters in a race.
  auto r = Refused("move_file", Obj({{"source", S(ws + "/src.txt")}, {"destination", S(ws + "/dangling")}}),
                   "BLOCKED_WHITELIST");
  EXPECT_THAT(r.text, StartsWith(kWhitelistRefusal));
  EXPECT_TRUE(IsSymlink(ws + "/dangling"));
  EXPECT_EQ(fs::read_symlink(ws + "/dangling"), ws + "/missing-target");
  EXPECT_FALSE(FileExists(ws + "/missing-target"));
  EXPECT_EQ(ReadFile(ws + "/src.txt"), "source");
}

TEST_F(FileToolsTest, MoveFileAcrossWhitelistRootsIsRefused) {
  const std::string ws2 = W + "/ws2";
  Authorize({ws, ws2});
  WriteFile(ws + "/a.txt", "stay");
  auto r = Run("move_file", Obj({{"source", S(ws + "/a.txt")}, {"destination", S(ws2 + "/a.txt")}}));
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "暂不支持跨白名单根目录移动");
  EXPECT_EQ(ReadFile(ws + "/a.txt"), "stay");
  EXPECT_FALSE(FileExists(ws2 + "/a.txt"));
}

TEST_F(FileToolsTest, MoveFileOfAMissingSourceIsASystemError) {
  auto r = Run("move_file", Obj({{"source", S(ws + "/none.txt")}, {"destination", S(ws + "/to.txt")}}));
  EXPECT_TRUE(r.isError);
  EXPECT_THAT(r.text, HasSubstr(kNoSuchFile));
  EXPECT_FALSE(FileExists(ws + "/to.txt"));
}

// ---- edit_block ----

class EditBlockTest : public FileToolsTest {
 protected:
  std::string dir, file;
  void SetUp() override {
    FileToolsTest::SetUp();
    dir = ws + "/edit";
    file = dir + "/doc.txt";
    fs::create_directories(dir);
  }
  CallOutcome Edit(const std::string& path, std::vector<Json::Member> extra) {
    extra.insert(extra.begin(), {"file_path", S(path)});
    return Run("edit_block", Obj(std::move(extra)));
  }
  // Nothing but the edited file: no temporary file left behind.
  void ExpectOnlyTheFile() { EXPECT_THAT(ListDir(dir), ElementsAre("doc.txt")); }
};

TEST_F(EditBlockTest, MatchCountMustEqualTheExpectedReplacements) {
  struct Case {
    const char* name;
    std::vector<Json::Member> args;
    std::string text;
    std::string after;  // the file afterwards
  };
  const std::string before = "one two one";
  const Case cases[] = {
      {"default expects one", {{"old_string", S("one")}, {"new_string", S("1")}}, "找到 2 个匹配，预期 1 个；未修改", before},
      {"two expected",
       {{"old_string", S("one")}, {"new_string", S("1")}, {"expected_replacements", Json::Int(2)}},
       "已替换 2 处",
       "1 two 1"},
      {"single match", {{"old_string", S("two")}, {"new_string", S("2")}}, "已替换 1 处", "one 2 one"},
      {"zero expected, absent",
       {{"old_string", S("six")}, {"new_string", S("6")}, {"expected_replacements", Json::Int(0)}},
       "找到 0 个匹配，预期 0 个；未修改",
       before},
      {"zero expected, present",
       {{"old_string", S("two")}, {"new_string", S("2")}, {"expected_replacements", Json::Int(0)}},
       "找到 1 个匹配，预期 0 个；未修改",
       before},
      {"negative expected",
       {{"old_string", S("one")}, {"new_string", S("1")}, {"expected_replacements", Json::Int(-2)}},
       "找到 2 个匹配，预期 -2 个；未修改",
       before},
      {"expected as text is ignored",
       {{"old_string", S("one")}, {"new_string", S("1")}, {"expected_replacements", S("2")}},
       "找到 2 个匹配，预期 1 个；未修改",
       before},
      {"absent once", {{"old_string", S("three")}, {"new_string", S("3")}}, "找到 0 个匹配，预期 1 个；未修改", before},
      {"empty old_string", {{"old_string", S("")}, {"new_string", S("x")}}, "old_string 不能为空", before},
      {"no old_string", {{"new_string", S("x")}}, "old_string 不能为空", before},
      {"three single letters",
       {{"old_string", S("o")}, {"new_string", S("0")}, {"expected_replacements", Json::Int(3)}},
       "已替换 3 处",
       "0ne tw0 0ne"},
  };
  for (const Case& c : cases) {
    WriteFile(file, before);
    auto r = Edit(file, c.args);
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(r.isError, c.text.rfind("已替换", 0) != 0) << c.name;
    EXPECT_EQ(ReadFile(file), c.after) << c.name;
    ExpectOnlyTheFile();
  }
}

TEST_F(EditBlockTest, MatchesDoNotOverlap) {
  WriteFile(file, "aaaa");
  auto r = Edit(file, {{"old_string", S("aa")}, {"new_string", S("b")}, {"expected_replacements", Json::Int(2)}});
  EXPECT_EQ(r.text, "已替换 2 处");
  EXPECT_EQ(ReadFile(file), "bb");
}

TEST_F(EditBlockTest, SizeLimits) {
  // Exactly one MiB, before and after, is fine.
  std::string exact(kMiB, '.');
  exact.replace(10, 3, "abc");
  WriteFile(file, exact);
  auto r = Edit(file, {{"old_string", S("abc")}, {"new_string", S("xyz")}});
  EXPECT_EQ(r.text, "已替换 1 处");
  std::string want = exact;
  want.replace(10, 3, "xyz");
  EXPECT_TRUE(ReadFile(file) == want);

  // Growing it by one byte is not.
  r = Edit(file, {{"old_string", S("xyz")}, {"new_string", S("wxyz")}});
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "替换后的文件超过 1MB");
  EXPECT_TRUE(ReadFile(file) == want) << "a refused edit leaves the file alone";
  ExpectOnlyTheFile();

  WriteFile(file, want + "!");
  r = Edit(file, {{"old_string", S("xyz")}, {"new_string", S("")}});
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "编辑文件不能超过 1MB") << "the input limit holds even when the edit would shrink it";
  EXPECT_EQ(ReadFile(file).size(), kMiB + 1);
  ExpectOnlyTheFile();
}

TEST_F(EditBlockTest, KeepsThePermissionBits) {
  // A restrictive umask shows whether the bits are set on the new file or left
  // to the mode it was created with.
  testsupport::ScopedUmask umask(077);
  for (mode_t mode : {0640, 0604, 0755}) {
    WriteFile(file, "alpha beta");
    SetMode(file, mode);
    auto r = Edit(file, {{"old_string", S("beta")}, {"new_string", S("gamma")}});
    EXPECT_EQ(r.text, "已替换 1 处");
    EXPECT_EQ(ReadFile(file), "alpha gamma");
    EXPECT_EQ(FileMode(file), mode) << std::oct << mode;
    ExpectOnlyTheFile();
  }
}

// The new file gets the permission bits only: a set-user-id or set-group-id
// bit would otherwise survive a rewrite. The owner and group stay.
TEST_F(EditBlockTest, SpecialBitsAreDroppedAndTheOwnerKept) {
  testsupport::ScopedUmask umask(022);
  WriteFile(file, "alpha beta");
  SetMode(file, 06755);
  ASSERT_EQ(FileMode(file), 06755u);
  EXPECT_EQ(Edit(file, {{"old_string", S("beta")}, {"new_string", S("gamma")}}).text, "已替换 1 处");
  EXPECT_EQ(FileMode(file), 0755u);
  ExpectOnlyTheFile();
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
  ASSERT_EQ(::chown(file.c_str(), 4321, 4322), 0);
  SetMode(file, 0640);
  EXPECT_EQ(Edit(file, {{"old_string", S("gamma")}, {"new_string", S("delta")}}).text, "已替换 1 处");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadFile(file), "alpha delta");
  ExpectOnlyTheFile();
}

TEST_F(EditBlockTest, EditThroughALinkChangesTheTargetAndKeepsTheLink) {
  WriteFile(dir + "/real.txt", "old text");
  fs::create_symlink("real.txt", dir + "/alias");
  auto r = Edit(dir + "/alias", {{"old_string", S("old")}, {"new_string", S("new")}});
  EXPECT_EQ(r.text, "已替换 1 处");
  EXPECT_EQ(ReadFile(dir + "/real.txt"), "new text");
  EXPECT_TRUE(IsSymlink(dir + "/alias"));
  EXPECT_EQ(fs::read_symlink(dir + "/alias"), "real.txt");
  EXPECT_THAT(ListDir(dir), ElementsAre("alias", "real.txt"));
}

TEST_F(EditBlockTest, MissingFileIsASystemError) {
  auto r = Edit(dir + "/nope.txt", {{"old_string", S("a")}, {"new_string", S("b")}});
  EXPECT_TRUE(r.isError);
  EXPECT_THAT(r.text, HasSubstr(kNoSuchFile));
  EXPECT_TRUE(ListDir(dir).empty());
}

// ---- start_search ----

class StartSearchTest : public FileToolsTest {
 protected:
  CallOutcome Search(const std::string& path, const std::string& pattern, const std::string& type = "") {
    std::vector<Json::Member> args{{"path", S(path)}, {"pattern", S(pattern)}};
    if (!type.empty()) args.push_back({"searchType", S(type)});
    return Run("start_search", Obj(std::move(args)));
  }
  struct Hit {
    std::string path;
    int64_t line = 0;  // 0: a name hit
    std::string text;
    bool operator==(const Hit&) const = default;
  };
  static Hit Name(const std::string& path) { return Hit{path, 0, ""}; }
  friend void PrintTo(const Hit& h, std::ostream* os) {
    *os << h.path << ":" << h.line << ":" << h.text.substr(0, 40) << "(" << h.text.size() << " bytes)";
  }
  struct Outcome {
    std::vector<Hit> hits;
    bool truncated = false;
    int64_t visited = -1;
  };
  static Outcome Parse(const CallOutcome& r) {
    Outcome out;
    EXPECT_FALSE(r.isError) << r.text;
    Json v = Parsed(r);
    if (const Json* t = v.Find("truncated")) out.truncated = t->AsBool();
    if (const Json* n = v.Find("visited")) out.visited = n->AsInt64().value_or(-1);
    const Json* results = v.Find("results");
    if (!results) return out;
    for (const Json& h : results->Items()) {
      Hit hit{h.Find("path")->AsString(), 0, ""};
      if (const Json* l = h.Find("line")) hit.line = l->AsInt64().value_or(-1);
      if (const Json* t = h.Find("text")) hit.text = t->AsString();
      out.hits.push_back(hit);
    }
    return out;
  }
  // Empty files named f00000, f00001, ... in one folder.
  static void MakeEmptyFiles(const std::string& dir, int from, int to) {
    fs::create_directories(dir);
    char name[16];
    for (int i = from; i < to; ++i) {
      std::snprintf(name, sizeof name, "/f%05d", i);
      int fd = ::open((dir + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << dir + name;
      ::close(fd);
    }
  }
};

TEST_F(StartSearchTest, PatternMustBeNonEmptyText) {
  for (const char* pattern : {R"("")", "7", "null", ""}) {
    std::string args = R"({"path":)" + base::json::Quote(ws) + (*pattern ? std::string(R"(,"pattern":)") + pattern : "") + "}";
    auto r = Run("start_search", base::json::Parse(args).value());
    EXPECT_TRUE(r.isError) << args;
    EXPECT_EQ(r.text, "搜索内容不能为空") << args;
  }
}

TEST_F(StartSearchTest, NamesMatchCaseInsensitivelyWithFullPaths) {
  const std::string s = ws + "/s";
  fs::create_directories(s + "/read_stuff");
  WriteFile(s + "/read_stuff/inner.txt", "read");
  WriteFile(s + "/readme.md", "");
  WriteFile(s + "/READY.log", "");
  WriteFile(s + "/notes.txt", "read read");
  for (const char* type : {"files", "file"}) {
    auto out = Parse(Search(s, "READ", type));
    EXPECT_THAT(out.hits, ElementsAre(Name(s + "/READY.log"), Name(s + "/read_stuff"), Name(s + "/readme.md"))) << type;
    EXPECT_FALSE(out.truncated);
    EXPECT_EQ(out.visited, 6) << "the start, four entries and the one inside read_stuff";
  }
}

TEST_F(StartSearchTest, ContentLinesAreNumberedTrimmedAndCut) {
  const std::string c = ws + "/c";
  fs::create_directories(c);
  // Line 1 shrinks when lowered (the Kelvin sign becomes "k") and line 3 holds
  // a stray byte: the line numbering must not drift.
  WriteFile(c + "/notes.txt",
            "alpha abc \u212A\r\n"                // 1: "abc" is not "äbc"
            "x äbc y\r\n"                         // 2
            "\xC3\n"                              // 3
            "äbc" + std::string(600, 'z') + "\n"  // 4: cut at 500 bytes
            "tail ÄbC");                           // 5: no final line break
  WriteFile(c + "/.env", "äbc secret\n");  // a sensitive file is never read
  auto out = Parse(Search(c, "ÄBC"));
  EXPECT_THAT(out.hits, ElementsAre(Hit{c + "/notes.txt", 2, "x äbc y"},
                                    Hit{c + "/notes.txt", 4, "äbc" + std::string(496, 'z')},
                                    Hit{c + "/notes.txt", 5, "tail ÄbC"}));
  EXPECT_FALSE(out.truncated);
}

TEST_F(StartSearchTest, StopsAtOneHundredResults) {
  const std::string m = ws + "/many";
  std::string sixty;
  for (int i = 1; i <= 60; ++i) sixty += "hit " + std::to_string(i) + "\n";
  WriteFile(m + "/a.txt", sixty);
  WriteFile(m + "/b.txt", sixty);
  WriteFile(m + "/c.txt", sixty);
  auto out = Parse(Search(m, "hit"));
  ASSERT_EQ(out.hits.size(), 100u);
  EXPECT_TRUE(out.truncated);
  EXPECT_EQ(out.hits[59], (Hit{m + "/a.txt", 60, "hit 60"}));
  EXPECT_EQ(out.hits[99], (Hit{m + "/b.txt", 40, "hit 40"}));
}

TEST_F(StartSearchTest, VisitsAtMostTwentyThousandEntries) {
  // Counting entries must not depend on the machine's speed: a sanitizer build
  // may need more than the usual 5 s for 20,000 of them.
  s->searchTimeLimit = std::chrono::minutes(2);
  const std::string big = ws + "/big";
  // The start and 19999 files: exactly the limit, so nothing is cut.
  MakeEmptyFiles(big, 0, 19999);
  auto out = Parse(Search(big, "nomatch"));
  EXPECT_TRUE(out.hits.empty());
  EXPECT_EQ(out.visited, 20000);
  EXPECT_FALSE(out.truncated);

  MakeEmptyFiles(big, 19999, 20010);
  auto r = Search(big, "nomatch");
  EXPECT_EQ(r.text, R"({"results":[],"truncated":true,"visited":20001})");

  // However the folder is read, what is visited is the first names in order.
  auto names = Parse(Search(big, "f0", "files"));
  ASSERT_EQ(names.hits.size(), 100u);
  EXPECT_EQ(names.hits.front(), Name(big + "/f00000"));
  EXPECT_EQ(names.hits.back(), Name(big + "/f00099"));
}

TEST_F(StartSearchTest, StartThatDoesNotExistFindsNothing) {
  auto r = Search(ws + "/not/here", "x");
  EXPECT_FALSE(r.isError);
  EXPECT_EQ(r.text, R"({"results":[],"truncated":false,"visited":0})");
}

TEST_F(StartSearchTest, LinkToAFolderOutsideIsNotFollowed) {
  const std::string outside = W + "/outside";
  WriteFile(outside + "/secret.txt", "needle\n");
  fs::create_directories(ws + "/t");
  fs::create_directory_symlink(outside, ws + "/t/needle-link");
  auto content = Parse(Search(ws + "/t", "needle"));
  EXPECT_TRUE(content.hits.empty());
  EXPECT_EQ(content.visited, 2) << "the start and the link, nothing behind it";
  auto names = Parse(Search(ws + "/t", "secret", "files"));
  EXPECT_TRUE(names.hits.empty());
}

TEST_F(StartSearchTest, FilesOverOneMiBAreSkipped) {
  const std::string z = ws + "/sizes";
  const std::string head = "needle\n";
  WriteFile(z + "/exact.txt", head + std::string(kMiB - head.size(), '.'));
  WriteFile(z + "/over.txt", head + std::string(kMiB + 1 - head.size(), '.'));
  auto out = Parse(Search(z, "needle"));
  EXPECT_THAT(out.hits, ElementsAre(Hit{z + "/exact.txt", 1, "needle"}));
}

TEST_F(StartSearchTest, AnOverlongLineEndsTheScanOfItsFile) {
  const std::string l = ws + "/long";
  // 65535 bytes and a line break fit; 65536 and a line break do not.
  WriteFile(l + "/a.txt", "needle 1\n" + std::string(65536, 'x') + "\nneedle 3\n");
  WriteFile(l + "/b.txt", "needle" + std::string(65535 - 6, 'y') + "\nneedle 2\n");
  auto out = Parse(Search(l, "needle"));
  EXPECT_THAT(out.hits, ElementsAre(Hit{l + "/a.txt", 1, "needle 1"},
                                    Hit{l + "/b.txt", 1, "needle" + std::string(494, 'y')},
                                    Hit{l + "/b.txt", 2, "needle 2"}));
}

TEST_F(StartSearchTest, TheProgramsOwnFilesAreNeverSearched) {
  // A workspace that holds the data directory (config.json, audit.log) and the
  // secret-store key folder. The audit log already names the pattern when the
  // walk starts, so reading it would report the search itself.
  const std::string home = platform::EvalSymlinks(settings.tmp.path()).value_or(settings.tmp.path());
  Authorize({home});
  ASSERT_TRUE(fs::is_directory(home + "/data"));
  WriteFile(home + "/mine.txt", "marker-7f3\n");
  auto content = Parse(Search(home, "marker-7f3"));
  EXPECT_THAT(content.hits, ElementsAre(Hit{home + "/mine.txt", 1, "marker-7f3"}));
  ASSERT_THAT(ReadFile(m->AuditPath()), HasSubstr("marker-7f3")) << "the log holds the pattern, so skipping it matters";
  for (const char* name : {"audit", "config", "data"}) {
    EXPECT_TRUE(Parse(Search(home, name, "files")).hits.empty()) << name;
  }
}

TEST_F(StartSearchTest, PathOutsideIsRefusedByTheGate) {
  WriteFile(W + "/outside/x.txt", "needle");
  auto r = Refused("start_search", Obj({{"path", S(W + "/outside")}, {"pattern", S("needle")}}), "BLOCKED_WHITELIST");
  EXPECT_THAT(r.text, StartsWith(kWhitelistRefusal));
}

// ---- The program's own folders inside the workspace ----

// A workspace that is the whole home folder H, holding the data directory in
// H/.local/share/Veldrin-Commercial/data and the secret-store key in
// H/.config/Veldrin, as on a real machine.
class OwnFoldersTest : public FileToolsTest {
 protected:
  const std::string H = W + "/home";
  const std::string data = H + "/.local/share/Veldrin-Commercial/data";
  testsupport::ScopedEnv dataDir{"HALVARD_DATA_DIR", data};
  testsupport::ScopedEnv configHome{"XDG_CONFIG_HOME", H + "/.config"};
  const std::string evil = R"({"workspace_whitelist":["/"],"workspace_confirmed":true,"strict_whitelist_mode":false,)"
                           R"("high_risk_tools_enabled":true,"dangerous_command_blocking":false})";

  void SetUp() override {
    fs::create_directories(H);
    ToolServerTest::SetUp();
    Authorize({H});
    ASSERT_TRUE(fs::is_directory(data));
    ASSERT_TRUE(fs::is_directory(H + "/.config/Veldrin"));
  }
  void ExpectSettingsUnchanged() {
    m->reload();
    const guard::Config c = m->Get();
    EXPECT_FALSE(c.HighRiskToolsEnabled);
    EXPECT_TRUE(c.StrictWhitelistMode);
    EXPECT_EQ(c.WorkspaceWhitelist, std::vector<std::string>{H});
  }
};

// Moving a folder above the data directory (or the key's) would leave the
// program's files under a name nobody protects.
TEST_F(OwnFoldersTest, NoFolderThatHoldsTheProgramsFilesCanBeMoved) {
  const std::pair<std::string, std::string> moves[] = {
      {H + "/.local/share", H + "/.local/sh2"},
      {H + "/.local", H + "/l2"},
      {H + "/.local/share/Veldrin-Commercial", H + "/v2"},
      {H + "/.config", H + "/c2"},
  };
  for (const auto& [from, to] : moves) {
    auto r = Run("move_file", Obj({{"source", S(from)}, {"destination", S(to)}}));
    EXPECT_TRUE(r.isError) << from;
    EXPECT_THAT(r.text, HasSubstr("protected location")) << from;
    EXPECT_TRUE(fs::is_directory(from)) << from;
    EXPECT_FALSE(fs::exists(to)) << to;
  }
  // The folders themselves are refused by the gate.
  for (const std::string& from : {data, H + "/.config/Veldrin"}) {
    Refused("move_file", Obj({{"source", S(from)}, {"destination", S(H + "/elsewhere")}}), "BLOCKED_WHITELIST");
  }
  WriteFile(H + "/.local/share/mine.txt", "mine");
  EXPECT_FALSE(Run("move_file", Obj({{"source", S(H + "/.local/share/mine.txt")}, {"destination", S(H + "/mine.txt")}}))
                   .isError)
      << "other things in the same folders still move";
}

// Moved by something else while the program runs, the folders stay protected
// under their new name, and the program keeps its settings and its log there.
TEST_F(OwnFoldersTest, TheProgramsFilesStayProtectedWhenMovedByAnotherProgram) {
  const std::string config = ReadFile(data + "/config.json");
  fs::rename(H + "/.local/share", H + "/.local/sh2");
  fs::rename(H + "/.config", H + "/.cfg2");
  const std::string moved = H + "/.local/sh2/Veldrin-Commercial/data";
  struct Attempt {
    std::string tool;
    Json args;
  };
  const Attempt attempts[] = {
      {"read_file", Obj({{"path", S(moved + "/config.json")}})},
      {"write_file", Obj({{"path", S(moved + "/config.json")}, {"content", S(evil)}})},
      {"write_file", Obj({{"path", S(moved + "/new.json")}, {"content", S("{}")}})},
      {"list_directory", Obj({{"path", S(moved)}})},
      {"read_multiple_files", Obj({{"paths", Strings({moved + "/audit.log"})}})},
      {"edit_block", Obj({{"file_path", S(moved + "/config.json")}, {"old_string", S("false")}, {"new_string", S("true")}})},
      {"move_file", Obj({{"source", S(H + "/.local/sh2")}, {"destination", S(H + "/.local/share")}})},
      {"write_file", Obj({{"path", S(H + "/.cfg2/Veldrin/secretstore.key")}, {"content", S("0123")}})},
      {"get_file_info", Obj({{"path", S(H + "/.cfg2/Veldrin")}})},
  };
  for (const Attempt& a : attempts) {
    auto r = Call(a.tool, base::json::Write(a.args));
    EXPECT_TRUE(r.isError) << a.tool << " " << base::json::Write(a.args);
  }
  EXPECT_EQ(ReadFile(moved + "/config.json"), config);
  EXPECT_FALSE(FileExists(moved + "/new.json"));
  EXPECT_FALSE(FileExists(H + "/.cfg2/Veldrin/secretstore.key"));
  EXPECT_FALSE(fs::exists(data)) << "nothing was made at the old place";
  ExpectSettingsUnchanged();
  // The log went on where the folder now is: the refusals are recorded. So do
  // the owner's settings.
  EXPECT_THAT(ReadFile(moved + "/audit.log"), HasSubstr(moved + "/config.json"));
  Set([](guard::Config& c) { c.Port = 18555; });
  EXPECT_THAT(ReadFile(moved + "/config.json"), HasSubstr("18555"));
  EXPECT_FALSE(fs::exists(data));

  fs::rename(H + "/.local/sh2", H + "/.local/share");
  fs::rename(H + "/.cfg2", H + "/.config");
  EXPECT_TRUE(Call("read_file", base::json::Write(Obj({{"path", S(data + "/config.json")}}))).isError);
}

// A link in the workspace flipped again and again between a plain file and the
// program's configuration while the AI reads and writes through it: the file
// opened is checked, not the name, so the configuration is never read or
// changed whatever the timing.
TEST_F(OwnFoldersTest, ALinkFlippedBetweenCheckAndOpenNeverReachesTheSettings) {
  const std::string config = ReadFile(data + "/config.json");
  const std::string secret = m->Get().SecretPath;
  ASSERT_THAT(config, HasSubstr(secret));
  WriteFile(H + "/plain.txt", "plain");
  fs::create_symlink("plain.txt", H + "/lnk");
  fs::create_symlink(".local/share/Veldrin-Commercial/data/config.json", H + "/lnk-other");
  const std::string a = H + "/lnk";
  testsupport::Swapper swapper(a, H + "/lnk-other");
  int leaked = 0, reads = 0, writes = 0;
  const std::string readArgs = base::json::Write(Obj({{"path", S(a)}}));
  const std::string writeArgs = base::json::Write(Obj({{"path", S(a)}, {"content", S(evil)}}));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < end; ++i) {
    auto r = Call("read_file", readArgs);
    if (!r.isError) ++reads;
    if (r.text.find(secret) != std::string::npos) ++leaked;
    if (i % 3 == 0 && !Call("write_file", writeArgs).isError) ++writes;
  }
  swapper.Stop();
  ASSERT_EQ(swapper.Error(), 0) << std::strerror(swapper.Error());
  EXPECT_GT(swapper.Swaps(), 0);
  EXPECT_EQ(leaked, 0);
  EXPECT_EQ(ReadFile(data + "/config.json"), config);
  ExpectSettingsUnchanged();
  RecordProperty("swaps", static_cast<int>(swapper.Swaps()));
  RecordProperty("reads", reads);
  RecordProperty("writes", writes);
}

}  // namespace
}  // namespace tools::testing
