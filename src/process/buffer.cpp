/*
 * Collects what a child process prints. Buffer stores raw bytes up to its limit and leaves
 * decoding to Text; LineSink cuts the stream into lines as it arrives and passes them on
 * undecoded. Each guards its state with its own mutex, so several threads may write to one sink.
 * Flush has to follow the last Write, or an unfinished last line is never handed over.
 */
#include "process/buffer.h"

#include "base/utf8.h"
#include "platform/process.h"

namespace process {

namespace {
constexpr std::string_view kTruncatedMarker = "\n[输出达到上限，后续输出已省略]";
}

void Buffer::Write(std::string_view data) {
  std::lock_guard l(mu_);
  // With a limit of 10 and 8 bytes held, a write of 5 keeps 2 and sets truncated_; a write of 2
  // just fits and does not.
  size_t room = limit_ > data_.size() ? limit_ - data_.size() : 0;
  if (room > 0) data_.append(data.substr(0, std::min(room, data.size())));
  if (room < data.size()) truncated_ = true;
}

bool Buffer::Full() const {
  std::lock_guard l(mu_);
  return data_.size() >= limit_;
}

void Buffer::Dropped(size_t count) {
  std::lock_guard l(mu_);
  if (count > 0) truncated_ = true;
}

std::string Buffer::Text() const {
  std::lock_guard l(mu_);
  std::string out = decodeOutput(data_);
  if (truncated_) out += kTruncatedMarker;
  return out;
}

bool Buffer::Truncated() const {
  std::lock_guard l(mu_);
  return truncated_;
}

std::string Buffer::Bytes() const {
  std::lock_guard l(mu_);
  return data_;
}

// Runs with mu_ held, so onLine must not write to or flush the same sink. The view points into
// pending_ and is good only during the call.
void LineSink::Emit(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  onLine_(line);
}

void LineSink::Write(std::string_view data) {
  std::lock_guard l(mu_);
  while (!data.empty() && !stopped_.load()) {
    size_t nl = data.find('\n');
    std::string_view piece = data.substr(0, nl);
    pending_.append(piece);
    data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
    if (overlong_ == Overlong::kStop && pending_.size() > maxLine_) {
      // From here on Full is true and writes are ignored; with pending_ cleared, Flush has no part
      // of the long line to hand over.
      stopped_ = true;
      pending_.clear();
      return;
    }
    // A line too long to keep is handed over in pieces rather than growing without bound.
    while (pending_.size() > maxLine_) {
      // With maxLine_ 4, "abcdefghij" goes out as "abcd" and "efgh", and "ij" waits for its line
      // break.
      Emit(std::string_view(pending_).substr(0, maxLine_));
      pending_.erase(0, maxLine_);
    }
    if (nl != std::string_view::npos) {
      Emit(pending_);
      pending_.clear();
    }
  }
}

void LineSink::Flush() {
  std::lock_guard l(mu_);
  if (!pending_.empty()) Emit(pending_);
  pending_.clear();
}

std::string decodeOutput(std::string_view bytes) {
  const size_t n = bytes.size();
  auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (n >= 2 && ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF))) {
    const bool little = byte(0) == 0xFF;
    const size_t units = (n - 2) / 2;
    auto unit = [&](size_t k) -> char32_t {
      unsigned a = byte(2 + 2 * k), b = byte(3 + 2 * k);
      return little ? (b << 8) | a : (a << 8) | b;
    };
    std::string out;
    out.reserve(units * 2);
    for (size_t k = 0; k < units; ++k) {
      char32_t u = unit(k);
      if (u >= 0xD800 && u < 0xDC00 && k + 1 < units) {
        char32_t lo = unit(k + 1);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
          base::utf8::Append(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          ++k;
          continue;
        }
      }
      // A lone surrogate cannot be written as UTF-8; Append turns it into U+FFFD.
      base::utf8::Append(out, u);
    }
    if (n % 2 == 1) base::utf8::Append(out, base::utf8::kReplacement);
    return out;
  }
  if (base::utf8::Valid(bytes)) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    return std::string(bytes);
  }
  return decodeCodePage(bytes, "");
}

std::string decodeCodePage(std::string_view bytes, std::string_view codePage) {
  if (bytes.empty()) return "";
  if (auto converted = platform::ConvertCodePage(bytes, codePage)) return *converted;
  return base::utf8::ToValid(bytes);
}

}  // namespace process
