// net::Listener: binding and listening, before a server takes the socket over.
#include "net/server.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/detail/socket_ops.hpp>

#include "base/strings.h"
#include "net/wire.h"

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// The same words for the same failures on every system (Windows' own texts
// for socket errors are often missing, "unknown error (10048)").
std::string SocketErrorText(const error_code& ec) {
  if (ec == asio::error::address_in_use) return "address already in use";
  if (ec == asio::error::access_denied) return "permission denied";
  if (ec == asio::error::address_family_not_supported) return "address family not supported by protocol";
  if (ec == asio::error::no_descriptors) return "too many open files";
  if (ec == asio::error::no_buffer_space) return "no buffer space available";
  return LowerFirst(ec.message());
}

}  // namespace

base::Result<Listener> Listener::Listen(std::string_view address) {
  // Prefixes each failure with the address as given, for example "listen tcp :99999: invalid
  // port".
  auto fail = [&](std::string_view cause) {
    return base::Fail("listen tcp " + std::string(address) + ": " + std::string(cause));
  };
  // The last colon separates the port, so "[::1]:80" splits into "[::1]" and "80".
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string host(address.substr(0, colon));
  std::string portText(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    // Without brackets, "::1:80" does not show where the address ends and the port begins, so it
    // is refused.
    return fail("too many colons in address");
  }
  unsigned port = 0;
  // At most five digits keeps the value at 99999 or below, so stoul cannot overflow or throw; the
  // next check handles 65536 and up. Port 0 is accepted and lets the system pick a free one.
  if (portText.empty() || portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), ::isdigit)) {
    return fail("unknown port");
  }
  port = static_cast<unsigned>(std::stoul(portText));
  if (port > 65535) return fail("invalid port");

  asio::ip::address ip;
  error_code ec;
  if (host.empty()) {
    ip = asio::ip::address_v6::any();
  } else if (base::EqualFoldASCII(host, "localhost")) {
    // "localhost" means the IPv4 loopback only. No name lookup takes place, so any other host must
    // be a literal address.
    ip = asio::ip::address_v4::loopback();
  } else {
    ip = asio::ip::make_address(host, ec);
    if (ec) return fail("no such host");
  }
  // The socket is made, bound and set listening by the plain socket calls,
  // outside any event loop: the server adopts it into its own loop later, and
  // on Windows a socket, once tied to one loop's completion port, cannot be
  // handed to another.
  namespace ops = asio::detail::socket_ops;
  tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  asio::detail::socket_type sock = ops::socket(ep.protocol().family(), ep.protocol().type(), ep.protocol().protocol(), ec);
  if (sock == asio::detail::invalid_socket) return fail("socket: " + SocketErrorText(ec));
  ops::state_type state = 0;
  // Closes the socket on each early return below. It holds references, so putting the invalid
  // value into sock at the end disarms it.
  struct Closer {
    asio::detail::socket_type& s;
    ops::state_type& state;
    ~Closer() {
      if (s == asio::detail::invalid_socket) return;
      error_code ignored;
      ops::close(s, state, true, ignored);
    }
  } closer{sock, state};
  // Turning V6ONLY off lets the IPv6 wildcard socket accept IPv4 clients too. It has to happen
  // before bind.
  if (host.empty()) {
    int v6only = 0;
    ops::setsockopt(sock, state, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only, ec);
  }
#if !defined(BOOST_ASIO_WINDOWS)
  // On Windows the same option would let another program take the port.
  int one = 1;
  // Allows binding again after a restart while old connections on the port are still in TIME_WAIT.
  ops::setsockopt(sock, state, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one, ec);
#endif
  if (ops::bind(sock, ep.data(), ep.size(), ec) != 0 || ec) return fail("bind: " + SocketErrorText(ec));
  if (ops::listen(sock, asio::socket_base::max_listen_connections, ec) != 0 || ec) {
    return fail("listen: " + SocketErrorText(ec));
  }
  tcp::endpoint local;
  // The length goes in as the space available and comes back as the size used, which resize then
  // applies.
  std::size_t len = local.capacity();
  if (ops::getsockname(sock, local.data(), &len, ec) != 0 || ec) return fail("getsockname: " + SocketErrorText(ec));
  local.resize(len);
  Listener l;
  // Port and address come from the bound socket, so a request for port 0 shows the port actually
  // chosen. An empty host with port 8080 reads "[::]:8080".
  l.v6_ = local.address().is_v6();
  l.port_ = local.port();
  l.addr_ = l.v6_ ? "[" + local.address().to_string() + "]:" + std::to_string(l.port_)
                  : local.address().to_string() + ":" + std::to_string(l.port_);
  // Ownership passes to the Listener here, and the guard finds nothing left to close.
  l.handle_ = static_cast<std::intptr_t>(std::exchange(sock, asio::detail::invalid_socket));
  return l;
}

// The source is left with kInvalid, so only one of the two objects closes the socket.
Listener::Listener(Listener&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)), v6_(other.v6_), port_(other.port_), addr_(std::move(other.addr_)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    // The socket held so far must be closed first, or its handle would be lost when overwritten.
    Close();
    handle_ = std::exchange(other.handle_, kInvalid);
    v6_ = other.v6_;
    port_ = other.port_;
    addr_ = std::move(other.addr_);
  }
  return *this;
}

Listener::~Listener() { Close(); }

// Does nothing without a handle, so repeated calls do no harm. A temporary acceptor on its own
// io_context adopts the raw handle just to close it, and v6_ tells it the right protocol.
void Listener::Close() {
  if (handle_ == kInvalid) return;
  asio::io_context io;
  error_code ec;
  tcp::acceptor acc(io);
  acc.assign(v6_ ? tcp::v6() : tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(handle_), ec);
  acc.close(ec);
  handle_ = kInvalid;
}

// The caller now owns the handle and must close it; Close and the destructor then have nothing to
// do.
std::intptr_t Listener::Release() { return std::exchange(handle_, kInvalid); }

}  // namespace net
