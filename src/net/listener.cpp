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

#include "base/strings.h"
#include "net/wire.h"

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

base::Result<Listener> Listener::Listen(std::string_view address) {
  auto fail = [&](std::string_view cause) {
    return base::Fail("listen tcp " + std::string(address) + ": " + std::string(cause));
  };
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string host(address.substr(0, colon));
  std::string portText(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return fail("too many colons in address");
  }
  unsigned port = 0;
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
    ip = asio::ip::address_v4::loopback();
  } else {
    ip = asio::ip::make_address(host, ec);
    if (ec) return fail("no such host");
  }
  asio::io_context io;
  tcp::acceptor acc(io);
  tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  acc.open(ep.protocol(), ec);
  if (ec) return fail("socket: " + LowerFirst(ec.message()));
  if (host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
#if !defined(BOOST_ASIO_WINDOWS)
  // On Windows the same option would let another program take the port.
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  acc.bind(ep, ec);
  if (ec) return fail("bind: " + LowerFirst(ec.message()));
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: " + LowerFirst(ec.message()));
  auto local = acc.local_endpoint(ec);
  Listener l;
  l.v6_ = local.address().is_v6();
  l.port_ = local.port();
  l.addr_ = l.v6_ ? "[" + local.address().to_string() + "]:" + std::to_string(l.port_)
                  : local.address().to_string() + ":" + std::to_string(l.port_);
  l.handle_ = static_cast<std::intptr_t>(acc.release(ec));
  if (ec) return fail(LowerFirst(ec.message()));
  return l;
}

Listener::Listener(Listener&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)), v6_(other.v6_), port_(other.port_), addr_(std::move(other.addr_)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, kInvalid);
    v6_ = other.v6_;
    port_ = other.port_;
    addr_ = std::move(other.addr_);
  }
  return *this;
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (handle_ == kInvalid) return;
  asio::io_context io;
  error_code ec;
  tcp::acceptor acc(io);
  acc.assign(v6_ ? tcp::v6() : tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(handle_), ec);
  acc.close(ec);
  handle_ = kInvalid;
}

std::intptr_t Listener::Release() { return std::exchange(handle_, kInvalid); }

}  // namespace net
