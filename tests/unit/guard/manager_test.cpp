/*
 * Runs the settings manager against real files in a temporary folder and checks what it loads,
 * refuses, normalises and writes back. Most tests go the same way: put a file in place or let the
 * manager create one, take a copy with Get, change it, hand it to Save, then compare both the file
 * and the settings in force. The periodic reload shares those settings, so most tests set its
 * period far too long to fire and call reload themselves. Two tests use a short period on purpose,
 * to watch the background task at work.
 */
#include "guard/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "base/json.h"
#include "secretstore/secretstore.h"
#include "platform/secret.h"
#include "support/testsupport.h"
#include "support/regex_matchers.h"

namespace guard {
namespace {

using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Long enough that the background reload does not run during a test, so the file is only read when
// the test asks for it.
constexpr auto kNoReload = std::chrono::hours(1);
// 48 hex digits, the same form as a generated path and above the minimum of 24, so loading keeps
// it as it is.
const std::string kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef";

// Gives each test its own settings folder. GoogleTest builds a new fixture object for every test,
// so no file or setting carries over from one to the next.
class ManagerTest : public ::testing::Test {
 protected:
  testsupport::IsolatedSettings settings;
  // Refers into the member above, which therefore has to be declared first.
  const TempDir& tmp = settings.tmp;

  std::string configPath() const { return tmp / "data/config.json"; }

  // A failed start is recorded here with its text and gives a null pointer. EXPECT does not end
  // the test, so callers must assert the pointer before they use it.
  std::unique_ptr<Manager> Make(std::chrono::milliseconds period = kNoReload) {
    auto m = NewManager({.reloadPeriod = period});
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Text());
    return m ? std::move(*m) : nullptr;
  }

  // Writes a starting "config.json" (with a valid secret path unless given).
  void Seed(const std::string& extraMembers) {
    // The extra text is pasted in directly after the secret path, so it must be empty or begin
    // with a comma, as in ",\"port\": 20000".
    std::filesystem::create_directories(tmp / "data");
    WriteFile(configPath(), "{\"secret_path\": \"" + kSecret + "\"" + extraMembers + "}");
  }

  // Lists the names in the data directory that begin with ".config-". Tests expect none once a
  // save has ended, whether it succeeded or failed.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> out;
    for (const auto& name : testsupport::ListDir(tmp / "data")) {
      if (name.rfind(".config-", 0) == 0) out.push_back(name);
    }
    return out;
  }
};

TEST_F(ManagerTest, FreshDataDirectoryGetsTheDefaultFile) {
  auto m = Make();
  ASSERT_TRUE(m);
  std::string text = ReadFile(configPath());
  std::smatch match;
  // The path is generated at the first start and can't be known beforehand, so it is taken from
  // the file and put into the expected text. All other members are compared literally.
  ASSERT_TRUE(std::regex_search(text, match, std::regex("\"secret_path\": \"([0-9a-f]{48})\"")));
  const std::string expected =
      "{\n"
      "  \"strict_whitelist_mode\": true,\n"
      "  \"file_tools_enabled\": true,\n"
      "  \"terminal_tools_enabled\": true,\n"
      "  \"high_risk_tools_enabled\": false,\n"
      "  \"workspace_whitelist\": [],\n"
      "  \"workspace_confirmed\": false,\n"
      "  \"dangerous_command_blocking\": true,\n"
      "  \"port\": 18927,\n"
      "  \"dashboard_port\": 18926,\n"
      "  \"secret_path\": \"" + match[1].str() + "\",\n"
      "  \"allow_legacy_token\": false,\n"
      "  \"tunnel_mode\": \"quick\",\n"
      "  \"custom_domain\": \"\"\n"
      "}";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(m->Get().SecretPath, match[1].str());
  // Where there are no POSIX permissions the optional is empty and the check is skipped.
  if (auto mode = testsupport::PosixMode(configPath())) {
    EXPECT_EQ(*mode, 0600u);
  }
  if (auto mode = testsupport::PosixMode(tmp / "data")) {
    EXPECT_EQ(*mode, 0700u);
  }
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_EQ(m->DataDir(), tmp / "data");
  EXPECT_EQ(m->AuditPath(), tmp / "data/audit.log");
}

TEST_F(ManagerTest, EnvironmentShapesTheDefaults) {
  // The mixed case shows that the value is compared without regard to case.
  ScopedEnv l{"MCP_ALLOW_LEGACY_TOKEN", "TrUe"};
  ScopedEnv t{"CLOUDFLARE_TUNNEL_MODE", "none"};
  ScopedEnv d{"CLOUDFLARE_CUSTOM_DOMAIN", "mcp.example.org"};
  auto m = Make();
  ASSERT_TRUE(m);
  Config c = m->Get();
  EXPECT_TRUE(c.AllowLegacyToken);
  EXPECT_EQ(c.TunnelMode, "none");
  EXPECT_EQ(c.CustomDomain, "mcp.example.org");
}

TEST_F(ManagerTest, SecretPathMcpIsReplacedAndShortOneIsKept) {
  std::filesystem::create_directories(tmp / "data");
  WriteFile(configPath(), R"({"secret_path": "mcp"})");
  {
    // The inner scope ends this manager before the file is rewritten for the next one.
    auto m = Make();
    ASSERT_TRUE(m);
    EXPECT_THAT(m->Get().SecretPath, testsupport::FullyMatches("[0-9a-f]{48}"));
  }
  WriteFile(configPath(), R"({"secret_path": "abcdefghij"})");
  auto m = Make();
  ASSERT_TRUE(m);
  Config c = m->Get();
  EXPECT_EQ(c.SecretPath, "abcdefghij");
  c.HighRiskToolsEnabled = true;
  EXPECT_TRUE(m->Save(c)) << "the stored short path stays acceptable";
  // Also ten characters, like the stored path, but different. Only a short path that is already
  // stored is let through; a new one must meet the minimum length.
  c.SecretPath = "klmnopqrst";
  auto r = m->Save(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "连接路径至少 24 位，不能包含空格或路径分隔符");
}

struct RejectCase {
  const char* name;
  std::function<void(Config&, const TempDir&)> change;
  std::string error;  // a trailing "*" means the error starts with the rest
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class SaveRejects : public ManagerTest, public ::testing::WithParamInterface<RejectCase> {};

// Saves a good configuration first, then applies one bad change to a copy of it. A refusal must
// leave the file, the settings in force and the directory as they were.
TEST_P(SaveRejects, WithItsTextAndChangesNothing) {
  auto m = Make();
  ASSERT_TRUE(m);
  Config good = m->Get();
  // A stored token gives the file and the settings something beyond the defaults that a refused
  // save could lose.
  good.CpolarToken = "stored-cpolar";
  ASSERT_TRUE(m->Save(good));
  const std::string before = ReadFile(configPath());
  const Config inForce = m->Get();

  Config bad = inForce;
  GetParam().change(bad, tmp);
  auto r = m->Save(bad);
  ASSERT_FALSE(r);
  const std::string& want = GetParam().error;
  // A leading star asks for a prefix match only, because the rest of such a message holds a path
  // in the temporary folder that differs from run to run.
  if (want[0] == '*') {
    EXPECT_THAT(r.error().Text(), StartsWith(want.substr(1)));
  } else {
    EXPECT_EQ(r.error().Text(), want);
  }
  EXPECT_EQ(ReadFile(configPath()), before);
  EXPECT_EQ(m->Get(), inForce);
  EXPECT_TRUE(TempFiles().empty());
}

const std::string kPorts = "端口必须在 1–65535 之间";
const std::string kPath = "连接路径至少 24 位，不能包含空格或路径分隔符";
const std::string kControl = "隧道 Token 不能包含换行或制表符";
const std::string kSub = "cpolar 保留名称只能包含小写字母、数字与连字符，最多 63 位";
const std::string kRegion = "cpolar 地区参数只能包含小写字母、数字与下划线，例如 cn_top、cn、us";

// Each case breaks one rule and keeps the others, so the expected text can come from that check
// alone. The slash case, for example, has 31 characters and so passes the minimum of 24; only the
// separator is wrong. The limits are tested one step beyond: 64 characters for the subdomain and
// 33 for the region. The last argument turns the case names into test names, which is why they
// hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Checks, SaveRejects,
    ::testing::Values(
        RejectCase{"PortZero", [](Config& c, const TempDir&) { c.Port = 0; }, kPorts},
        RejectCase{"PortTooBig", [](Config& c, const TempDir&) { c.Port = 70000; }, kPorts},
        RejectCase{"DashboardNegative", [](Config& c, const TempDir&) { c.DashboardPort = -1; }, kPorts},
        RejectCase{"SamePorts", [](Config& c, const TempDir&) { c.DashboardPort = c.Port; }, "控制面板与连接服务不能使用同一端口"},
        RejectCase{"NewShortPath", [](Config& c, const TempDir&) { c.SecretPath = "abcdefghij"; }, kPath},
        RejectCase{"EmptyPath", [](Config& c, const TempDir&) { c.SecretPath = ""; }, kPath},
        RejectCase{"QuestionMark", [](Config& c, const TempDir&) { c.SecretPath = std::string(29, 'a') + "?"; }, kPath},
        RejectCase{"Space", [](Config& c, const TempDir&) { c.SecretPath = "a b" + std::string(27, 'c'); }, kPath},
        RejectCase{"Slash", [](Config& c, const TempDir&) { c.SecretPath = std::string(30, 'a') + "/"; }, kPath},
        RejectCase{"Backslash", [](Config& c, const TempDir&) { c.SecretPath = std::string(30, 'a') + "\\"; }, kPath},
        RejectCase{"Hash", [](Config& c, const TempDir&) { c.SecretPath = "#" + std::string(30, 'a'); }, kPath},
        RejectCase{"Tab", [](Config& c, const TempDir&) { c.SecretPath = std::string(30, 'a') + "\t"; }, kPath},
        RejectCase{"Newline", [](Config& c, const TempDir&) { c.SecretPath = std::string(30, 'a') + "\n"; }, kPath},
        RejectCase{"RelativeEntry", [](Config& c, const TempDir&) { c.WorkspaceWhitelist = {"Work"}; c.WorkspaceConfirmed = true; },
                   "白名单目录必须为绝对路径"},
        RejectCase{"MissingEntry",
                   [](Config& c, const TempDir& t) { c.WorkspaceWhitelist = {"  " + (t / "nowhere") + " "}; c.WorkspaceConfirmed = true; },
                   "*白名单目录不存在: "},
        RejectCase{"EntryIsAFile",
                   [](Config& c, const TempDir& t) { c.WorkspaceWhitelist = {t / "data/config.json"}; c.WorkspaceConfirmed = true; },
                   "*白名单目录不存在: "},
        RejectCase{"UnknownTunnel", [](Config& c, const TempDir&) { c.TunnelMode = "ngrok"; }, "不支持的隧道服务商"},
        RejectCase{"TunnelModeCase", [](Config& c, const TempDir&) { c.TunnelMode = "Quick"; }, "不支持的隧道服务商"},
        RejectCase{"CpolarInnerTab", [](Config& c, const TempDir&) { c.CpolarToken = "ab\tcd"; }, kControl},
        RejectCase{"NatappInnerNewline", [](Config& c, const TempDir&) { c.NatappToken = "ab\ncd"; }, kControl},
        RejectCase{"NatappInnerCR", [](Config& c, const TempDir&) { c.NatappToken = "ab\rcd"; }, kControl},
        RejectCase{"Subdomain64", [](Config& c, const TempDir&) { c.CpolarSubdomain = std::string(64, 'a'); }, kSub},
        RejectCase{"SubdomainCapital", [](Config& c, const TempDir&) { c.CpolarSubdomain = "Myname"; }, kSub},
        RejectCase{"SubdomainUnderscore", [](Config& c, const TempDir&) { c.CpolarSubdomain = "my_name"; }, kSub},
        RejectCase{"Region33", [](Config& c, const TempDir&) { c.CpolarRegion = std::string(33, 'a'); }, kRegion},
        RejectCase{"RegionHyphen", [](Config& c, const TempDir&) { c.CpolarRegion = "cn-top"; }, kRegion}),
    [](const auto& info) { return std::string(info.param.name); });

// The "*" cases name the entry; check that part here.
TEST_F(ManagerTest, MissingEntryIsNamedTrimmed) {
  auto m = Make();
  ASSERT_TRUE(m);
  Config c = m->Get();
  c.WorkspaceConfirmed = true;
  c.WorkspaceWhitelist = {"  " + (tmp / "nowhere") + " "};
  auto r = m->Save(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "白名单目录不存在: " + (tmp / "nowhere"));
}

TEST_F(ManagerTest, SaveNormalisesWhatItKeeps) {
  std::filesystem::create_directories(tmp / "work/sub");
  auto m = Make();
  ASSERT_TRUE(m);
  Config c = m->Get();
  c.WorkspaceConfirmed = true;
  // Four entries become two: the blank and the empty one are dropped, the others lose their
  // surrounding blanks (the ideographic space too), the trailing slash and the dot segments.
  c.WorkspaceWhitelist = {" \t" + (tmp / "work") + "/ \u3000", "   ", "", tmp / "work/sub/../sub/."};
  c.TunnelMode = "";
  c.TunnelToken = "  cf\ttoken  ";  // the Cloudflare token may hold inner tabs
  c.CustomDomain = " mcp.example.org ";
  // 65 characters as given, but 63 after trimming, which is just allowed. This holds only if
  // trimming comes before the length check. A hyphen at the end is accepted.
  c.CpolarSubdomain = " " + std::string(62, 'a') + "- ";
  c.CpolarRegion = " cn_top ";
  // The second Save runs only when the first has failed, to fetch its error text for the message.
  ASSERT_TRUE(m->Save(c)) << m->Save(c).error().Text();
  Config got = m->Get();
  EXPECT_EQ(got.WorkspaceWhitelist, (std::vector<std::string>{tmp / "work", tmp / "work/sub"}));
  EXPECT_EQ(got.TunnelMode, "quick");
  EXPECT_EQ(got.TunnelToken, "cf\ttoken");
  EXPECT_EQ(got.CustomDomain, "mcp.example.org");
  EXPECT_EQ(got.CpolarSubdomain, std::string(62, 'a') + "-");
  EXPECT_EQ(got.CpolarRegion, "cn_top");
}

TEST_F(ManagerTest, TokensAreStoredProtectedKeptAndCleared) {
  auto m = Make();
  ASSERT_TRUE(m);
  Config c = m->Get();
  c.TunnelToken = "cf-secret";
  c.CpolarToken = " cpolar-secret ";
  c.NatappToken = "natapp-secret";
  ASSERT_TRUE(m->Save(c));

  std::string text = ReadFile(configPath());
  // Besides the secrets themselves, the plain key names and the clear flags must be absent. The
  // quotes around the names keep "tunnel_token" from matching "tunnel_token_dpapi".
  for (const char* plain : {"cf-secret", "cpolar-secret", "natapp-secret", "\"tunnel_token\"", "\"cpolar_token\"",
                            "\"natapp_token\"", "clear_"}) {
    EXPECT_THAT(text, ::testing::Not(HasSubstr(plain)));
  }
  auto doc = base::json::Parse(text);
  ASSERT_TRUE(doc);
  const auto* sealed = doc->Find("cpolar_token_dpapi");
  ASSERT_TRUE(sealed && sealed->IsString());
  // If unprotecting fails, the empty fallback makes the comparison fail instead of throwing.
  EXPECT_EQ(secretstore::Unprotect(sealed->AsString()).value_or(""), "cpolar-secret");
  EXPECT_EQ(m->Get().CpolarToken, "cpolar-secret");

  // An empty token keeps the stored one; the clear flag erases it.
  Config keep = m->Get();
  // Blanks are trimmed first, so this counts as empty and keeps the stored token too.
  keep.CpolarToken = "  ";
  keep.TunnelToken = "";
  ASSERT_TRUE(m->Save(keep));
  EXPECT_EQ(m->Get().CpolarToken, "cpolar-secret");
  EXPECT_EQ(m->Get().TunnelToken, "cf-secret");

  Config clear = m->Get();
  clear.CpolarToken = "";
  clear.ClearCpolarToken = true;
  // The copy from Get still holds "cf-secret" here, so this also shows that the clear flag wins
  // over a token that is not empty.
  clear.ClearTunnelToken = true;
  clear.ClearNatappToken = true;
  ASSERT_TRUE(m->Save(clear));
  Config got = m->Get();
  EXPECT_EQ(got.CpolarToken, "");
  EXPECT_EQ(got.TunnelToken, "");
  EXPECT_EQ(got.NatappToken, "");
  // The flags act once. If they stayed set, the next save made from a copy would erase the token
  // it brings.
  EXPECT_FALSE(got.ClearCpolarToken || got.ClearTunnelToken || got.ClearNatappToken);
  text = ReadFile(configPath());
  EXPECT_THAT(text, ::testing::Not(HasSubstr("_dpapi")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("clear_")));

  // What was saved survives a restart.
  Config again = m->Get();
  again.NatappToken = "n2";
  ASSERT_TRUE(m->Save(again));
  // Ends the first manager, so the second can only know the token from the file.
  m.reset();
  auto m2 = Make();
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->Get().NatappToken, "n2");
}

TEST_F(ManagerTest, PendingWhitelistIsHiddenAndKept) {
  std::filesystem::create_directories(tmp / "a");
  std::filesystem::create_directories(tmp / "b");
  // Quote escapes the paths for JSON, which matters where they contain backslashes.
  Seed(",\"workspace_whitelist\": [" + base::json::Quote(tmp / "a") + ", " + base::json::Quote(tmp / "b") + "]");
  auto m = Make();
  ASSERT_TRUE(m);
  Config c = m->Get();
  // The file does not confirm its list, so callers see none. Saving that empty copy must not be
  // taken as a wish to delete the two stored directories.
  EXPECT_TRUE(c.WorkspaceWhitelist.empty());
  c.HighRiskToolsEnabled = true;
  ASSERT_TRUE(m->Save(c));
  auto doc = base::json::Parse(ReadFile(configPath()));
  ASSERT_TRUE(doc);
  const auto* list = doc->Find("workspace_whitelist");
  ASSERT_TRUE(list && list->IsArray());
  ASSERT_EQ(list->Items().size(), 2u);
  EXPECT_EQ(list->Items()[0].AsString(), tmp / "a");

  Config confirm = m->Get();
  confirm.WorkspaceConfirmed = true;
  // Once confirmed, the list given replaces the pending one entirely, so the first directory is
  // gone.
  confirm.WorkspaceWhitelist = {tmp / "b"};
  ASSERT_TRUE(m->Save(confirm));
  EXPECT_EQ(m->Get().WorkspaceWhitelist, std::vector<std::string>{tmp / "b"});
}

TEST_F(ManagerTest, DeletedWhitelistDirectoryBlocksEverySave) {
  std::filesystem::create_directories(tmp / "gone");
  auto m = Make();
  ASSERT_TRUE(m);
  Config c = m->Get();
  c.WorkspaceConfirmed = true;
  c.WorkspaceWhitelist = {tmp / "gone"};
  ASSERT_TRUE(m->Save(c));
  std::filesystem::remove(tmp / "gone");
  Config next = m->Get();
  // The change has nothing to do with the list, yet the save is refused, because the whole
  // configuration is checked again and not just what differs.
  next.Port = 20000;
  auto r = m->Save(next);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "白名单目录不存在: " + (tmp / "gone"));
}

TEST_F(ManagerTest, BadFilesLeaveTheLastGoodSettings) {
  Seed(",\"port\": 20000");
  auto m = Make();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->Get().Port, 20000);
  // Each content is refused as a whole, so the port stays 20000 and the secret path stays too. The
  // form 1e4 is refused although its value is a whole number.
  for (const std::string& bad : {
           std::string("{\"port\": 30000,"),              // truncated
           std::string("not json"),                       //
           std::string("{\"port\": \"30000\"}"),          // wrong type
           std::string("{\"port\": 30000.5}"),            // not an integer
           std::string("{\"port\": 1e4}"),                //
           std::string("{\"port\": 99999999999999999999}"),  // out of range
           std::string("{\"file_tools_enabled\": 1}"),   //
           std::string("{\"workspace_whitelist\": [1]}"),  //
           std::string("{\"workspace_whitelist\": \"/tmp\"}"),
           std::string("[1, 2]"),
           std::string(""),
       }) {
    WriteFile(configPath(), bad);
    m->reload();
    EXPECT_EQ(m->Get().Port, 20000) << bad;
    EXPECT_EQ(m->Get().SecretPath, kSecret) << bad;
  }
  std::filesystem::remove(configPath());
  // A missing file is treated like a bad one: the settings in force stay and the defaults do not
  // come back.
  m->reload();
  EXPECT_EQ(m->Get().Port, 20000);
}

TEST_F(ManagerTest, ReloadAppliesFileOverDefaults) {
  Seed("");
  auto m = Make();
  ASSERT_TRUE(m);
  // Capitalised and unknown keys, nulls, duplicates (the last wins).
  WriteFile(configPath(), "{\"secret_path\": \"" + kSecret +
                              "\", \"PORT\": 21000, \"mystery\": {\"a\": [1]}, \"dashboard_port\": null,"
                              " \"tunnel_mode\": \"none\", \"tunnel_mode\": \"cpolar\", \"workspace_whitelist\": null}");
  m->reload();
  Config c = m->Get();
  EXPECT_EQ(c.Port, 21000);
  // A null leaves the default in place, as if the key were not there.
  EXPECT_EQ(c.DashboardPort, 18926);
  EXPECT_EQ(c.TunnelMode, "cpolar");
  EXPECT_TRUE(c.WorkspaceWhitelist.empty());
}

TEST_F(ManagerTest, PlainTokenIsProtectedWithinOnePeriod) {
  Seed(",\"cpolar_token\": \"plain-cpolar\"");
  auto m = Make(std::chrono::milliseconds(50));
  ASSERT_TRUE(m);
  // The first load already rewrites it; spoil that and let the periodic task do it again.
  WriteFile(configPath(), "{\"secret_path\": \"" + kSecret + "\", \"natapp_token\": \"plain-natapp\"}");
  // The background task does the rewriting, so the test polls the file until the protected key
  // shows up.
  ASSERT_TRUE(testsupport::Eventually([&] { return ReadFile(configPath()).find("natapp_token_dpapi") != std::string::npos; }));
  std::string text = ReadFile(configPath());
  EXPECT_THAT(text, ::testing::Not(HasSubstr("plain-natapp")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("\"natapp_token\"")));
  EXPECT_EQ(m->Get().NatappToken, "plain-natapp");
}

TEST_F(ManagerTest, TokenFromAnotherKeyIsDroppedButKeptInTheFile) {
  // Folds both a failed lookup and a system without a key file into "no path", and skips then,
  // since the test needs a second key in another folder.
  if (!platform::SecretKeyPath().value_or(std::nullopt)) GTEST_SKIP() << "the system's key belongs to the user, not to a folder";
  std::string foreign;
  {
    TempDir other;
    // Moves the key's folder for this scope only, so the token is sealed with a key that the
    // manager made below does not have.
    ScopedEnv otherKey{"XDG_CONFIG_HOME", other.path()};
    foreign = secretstore::Protect("someone-elses").value();
  }
  Seed(",\"tunnel_token_dpapi\": \"" + foreign + "\", \"cpolar_token_dpapi\": \"%%%\"");
  auto m = Make();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Get().TunnelToken, "");
  EXPECT_EQ(m->Get().CpolarToken, "");
  // The unreadable token is empty in memory, but its sealed text stays in the file, so it is not
  // lost if the right key comes back.
  EXPECT_THAT(ReadFile(configPath()), HasSubstr(foreign));
}

TEST_F(ManagerTest, EnvironmentWinsOverSavedValuesAtEveryLoad) {
  ScopedEnv t{"CLOUDFLARE_TUNNEL_MODE", "none"};
  ScopedEnv tok{"CLOUDFLARE_TUNNEL_TOKEN", "env-token"};
  ScopedEnv l{"MCP_ALLOW_LEGACY_TOKEN", "1"};
  auto m = Make();
  ASSERT_TRUE(m);
  Config c = m->Get();
  c.TunnelMode = "quick";
  c.AllowLegacyToken = false;
  ASSERT_TRUE(m->Save(c));
  // The file receives the saved value, and Get returns it as well until the next load puts the
  // environment over it again.
  EXPECT_THAT(ReadFile(configPath()), HasSubstr("\"tunnel_mode\": \"quick\""));
  EXPECT_EQ(m->Get().TunnelMode, "quick");
  m->reload();
  EXPECT_EQ(m->Get().TunnelMode, "none");
  EXPECT_TRUE(m->Get().AllowLegacyToken);
  EXPECT_EQ(m->Get().TunnelToken, "env-token");
}

TEST_F(ManagerTest, FailedWriteChangesNothing) {
  auto m = Make();
  ASSERT_TRUE(m);
  const Config before = m->Get();
  // A directory in the file's place makes the final rename fail, even for root.
  std::filesystem::remove(configPath());
  // The inner directory keeps the target from being empty, so a rename can't simply replace it.
  std::filesystem::create_directories(tmp / "data/config.json/inside");
  Config c = before;
  c.Port = 20001;
  auto r = m->Save(c);
  ASSERT_FALSE(r);
  // The prefix shows that the save got as far as its last step, so the temporary file had been
  // written and must have been removed again.
  EXPECT_THAT(r.error().Text(), StartsWith("rename "));
  EXPECT_EQ(m->Get(), before);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(ManagerTest, UnwritableDataDirectoryFailsTheStart) {
  WriteFile(tmp / "file", "");
  // The parent of this directory is a regular file, so it can't be created whatever rights the
  // user has.
  ScopedEnv d{"HALVARD_DATA_DIR", tmp / "file/data"};
  auto m = NewManager({.reloadPeriod = kNoReload});
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().Text(), StartsWith("save config: "));
}

TEST_F(ManagerTest, InvalidPortWithoutSecretPathFailsTheStart) {
  std::filesystem::create_directories(tmp / "data");
  // Without a secret path the start has to generate one and save it. That save checks the whole
  // configuration and refuses port 0, so the start fails and the file keeps its text.
  WriteFile(configPath(), R"({"port": 0})");
  auto m = NewManager({.reloadPeriod = kNoReload});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "save config: 端口必须在 1–65535 之间");
  EXPECT_EQ(ReadFile(configPath()), R"({"port": 0})");
}

// The reload task must never put an older file content over a save that
// finished meanwhile.
TEST_F(ManagerTest, ReloadNeverUndoesASave) {
  // With a period this short, reloads fall between and during the saves. One that read the file
  // before a save and applied it afterwards would bring back the old port.
  auto m = Make(std::chrono::milliseconds(1));
  ASSERT_TRUE(m);
  for (int i = 0; i < 200; ++i) {
    Config c = m->Get();
    // Every round uses a new number, from 20000 to 20199, so a stale value can't pass for the one
    // just saved.
    c.Port = 20000 + i;
    ASSERT_TRUE(m->Save(c));
    ASSERT_EQ(m->Get().Port, 20000 + i);
  }
}

}  // namespace
}  // namespace guard
