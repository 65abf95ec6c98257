#pragma once
// A byte-level HTTP peer for the server's tests: it sends exactly what a test
// writes (broken requests included) and reads with a bound on every wait.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio.hpp>

namespace nettest {

class RawConn {
 public:
  explicit RawConn(int port, std::string_view host = "127.0.0.1");
  ~RawConn();

  bool Connected() const { return connected_; }
  // Our end's port, as the server sees it in the remote address.
  int LocalPort() const { return localPort_; }
  // False when the peer has closed or reset the connection.
  bool Send(std::string_view data);
  // Reads until `done(received)` holds, the peer closes, or the time passes.
  std::string ReadUntil(std::chrono::milliseconds limit, const std::function<bool(const std::string&)>& done);
  // Reads one whole response (status line, fields, body by Content-Length or
  // chunked, or up to the close). Empty when none arrived in time.
  std::string ReadResponse(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // True once the peer has closed its side (read returned EOF or a reset);
  // waits at most `limit` for that.
  bool WaitClosed(std::chrono::milliseconds limit);
  bool PeerClosed() const { return eof_; }
  void Close();

 private:
  bool ReadSome(std::chrono::milliseconds limit);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;
  bool connected_ = false, eof_ = false;
  int localPort_ = 0;
  std::string buf_;  // received, not yet handed out
};

// Status code of a response text ("HTTP/1.1 200 OK..." -> 200), 0 if none.
int StatusOf(std::string_view response);
// The value of a header field in a response text ("" when absent); the name
// compares ignoring case.
std::string HeaderOf(std::string_view response, std::string_view name);
// The body after the blank line, chunked framing removed when present.
std::string BodyOf(std::string_view response);

}  // namespace nettest
