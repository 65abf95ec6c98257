// Group commit of the audit log: every record written once and whole, before
// its caller goes on, in each caller's order, with callers that arrive during
// a write sharing the next append.
#include "guard/audit_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace guard {
namespace {

std::vector<std::string> SplitLines(std::string_view data) {
  std::vector<std::string> out;
  while (!data.empty()) {
    size_t nl = data.find('\n');
    out.emplace_back(data.substr(0, nl));
    data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
  }
  return out;
}

// What the appends received, in order.
struct Sink {
  std::mutex mu;
  std::vector<std::string> appends;
  std::vector<std::string> lines;
  bool Has(const std::string& line) {
    std::lock_guard l(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  void Take(std::string_view data) {
    std::lock_guard l(mu);
    appends.emplace_back(data);
    for (auto& line : SplitLines(data)) lines.push_back(std::move(line));
  }
};

// The append of one record ("first") held until Open, so a test can make
// callers arrive while a write is under way.
class HeldAppend {
 public:
  // Passes every append to `then` once "first" has been let through.
  explicit HeldAppend(std::function<base::Result<void>(std::string_view)> then) : then_(std::move(then)) {}
  base::Result<void> operator()(std::string_view data) {
    if (data == "first\n") {
      inside_ = true;
      std::unique_lock l(mu_);
      cv_.wait_for(l, std::chrono::seconds(10), [&] { return open_; });
    }
    return then_(data);
  }
  // Waits (bounded) until the held append has begun.
  bool WaitInside() {
    for (int i = 0; i < 5000 && !inside_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return inside_.load();
  }
  void Open() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::function<base::Result<void>(std::string_view)> then_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::atomic<bool> inside_{false};
};

TEST(AuditWriter, EveryRecordIsWrittenOnceBeforeItsCallerGoesOnInItsCallersOrder) {
  constexpr int kThreads = 8, kEach = 400;
  Sink sink;
  AuditWriter writer([&](std::string_view data) -> base::Result<void> {
    sink.Take(data);
    return {};
  });
  std::atomic<int> notYetWritten{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // As a call writes them: two records handed over, then one waited for.
        for (int i = 0; i < kEach; i += 3) {
          std::vector<std::string> call;
          for (int k = i; k < i + 3 && k < kEach; ++k) call.push_back(std::to_string(t) + ":" + std::to_string(k));
          for (size_t k = 0; k < call.size(); ++k) writer.Write(call[k] + "\n", k + 1 == call.size());
          for (const auto& line : call) {
            if (!sink.Has(line)) notYetWritten.fetch_add(1);
          }
        }
      });
    }
  }
  EXPECT_EQ(notYetWritten.load(), 0) << "a caller went on before its records were written";
  ASSERT_EQ(sink.lines.size(), static_cast<size_t>(kThreads * kEach));
  std::map<int, int> next;  // thread -> next index expected
  for (const auto& line : sink.lines) {
    int t = std::stoi(line.substr(0, line.find(':')));
    int i = std::stoi(line.substr(line.find(':') + 1));
    EXPECT_EQ(i, next[t]) << "thread " << t << "'s records out of order";
    next[t] = i + 1;
  }
  for (const auto& a : sink.appends) EXPECT_TRUE(a.ends_with("\n")) << "an append ended inside a record";
}

TEST(AuditWriter, CallersArrivingDuringAWriteShareTheNextAppend) {
  constexpr int kLater = 7;
  Sink sink;
  HeldAppend held([&](std::string_view data) -> base::Result<void> {
    sink.Take(data);
    return {};
  });
  AuditWriter writer(std::ref(held));
  std::jthread first([&] { writer.Write("first\n"); });
  // The first write is under way (held) before the others come.
  ASSERT_TRUE(held.WaitInside());
  std::atomic<int> started{0};
  std::vector<std::jthread> later;
  for (int t = 0; t < kLater; ++t) {
    later.emplace_back([&, t] {
      started.fetch_add(1);
      writer.Write("later " + std::to_string(t) + "\n");
    });
  }
  for (int i = 0; i < 5000 && started.load() < kLater; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let them reach the hand-over
  held.Open();
  first.join();
  later.clear();
  ASSERT_EQ(sink.lines.size(), static_cast<size_t>(kLater + 1));
  EXPECT_EQ(sink.appends.front(), "first\n");
  EXPECT_LT(sink.appends.size(), static_cast<size_t>(kLater + 1)) << "no two records shared an append";
}

// A record handed over while another caller writes returns at once and is
// written by that writer before it leaves: nobody else may ever come.
TEST(AuditWriter, ARecordHandedOverDuringAWriteIsWrittenByThatWriter) {
  Sink sink;
  HeldAppend held([&](std::string_view data) -> base::Result<void> {
    sink.Take(data);
    return {};
  });
  AuditWriter writer(std::ref(held));
  std::jthread first([&] { writer.Write("first\n"); });
  ASSERT_TRUE(held.WaitInside());
  writer.Write("handed over\n", false);  // returns while the first write is held
  EXPECT_FALSE(sink.Has("handed over"));
  held.Open();
  first.join();
  EXPECT_TRUE(sink.Has("handed over")) << "the writer left a record behind";
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"first", "handed over"}));
}

// Records that keep coming while a caller writes do not keep it writing for
// the others: after a few batches a caller whose record it took writes on.
TEST(AuditWriter, AWriterPassesTheWritingOnUnderSteadyLoad) {
  constexpr int kChain = 10;
  Sink sink;
  std::mutex byMu;
  std::map<std::thread::id, int> appendsBy;
  std::vector<std::jthread> callers;  // touched by whoever writes, one at a time
  int next = 1;
  AuditWriter* writer = nullptr;
  AuditWriter w([&](std::string_view data) -> base::Result<void> {
    {
      std::lock_guard l(byMu);
      ++appendsBy[std::this_thread::get_id()];
    }
    if (next < kChain) {
      // Another call arrives while this batch is written.
      const int i = next++;
      callers.emplace_back([writer, i] { writer->Write("r" + std::to_string(i) + "\n"); });
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    sink.Take(data);
    return {};
  });
  writer = &w;
  const auto first = std::this_thread::get_id();
  w.Write("r0\n");
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard l(sink.mu);
      if (sink.lines.size() == static_cast<size_t>(kChain)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  callers.clear();
  ASSERT_EQ(sink.lines.size(), static_cast<size_t>(kChain));
  std::lock_guard l(byMu);
  EXPECT_LE(appendsBy[first], 4) << "the first caller wrote every later batch";
}

TEST(AuditWriter, ABatchThatCannotBeWrittenWholeIsWrittenRecordByRecord) {
  // Room for two more records only: an append larger than the room is refused
  // whole (as the file system's append takes a cut write back).
  size_t room = 2 * std::string("record 0\n").size();
  std::string file;
  HeldAppend held([&](std::string_view data) -> base::Result<void> {
    if (data == "first\n") return {};
    if (data.size() > room) return base::Fail("write audit.log: no space left on device");
    room -= data.size();
    file += data;
    return {};
  });
  AuditWriter writer(std::ref(held));
  std::jthread holder([&] { writer.Write("first\n"); });
  ASSERT_TRUE(held.WaitInside());
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) writers.emplace_back([&, t] { writer.Write("record " + std::to_string(t) + "\n"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  held.Open();
  holder.join();
  writers.clear();
  auto lines = SplitLines(file);
  EXPECT_EQ(lines.size(), 2u) << file;  // as many whole records as fit, whatever the batches were
  for (const auto& line : lines) EXPECT_TRUE(line.starts_with("record ")) << file;
  EXPECT_TRUE(file.empty() || file.ends_with("\n"));
}

}  // namespace
}  // namespace guard
