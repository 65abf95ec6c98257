// File-tool cases that need Linux: POSIX modes and owners, symbolic links,
// modification times set to the nanosecond, TZ, and the program's folders in
// their XDG places.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>

#include "unit/tools/file_tools_fixture.h"
#include "unit/tools/toolserver_fixture.h"

namespace tools::testing {
namespace {

using testsupport::FileExists;
using testsupport::FileMode;
using testsupport::ListDir;
using testsupport::ReadFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

void SetMode(const std::string& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

bool IsSymlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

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
