/*
 * Keeps the newest messages in two parallel deques, one of lines and one of records. Add stamps a
 * message, appends to both under one lock and drops the oldest entries. Recent and RecentRecords
 * copy the end of their deque under the same lock, so callers hold no reference into the buffer.
 */
#include "desktop/log_buffer.h"

#include <chrono>

#include "platform/clock.h"

namespace desktop {

namespace json = base::json;

json::Value ToJSON(const LogRecord& record) {
  return json::Value::Object(
      {{"timestamp", json::Value::String(record.Timestamp)}, {"message", json::Value::String(record.Message)}});
}

json::Value ToJSON(const std::vector<LogRecord>& records) {
  std::vector<json::Value> items;
  items.reserve(records.size());
  for (const LogRecord& r : records) items.push_back(ToJSON(r));
  return json::Value::Array(std::move(items));
}

// A negative cap becomes 0 instead of wrapping to a huge unsigned number. With 0, Add removes each
// entry again at once.
LogBuffer::LogBuffer(int cap, NowFunc now)
    : cap_(cap > 0 ? static_cast<std::size_t>(cap) : 0),
      now_(now ? std::move(now) : NowFunc([] { return std::chrono::system_clock::now(); })) {}

void LogBuffer::Add(std::string_view message) {
  std::lock_guard lock(mu_);
  // One reading of the clock for both forms, so the line and the record agree.
  const base::SysTime t = now_();
  const std::chrono::seconds offset = platform::LocalOffset(t);
  // "2006/01/02 15:04:05" -> "15:04:05"
  std::string clock = base::FormatLogTime(t, offset).substr(11);
  lines_.push_back(clock + " " + std::string(message));
  records_.push_back(LogRecord{base::FormatRFC3339Nano(t, offset), std::string(message)});
  // Both deques are popped together; otherwise lines and records would no longer match.
  while (lines_.size() > cap_) {
    lines_.pop_front();
    records_.pop_front();
  }
}

namespace {

template <class T>
std::vector<T> Last(const std::deque<T>& all, int n) {
  // With five entries, n = 2 copies the last two; n = 0 or n = 9 copies all five.
  std::size_t count = all.size();
  if (n > 0 && static_cast<std::size_t>(n) < count) count = static_cast<std::size_t>(n);
  return std::vector<T>(all.end() - static_cast<std::ptrdiff_t>(count), all.end());
}

}  // namespace

std::vector<std::string> LogBuffer::Recent(int n) const {
  std::lock_guard lock(mu_);
  return Last(lines_, n);
}

std::vector<LogRecord> LogBuffer::RecentRecords(int n) const {
  std::lock_guard lock(mu_);
  return Last(records_, n);
}

}  // namespace desktop
