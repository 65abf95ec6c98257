// The settings file and the audit log under faults from outside: a disk that
// fills up and a process killed in the middle of a save.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/json.h"
#include "guard/manager.h"
#include "support/faults.h"
#include "support/testsupport.h"

namespace guard {
namespace {

using testsupport::ListDir;
using testsupport::ReadFile;

constexpr auto kNoReload = std::chrono::hours(1);

std::unique_ptr<Manager> Make() {
  auto m = NewManager({.reloadPeriod = kNoReload});
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Text());
  return m ? std::move(*m) : nullptr;
}

// A record longer than a memory page (over 4 KiB in two texts of 800
// three-byte characters), so the slack at the end of the log's last page on a
// full disk can never take it whole.
AuditEntry LongRecord(const std::string& tag) {
  std::string wide;
  for (int i = 0; i < 800; ++i) wide += "中";
  AuditEntry e;
  e.Action = "tool_call";
  e.Tool = "execute_command";
  e.Target = tag + wide;  // cut to 800 characters
  e.Reason = wide;
  e.Verdict = "ALLOWED";
  return e;
}

std::vector<std::string> Temps(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (auto& name : ListDir(dir)) {
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

struct DiskCase {
  const char* name;
  const char* file;  // the file that must stay byte for byte as it was
  // Writes once; the error the caller saw, or nullopt when it saw none.
  std::function<std::optional<std::string>(Manager&, int round)> write;
  // What the caller sees on a full disk (nullopt: the write never reports).
  std::function<void(const std::optional<std::string>& error, const std::string& dataDir)> expectError;
  std::function<void(const std::string& before, const std::string& after)> expectAfterFreeing;
};

TEST(SaveFaults, AFullDiskKeepsTheOldFileAndTheProgramGoesOn) {
  const DiskCase cases[] = {
      {"config.json save", "config.json",
       [](Manager& m, int round) -> std::optional<std::string> {
         Config c = m.Get();
         c.Port = 20000 + round;
         auto r = m.Save(c);
         if (r) return std::nullopt;
         return r.error().Text();
       },
       [](const std::optional<std::string>& error, const std::string& dataDir) {
         ASSERT_TRUE(error.has_value()) << "a save onto a full disk reported success";
         EXPECT_TRUE(error->starts_with("write " + dataDir + "/.config-")) << *error;
         EXPECT_TRUE(error->ends_with(": no space left on device")) << *error;
       },
       [](const std::string& before, const std::string& after) {
         EXPECT_NE(after, before);
         auto doc = base::json::Parse(after);
         ASSERT_TRUE(doc) << after;
         EXPECT_EQ(doc->Find("port")->AsInt64(), 20002);
       }},
      {"audit.log append", "audit.log",
       [](Manager& m, int round) -> std::optional<std::string> {
         m.LogAudit(LongRecord("round" + std::to_string(round)));
         return std::nullopt;  // a record that cannot be written is lost, never reported
       },
       [](const std::optional<std::string>& error, const std::string&) { EXPECT_FALSE(error.has_value()); },
       [](const std::string& before, const std::string& after) {
         ASSERT_TRUE(after.starts_with(before));
         std::string added = after.substr(before.size());
         ASSERT_TRUE(added.ends_with("\n"));
         EXPECT_EQ(added.find('\n'), added.size() - 1) << "one whole line expected";
         auto rec = base::json::Parse(added);
         ASSERT_TRUE(rec) << added;
         EXPECT_TRUE(rec->Find("target")->AsString().starts_with("round2")) << added;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string outcome = testsupport::OnSmallDataDir([&](const std::string& dataDir) {
      auto m = Make();
      ASSERT_TRUE(m);
      ASSERT_EQ(c.write(*m, 0), std::nullopt);  // the file exists before the disk fills
      const std::string path = dataDir + "/" + c.file;
      const std::string before = ReadFile(path);
      ASSERT_FALSE(before.empty());
      const Config inForce = m->Get();

      std::string filler = testsupport::FillDisk(dataDir);
      c.expectError(c.write(*m, 1), dataDir);
      EXPECT_EQ(ReadFile(path), before) << "the old file changed on a full disk";
      EXPECT_EQ(m->Get(), inForce) << "a failed save put its record in force";
      EXPECT_EQ(Temps(dataDir, ".config-"), std::vector<std::string>{});

      // Once there is room again the next write goes through.
      ASSERT_EQ(std::remove(filler.c_str()), 0);
      EXPECT_EQ(c.write(*m, 2), std::nullopt);
      c.expectAfterFreeing(before, ReadFile(path));
    });
    if (outcome.starts_with("skip: ")) GTEST_SKIP() << outcome.substr(6);
    EXPECT_EQ(outcome, "");
  }
}

// Records from many callers at once, as batches, onto a disk with room for a
// few of them: the log gains whole lines only, as many as fit.
TEST(SaveFaults, ConcurrentRecordsOntoANearlyFullDiskLeaveWholeLines) {
  std::string outcome = testsupport::OnSmallDataDir([&](const std::string& dataDir) {
    auto m = Make();
    ASSERT_TRUE(m);
    m->LogAudit(LongRecord("before"));
    const std::string path = dataDir + "/audit.log";
    const std::string before = ReadFile(path);
    std::string filler = testsupport::FillDisk(dataDir);
    // Room for about three records again.
    ASSERT_EQ(::truncate(filler.c_str(), std::filesystem::file_size(filler) - 3 * 5000), 0);
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < 10; ++i) m->LogAudit(LongRecord("t" + std::to_string(t) + "-" + std::to_string(i)));
        });
      }
    }
    const std::string after = ReadFile(path);
    ASSERT_TRUE(after.starts_with(before));
    std::string added = after.substr(before.size());
    ASSERT_FALSE(added.empty()) << "no record fitted into the room left";
    ASSERT_TRUE(added.ends_with("\n")) << "the log ends inside a record";
    size_t lines = 0;
    for (size_t at = 0; at < added.size(); ++lines) {
      size_t nl = added.find('\n', at);
      auto rec = base::json::Parse(std::string_view(added).substr(at, nl - at));
      ASSERT_TRUE(rec) << "line " << lines << " is not a whole record";
      at = nl + 1;
    }
    EXPECT_LT(lines, 80u);
  });
  if (outcome.starts_with("skip: ")) GTEST_SKIP() << outcome.substr(6);
  EXPECT_EQ(outcome, "");
}

// A process killed at a random moment while it saves the settings again and
// again leaves the old or the new document, whole. The temporary file of the
// interrupted save stays behind (nothing removes it later); it holds the start
// of a document and is readable by the owner alone.
TEST(SaveFaults, AKillDuringConfigSavesLeavesAWholeDocument) {
  testsupport::IsolatedSettings settings;
  const std::string dataDir = settings.tmp / "data";
  auto m = Make();
  ASSERT_TRUE(m);
  Config a = m->Get(), b = m->Get();
  a.Port = 21001;
  b.Port = 21002;
  b.HighRiskToolsEnabled = true;
  b.CpolarRegion = "cn_top";
  ASSERT_TRUE(m->Save(a));
  const std::string docA = ReadFile(m->ConfigPath());
  ASSERT_TRUE(m->Save(b));
  const std::string docB = ReadFile(m->ConfigPath());
  ASSERT_TRUE(m->Save(a));
  ASSERT_EQ(ReadFile(m->ConfigPath()), docA) << "saving the same record twice wrote other bytes";

  std::random_device seedSource;
  const unsigned seed = seedSource();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delayUs(0, 20000);
  SCOPED_TRACE("seed " + std::to_string(seed));
  int killed = 0;
  for (int round = 0; round < 200; ++round) {
    bool byKill = testsupport::KillDuring(
        std::chrono::microseconds(delayUs(rng)), [&] { (void)m->Save(a); },
        [&] {
          for (int i = 0; i < 100000; ++i) (void)m->Save(i % 2 ? a : b);
        });
    killed += byKill ? 1 : 0;
    const std::string now = ReadFile(m->ConfigPath());
    ASSERT_TRUE(now == docA || now == docB) << "round " << round << " left: " << now;
    ASSERT_TRUE(base::json::Parse(now));
  }
  EXPECT_EQ(killed, 200);
  for (const auto& name : Temps(dataDir, ".config-")) {
    const std::string partial = ReadFile(dataDir + "/" + name);
    EXPECT_TRUE(docA.starts_with(partial) || docB.starts_with(partial)) << name << ": " << partial;
    EXPECT_EQ(testsupport::FileMode(dataDir + "/" + name), 0600u) << name;
  }
  std::printf("[          ] %zu temporary files left by 200 kills\n", Temps(dataDir, ".config-").size());

  // The next start reads the last whole document, and leaves the temporary
  // files alone while they are young enough to belong to a save in progress.
  m.reset();
  const auto left = Temps(dataDir, ".config-");
  auto again = Make();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Get().Port == 21001 || again->Get().Port == 21002);
  EXPECT_EQ(Temps(dataDir, ".config-"), left);

  // Once they are older than any save, a start removes them.
  for (const auto& name : left) ASSERT_TRUE(testsupport::Backdate(dataDir + "/" + name, std::chrono::minutes(11)));
  again.reset();
  auto third = Make();
  ASSERT_TRUE(third);
  EXPECT_EQ(Temps(dataDir, ".config-"), std::vector<std::string>{});
  EXPECT_TRUE(third->Get().Port == 21001 || third->Get().Port == 21002);
}

}  // namespace
}  // namespace guard
