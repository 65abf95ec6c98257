#include "unit/net/loopback_server.h"

#include <stdexcept>

namespace nettest {

LoopbackServer::LoopbackServer(net::Handler handler, net::ServerOptions options)
    : server_(std::move(handler), options) {
  auto l = net::Listener::Listen("127.0.0.1:0");
  if (!l) throw std::runtime_error("loopback server: " + l.error().Text());
  addr_ = l->Addr();
  port_ = l->Port();
  // The listener is already bound, so clients may connect before Serve runs.
  thread_ = std::thread([this, l = std::move(*l)]() mutable { (void)server_.Serve(std::move(l)); });
}

LoopbackServer::~LoopbackServer() {
  server_.Close();
  thread_.join();
}

std::string LoopbackServer::Url(std::string_view path) const { return "http://" + addr_ + std::string(path); }

}  // namespace nettest
