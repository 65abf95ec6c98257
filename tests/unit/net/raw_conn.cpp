/*
 * Runs one socket on a private io_context so that a test thread can make blocking calls with a
 * time limit. ReadSome appends whatever arrives to buf_, and the public readers take their text
 * from the front of that buffer, so bytes that came early wait for a later call. ReadResponse
 * relies on CompleteResponse to find where an answer ends, and that in turn uses the same StatusOf
 * and HeaderOf the tests use.
 */
#include "unit/net/raw_conn.h"

#include <algorithm>
#include <array>

namespace nettest {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

RawConn::RawConn(int port, std::string_view host) : sock_(io_) {
  error_code ec;
  // The error_code overload keeps a refused connection from throwing; tests check Connected()
  // instead.
  sock_.connect(tcp::endpoint(asio::ip::make_address(std::string(host)), static_cast<unsigned short>(port)), ec);
  connected_ = !ec;
  if (connected_) localPort_ = sock_.local_endpoint(ec).port();
}

RawConn::~RawConn() { Close(); }

// The error is dropped, so closing again from the destructor after an explicit Close does no harm.
void RawConn::Close() {
  error_code ec;
  sock_.close(ec);
}

// asio::write loops until all bytes are handed over or an error occurs. True means the kernel took
// them, not that the peer read them.
bool RawConn::Send(std::string_view data) {
  error_code ec;
  asio::write(sock_, asio::buffer(data.data(), data.size()), ec);
  return !ec;
}

bool RawConn::ReadSome(std::chrono::milliseconds limit) {
  if (eof_) return false;
  std::array<char, 16384> chunk;
  bool got = false;
  sock_.async_read_some(asio::buffer(chunk), [&](error_code ec, std::size_t n) {
    if (ec) {
      eof_ = true;
      return;
    }
    buf_.append(chunk.data(), n);
    got = true;
  });
  // An io_context that ran out of work stays stopped, and run_for would then return at once
  // without reading.
  io_.restart();
  io_.run_for(limit);
  if (!io_.stopped()) {
    // Time is up: abandon the read (its handler runs during the cancel).
    sock_.cancel();
    // The pending handler refers to chunk and got on this stack frame, so it has to run before the
    // function returns.
    io_.restart();
    io_.run();
  }
  return got;
}

// The buffer is tested before the first read, so text left by an earlier call can satisfy `done`
// without waiting. The end time is fixed once and shared by all reads.
std::string RawConn::ReadUntil(std::chrono::milliseconds limit, const std::function<bool(const std::string&)>& done) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done(buf_) && !eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    ReadSome(left);
  }
  // Hands out everything received, including bytes past the match or an unfinished text, and
  // leaves the buffer empty.
  return std::exchange(buf_, std::string());
}

namespace {

// Length of the first complete response in `s`, or 0 when it is not complete.
std::size_t CompleteResponse(const std::string& s, bool eof) {
  auto headEnd = s.find("\r\n\r\n");
  if (headEnd == std::string::npos) return 0;
  std::string_view head(s.data(), headEnd + 4);
  int status = StatusOf(head);
  // An interim answer is its head alone; the final response stays buffered for the next call.
  if (status == 100) return headEnd + 4;
  if (status == 204 || status == 304) return headEnd + 4;
  auto te = HeaderOf(head, "Transfer-Encoding");
  if (te == "chunked") {
    std::size_t pos = headEnd + 4;
    for (;;) {
      auto lineEnd = s.find("\r\n", pos);
      if (lineEnd == std::string::npos) return 0;
      // Sizes are hexadecimal. For "3\r\nabc\r\n0\r\n\r\n", counted from the body's start, pos
      // goes 3, 8, 11 and the end is 13.
      std::size_t size = std::stoul(s.substr(pos, lineEnd - pos), nullptr, 16);
      pos = lineEnd + 2;
      if (size == 0) {
        return s.size() >= pos + 2 ? pos + 2 : 0;
      }
      if (s.size() < pos + size + 2) return 0;
      pos += size + 2;
    }
  }
  auto cl = HeaderOf(head, "Content-Length");
  if (!cl.empty()) {
    std::size_t n = std::stoul(cl);
    return s.size() >= headEnd + 4 + n ? headEnd + 4 + n : 0;
  }
  // With neither framing field the body runs to the end of the stream, so its length is unknown
  // before that.
  return eof ? s.size() : 0;
}

}  // namespace

std::string RawConn::ReadResponse(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::size_t n = CompleteResponse(buf_, eof_);
    if (n > 0) {
      std::string out = buf_.substr(0, n);
      // Only this response is removed; a pipelined one behind it is found next time without a
      // read.
      buf_.erase(0, n);
      return out;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (eof_ || left.count() <= 0) return std::string();
    ReadSome(left);
  }
}

bool RawConn::WaitClosed(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    ReadSome(left);
  }
  return true;
}

int StatusOf(std::string_view response) {
  // In "HTTP/1.1 200 OK" the code is at offsets 9 to 11, hence at least 12 characters.
  if (response.size() < 12 || !response.starts_with("HTTP/1.")) return 0;
  return std::atoi(std::string(response.substr(9, 3)).c_str());
}

std::string HeaderOf(std::string_view response, std::string_view name) {
  auto headEnd = response.find("\r\n\r\n");
  std::string_view head = response.substr(0, headEnd);
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    pos += 2;
    auto next = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    auto colon = line.find(':');
    // Requiring the colon right after the name's length rules out longer names and keeps
    // std::equal inside the line.
    if (colon != std::string_view::npos && colon == name.size() &&
        std::equal(name.begin(), name.end(), line.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      auto v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    pos = next;
  }
  return "";
}

std::string BodyOf(std::string_view response) {
  auto headEnd = response.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return "";
  std::string_view body = response.substr(headEnd + 4);
  if (HeaderOf(response, "Transfer-Encoding") != "chunked") return std::string(body);
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto lineEnd = body.find("\r\n", pos);
    if (lineEnd == std::string_view::npos) return out;
    std::size_t size = std::stoul(std::string(body.substr(pos, lineEnd - pos)), nullptr, 16);
    if (size == 0) return out;
    out.append(body.substr(lineEnd + 2, size));
    // Steps over the data and its line break, so "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n" becomes
    // "abcde". A text cut short yields what was decoded so far.
    pos = lineEnd + 2 + size + 2;
  }
}

}  // namespace nettest
