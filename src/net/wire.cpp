/*
 * Builds the parts of an HTTP/1 response as text: the head, chunk framing, a guessed content type
 * and the date, along with a check of request targets and a small change of case for messages. The
 * public functions do not call each other and need no order. The only state that outlives a call
 * is the date text HTTPDate keeps for each thread.
 */
#include "net/wire.h"

#include <algorithm>
#include <cstring>

#include <chrono>
#include <cstdio>

namespace net {

namespace {

bool TokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!TokenChar(c)) return false;
  }
  return true;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string ResponseHead(bool http10, int status, const Headers& h) {
  std::string out;
  out.reserve(256);
  out += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out.push_back(' ');
  auto text = StatusText(status);
  // A status without a known text still gets a reason phrase: if 599 had none, the line would end
  // "599 status code 599".
  if (text.empty()) {
    out += "status code " + std::to_string(status);
  } else {
    out += text;
  }
  out += "\r\n";
  for (const auto& [name, value] : h.All()) {
    if (!ValidFieldName(name)) continue;
    out += name;
    out += ": ";
    // A line break kept here would end the field early and let the rest of the value pass as
    // another field.
    for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// The size is written in hex, so 26 bytes go out as "1a", CRLF, the data, CRLF. Empty data gives
// "0" and a blank line, which ends a chunked body, so pass it only as the last chunk.
void AppendChunk(std::string& out, std::string_view data) {
  char size[24];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  out.append(size, static_cast<std::size_t>(n));
  out.append(data);
  out += "\r\n";
}

std::string SniffContentType(std::string_view body) {
  std::string_view head = body.substr(0, 512);
  std::size_t i = 0;
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n')) ++i;
  std::string lower;
  // Sixteen bytes are enough, since the longest tag below has fourteen.
  for (std::size_t j = i; j < head.size() && j < i + 16; ++j) {
    char c = head[j];
    lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<p>", "<div", "<h1"}) {
    if (lower.starts_with(tag)) return "text/html; charset=utf-8";
  }
  // Bytes from 0x80 up pass, so UTF-8 counts as text, while a single NUL makes the body binary. An
  // empty body falls through to plain text.
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string HTTPDate() {
  using namespace std::chrono;
  // Each thread keeps its own copy: no lock on the path of every response.
  // Plain bytes, nothing to destroy: with mingw's emulated thread storage a
  // thread-local object's destructor can run after its storage is freed.
  thread_local sys_seconds cachedAt{};
  thread_local char cached[32];
  thread_local std::size_t cachedLen = 0;
  auto now = floor<seconds>(system_clock::now());
  // Tested for inequality, so a clock set back also rebuilds the text.
  if (now != cachedAt) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto day = floor<days>(now);
    year_month_day ymd(day);
    hh_mm_ss hms(now - day);
    char text[64];
    int n = std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                          kDays[weekday(day).c_encoding()], static_cast<unsigned>(ymd.day()),
                          kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                          static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                          static_cast<int>(hms.seconds().count()));
    cachedLen = std::min(static_cast<std::size_t>(n), sizeof cached);
    std::memcpy(cached, text, cachedLen);
    cachedAt = now;
  }
  return std::string(cached, cachedLen);
}

bool ValidTargetEscapes(std::string_view target) {
  target = target.substr(0, target.find('?'));  // the query is checked when it is parsed
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') continue;
    // In "/a%2" the sign is at index 2, and 2 + 2 reaches the size 4, so the cut-off escape fails
    // before anything past the end is read.
    if (i + 2 >= target.size() || !IsHex(target[i + 1]) || !IsHex(target[i + 2])) return false;
    i += 2;
  }
  return true;
}

std::string LowerFirst(std::string s) {
  // A second capital marks an abbreviation: "Bad request" becomes "bad request", but "EOF" stays.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace net
