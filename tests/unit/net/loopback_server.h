#pragma once
// A plain net::Server on 127.0.0.1 for code that talks HTTP, served on its own
// thread and shut down in its destructor. Setup failures throw, so a broken
// fixture fails the test that uses it instead of going unnoticed.
#include <string>
#include <string_view>
#include <thread>

#include "net/http.h"
#include "net/server.h"

namespace nettest {

// A net::Server serving `handler` on 127.0.0.1 (a free port) from its own
// thread. The destructor closes it (handlers see their request context end)
// and joins.
class LoopbackServer {
 public:
  explicit LoopbackServer(net::Handler handler, net::ServerOptions options = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "127.0.0.1:<port>".
  const std::string& Addr() const { return addr_; }
  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string Url(std::string_view path = "/") const;
  net::Server& Server() { return server_; }

 private:
  net::Server server_;
  std::string addr_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace nettest
