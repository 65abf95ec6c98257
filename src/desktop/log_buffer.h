#pragma once
// The program's own log lines, kept in memory for the control panel's log view:
// a bounded list, oldest first, both as ready-made lines and as records.
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace desktop {

struct LogRecord {
  std::string Timestamp;  // local time, RFC 3339 with up to nine fraction digits
  std::string Message;
};

// {"timestamp":..,"message":..}
base::json::Value ToJSON(const LogRecord& record);
base::json::Value ToJSON(const std::vector<LogRecord>& records);

class LogBuffer {
 public:
  using NowFunc = std::function<base::SysTime()>;

  // Keeps the last `cap` entries. `now` is the clock (tests fix it); the
  // system clock when empty.
  explicit LogBuffer(int cap, NowFunc now = {});

  // Appends one entry stamped with the current local time.
  void Add(std::string_view message);
  // Copies of the last n entries, oldest first; n <= 0 or more than there are
  // means all of them. A line reads "15:04:05 message".
  std::vector<std::string> Recent(int n) const;
  std::vector<LogRecord> RecentRecords(int n) const;

 private:
  // A leaf lock: nothing is called while it is held.
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  std::deque<LogRecord> records_;  // always as many as lines_
  const std::size_t cap_;
  const NowFunc now_;
};

}  // namespace desktop
