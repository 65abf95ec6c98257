// Another program for the single-instance tests, built for every platform: it
// holds a TCP port on 127.0.0.1 (a free one) as any other program could, either
// listening on it ("listen") or only bound to it ("bound"), or holds none and
// just runs ("idle"). Its first line on standard output is "<port> <pid>" (port
// 0 when idle), written once the port is held. It carries no build identity of
// the program, so nothing takes it for an instance to replace.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "platform/instance.h"

namespace {

// Ends by itself after this, so one left behind by a crashed test run does not
// hold its port for long.
constexpr auto kLife = std::chrono::seconds(120);

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 2 ? argv[1] : "";
  if (mode != "listen" && mode != "bound" && mode != "idle") {
    std::fprintf(stderr, "usage: port_holder listen|bound|idle\n");
    return 2;
  }
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  ip::tcp::acceptor socket(io);
  int port = 0;
  if (mode != "idle") {
    boost::system::error_code ec;
    socket.open(ip::tcp::v4(), ec);
    if (!ec) socket.bind(ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), 0), ec);
    if (!ec && mode == "listen") socket.listen(ip::tcp::socket::max_listen_connections, ec);
    if (ec) {
      std::fprintf(stderr, "port_holder: %s\n", ec.message().c_str());
      return 1;
    }
    port = socket.local_endpoint().port();
  }
  std::printf("%d %d\n", port, platform::CurrentPID());
  std::fflush(stdout);
  std::this_thread::sleep_for(kLife);
  return 0;
}
