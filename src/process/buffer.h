#pragma once
// Where a child's output goes: a bounded buffer for the command tools, or a
// line splitter for the tunnel clients.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace process {

class Sink {
 public:
  virtual ~Sink() = default;
  // Takes everything it is given (so the child is never slowed or blocked);
  // what it keeps is its own business.
  virtual void Write(std::string_view data) = 0;
  // True once the sink keeps nothing more: the output is then dropped without
  // being copied, and Dropped says how much.
  virtual bool Full() const { return false; }
  virtual void Dropped(size_t /*count*/) {}
};

// Keeps the first `limit` bytes and remembers whether any byte was dropped.
// Standard output and error may share one buffer; each write is atomic.
class Buffer final : public Sink {
 public:
  explicit Buffer(size_t limit) : limit_(limit) {}
  void Write(std::string_view data) override;
  bool Full() const override;
  void Dropped(size_t count) override;
  // The decoded text, with "\n[输出达到上限，后续输出已省略]" when output was dropped.
  std::string Text() const;
  bool Truncated() const;
  std::string Bytes() const;

 private:
  mutable std::mutex mu_;
  std::string data_;
  const size_t limit_;
  bool truncated_ = false;
};

// Calls onLine for every line (without its "\n" or "\r\n"). A line longer than
// maxLine is handed over in maxLine pieces; a last line without a line break is
// handed over by Flush.
class LineSink final : public Sink {
 public:
  // What a line longer than maxLine does: handed over in pieces, or (as a line
  // scanner does) the end of the reading: that line and all after it dropped.
  enum class Overlong { kSplit, kStop };

  explicit LineSink(std::function<void(std::string_view)> onLine, size_t maxLine = 64 * 1024,
                    Overlong overlong = Overlong::kSplit)
      : onLine_(std::move(onLine)), maxLine_(maxLine), overlong_(overlong) {}
  void Write(std::string_view data) override;
  bool Full() const override { return stopped_.load(); }
  // The end of the output: a last line without a line feed still counts.
  void Flush();

 private:
  void Emit(std::string_view line);
  std::mutex mu_;
  std::function<void(std::string_view)> onLine_;
  const size_t maxLine_;
  const Overlong overlong_;
  std::atomic<bool> stopped_{false};
  std::string pending_;
};

// Captured output as text: UTF-16 with a byte-order mark, UTF-8 (less its
// byte-order mark), or else the system's legacy code page.
std::string decodeOutput(std::string_view bytes);
// Text in the given legacy code page as UTF-8; when the code page cannot be
// used, every run of invalid UTF-8 becomes one U+FFFD.
std::string decodeCodePage(std::string_view bytes, std::string_view codePage);

}  // namespace process
