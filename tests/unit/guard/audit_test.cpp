#include "guard/audit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "guard/manager.h"
#include "support/testsupport.h"

namespace guard {
namespace {

using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;

const std::string kSecretPath = "secretpath0123456789abcdef0123456789abcdef";

class AuditTest : public ::testing::Test {
 protected:
  testsupport::IsolatedSettings settings;
  std::unique_ptr<Manager> m;

  void SetUp() override {
    m = NewManager({.reloadPeriod = std::chrono::hours(1)}).value();
    Config c = m->Get();
    c.SecretPath = kSecretPath;
    c.TunnelToken = "cf-token-value";
    ASSERT_TRUE(m->Save(c));
  }

  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(m->AuditPath()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

struct MaskCase {
  const char* name;
  std::string in;
  std::string out;
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class Masking : public AuditTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(Masking, HidesSecrets) { EXPECT_EQ(m->RedactAuditText(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Table, Masking,
    ::testing::Values(
        MaskCase{"SecretPath", "POST /" + kSecretPath + "/x", "POST /[已隐藏]/x"},
        MaskCase{"TunnelTokenTwice", "a cf-token-value b cf-token-value", "a [已隐藏] b [已隐藏]"},
        MaskCase{"NothingForEmptyToken", "plain words stay", "plain words stay"},
        MaskCase{"BearerThenKey", "Authorization: Bearer abc.def-123", "Authorization: [已隐藏] [已隐藏]"},
        MaskCase{"BearerAlone", "send bearer xyz=/+ now", "send Bearer [已隐藏] now"},
        MaskCase{"QueryKey", "api_key=abc123&user=bob", "api_key=[已隐藏]&user=bob"},
        MaskCase{"QuotedValue", "password: \"two words\" rest", "password: [已隐藏] rest"},
        MaskCase{"SingleQuoted", "'secret' = 'x y'", "'secret' = [已隐藏]"},
        MaskCase{"JsonStyle", R"({"access_token":"abc","n":1})", R"({"access_token":[已隐藏],"n":1})"},
        MaskCase{"SuffixKey", "exit_code=1", "exit_code=[已隐藏]"},
        MaskCase{"StateAndCode", "state=xyz;code=abc,next", "state=[已隐藏];code=[已隐藏],next"},
        MaskCase{"UrlCredentials", "https://user:pa55@example.org/path", "https://[已隐藏]@example.org/path"},
        MaskCase{"UrlWithoutPassword", "http://example.org/a@b", "http://example.org/a@b"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AuditTest, LongTextsAreCutAt800Characters) {
  EXPECT_EQ(m->RedactAuditText(std::string(800, 'x')), std::string(800, 'x'));
  EXPECT_EQ(m->RedactAuditText(std::string(1000, 'x')), std::string(800, 'x') + "…");
  // Characters, not bytes: 801 three-byte characters become 800 of them.
  std::string wide;
  for (int i = 0; i < 801; ++i) wide += "中";
  std::string want;
  for (int i = 0; i < 800; ++i) want += "中";
  EXPECT_EQ(m->RedactAuditText(wide), want + "…");
}

TEST_F(AuditTest, RecordLineFormat) {
  AuditEntry e;
  e.Timestamp = "2025-03-01T08:09:10Z";
  e.Action = "tools/call";
  e.Tool = "read_file";
  e.Target = "/w/<a>&b\u2028" + kSecretPath + "\xff";
  e.Verdict = "ALLOWED";
  m->LogAudit(e);
  e.OperationID = "op1";
  e.ClientName = "client token=abc";
  e.ClientVersion = "1.0";
  e.Phase = "finished";
  e.StartedAt = "2025-03-01T08:09:09.5+08:00";
  e.Reason = "note";
  e.DurationMs = 42;
  e.Target = "t";
  m->LogAudit(e);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"({"timestamp":"2025-03-01T08:09:10Z","action":"tools/call","tool":"read_file",)"
            R"("target":"/w/\u003ca\u003e\u0026b\u2028[已隐藏]\ufffd","verdict":"ALLOWED","duration_ms":0})");
  EXPECT_EQ(lines[1],
            R"({"operation_id":"op1","client_name":"client token=[已隐藏]","client_version":"1.0","phase":"finished",)"
            R"("started_at":"2025-03-01T08:09:09.5+08:00","timestamp":"2025-03-01T08:09:10Z","action":"tools/call",)"
            R"("tool":"read_file","target":"t","verdict":"ALLOWED","reason":"note","duration_ms":42})");
  EXPECT_EQ(testsupport::FileMode(m->AuditPath()), 0600u);
}

TEST_F(AuditTest, EmptyTimestampGetsCurrentUtcTime) {
  AuditEntry e;
  e.Action = "activity";
  e.Verdict = "RUNNING";
  m->LogAudit(e);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(R"(\{"timestamp":"20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z",.*)"));
}

TEST_F(AuditTest, AppendsToWhatIsThere) {
  testsupport::WriteFile(m->AuditPath(), "earlier line\n");
  AuditEntry e;
  e.Action = "activity";
  m->LogAudit(e);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
}

TEST_F(AuditTest, UnwritableLogLosesTheRecordQuietly) {
  std::filesystem::create_directories(m->AuditPath());  // a directory where the file should be
  AuditEntry e;
  e.Action = "activity";
  m->LogAudit(e);  // must return normally
  EXPECT_TRUE(std::filesystem::is_directory(m->AuditPath()));
}

TEST_F(AuditTest, ConcurrentRecordsStayWholeLines) {
  constexpr int kThreads = 8, kEach = 300;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          AuditEntry e;
          e.Action = "tools/call";
          e.OperationID = std::to_string(t) + "-" + std::to_string(i);
          e.Target = std::string(700, static_cast<char>('a' + t));
          m->LogAudit(e);
        }
      });
    }
  }
  auto lines = Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::string> ids;
  for (const auto& line : lines) {
    auto doc = base::json::Parse(line);
    ASSERT_TRUE(doc) << line.substr(0, 80);
    const auto* target = doc->Find("target");
    ASSERT_TRUE(target);
    EXPECT_EQ(target->AsString(), std::string(700, target->AsString()[0]));
    ids.insert(doc->Find("operation_id")->AsString());
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace guard
