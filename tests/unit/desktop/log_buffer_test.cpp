/*
 * Checks that a capped log keeps its newest entries in order and shows the same ones as text lines
 * and as records. The tests fill a buffer through Add and read it back with Recent and
 * RecentRecords; serialisation is checked on a record built by hand. Lines begin with the clock
 * time, so comparisons look only at the text after it.
 */
#include "desktop/log_buffer.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "support/testsupport.h"

namespace {

using namespace std::chrono;


TEST(LogBuffer, KeepsTheNewestCapEntriesOldestFirst) {
  desktop::LogBuffer buf(500);
  // One add more than the cap pushes out m1, so the 500 entries left run from m2 to m501.
  for (int i = 1; i <= 501; ++i) buf.Add("m" + std::to_string(i));
  auto lines = buf.Recent(500);
  auto records = buf.RecentRecords(500);
  ASSERT_EQ(lines.size(), 500u);
  ASSERT_EQ(records.size(), 500u);
  EXPECT_TRUE(lines.front().ends_with(" m2")) << lines.front();
  EXPECT_TRUE(lines.back().ends_with(" m501")) << lines.back();
  EXPECT_EQ(records.front().Message, "m2");
  EXPECT_EQ(records.back().Message, "m501");
  EXPECT_EQ(buf.Recent(0).size(), 500u);
}

TEST(LogBuffer, RecentBounds) {
  desktop::LogBuffer buf(10);
  for (const char* m : {"a", "b", "c"}) buf.Add(m);
  // Zero, a negative count or one above the stored number gives everything; otherwise the newest n
  // come back, so 2 of a, b, c gives b, c.
  struct Case {
    int n;
    std::vector<std::string> want;
  } cases[] = {
      {0, {"a", "b", "c"}},  {-1, {"a", "b", "c"}}, {1000, {"a", "b", "c"}},
      {3, {"a", "b", "c"}},  {2, {"b", "c"}},       {1, {"c"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> gotLines, gotRecords;
    for (const auto& l : buf.Recent(c.n)) gotLines.push_back(l.substr(l.find(' ') + 1));
    for (const auto& r : buf.RecentRecords(c.n)) gotRecords.push_back(r.Message);
    EXPECT_EQ(gotLines, c.want) << c.n;
    EXPECT_EQ(gotRecords, c.want) << c.n;
  }
  desktop::LogBuffer empty(10);
  EXPECT_TRUE(empty.Recent(0).empty());
  EXPECT_TRUE(empty.RecentRecords(5).empty());
}

TEST(LogBuffer, HandsOutCopies) {
  desktop::LogBuffer buf(2);
  buf.Add("one");
  // The later adds evict "one" from a buffer of two, so only a real copy still shows it.
  auto kept = buf.RecentRecords(0);
  buf.Add("two");
  buf.Add("three");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Message, "one");
}



TEST(LogBuffer, RecordsSerialiseWithTheirTwoKeys) {
  desktop::LogRecord r{"2026-03-14T09:05:07.12+08:00", "a <b> & c"};
  EXPECT_EQ(base::json::Write(desktop::ToJSON(r)),
            R"({"timestamp":"2026-03-14T09:05:07.12+08:00","message":"a \u003cb\u003e \u0026 c"})");
  EXPECT_EQ(base::json::Write(desktop::ToJSON(std::vector<desktop::LogRecord>{})), "[]");
}

TEST(LogBuffer, ConcurrentAddsKeepLinesAndRecordsTogether) {
  desktop::LogBuffer buf(50);
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&buf, t] {
      for (int i = 0; i < 200; ++i) buf.Add("w" + std::to_string(t) + "-" + std::to_string(i));
    });
  }
  for (int i = 0; i < 100; ++i) {
    EXPECT_LE(buf.Recent(0).size(), 50u);
    EXPECT_LE(buf.RecentRecords(0).size(), 50u);
  }
  // Destroying the jthreads joins them, so no Add can fall between the two reads compared below.
  writers.clear();
  auto lines = buf.Recent(0);
  auto records = buf.RecentRecords(0);
  ASSERT_EQ(lines.size(), 50u);
  ASSERT_EQ(records.size(), 50u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].substr(lines[i].find(' ') + 1), records[i].Message) << i;
  }
}

}  // namespace
