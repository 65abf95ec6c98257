// The HTTP server with the smallest possible handler, for load benchmarks:
// whatever it costs per request is the server's own cost.
//
//   http_trivial_server 127.0.0.1:0
//
// Prints the bound address on one line of standard output, then serves until
// SIGINT or SIGTERM.
#include <chrono>
#include <iostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "net/http.h"
#include "net/server.h"
#include "platform/signals.h"

namespace {

constexpr std::string_view kBody = "Hello, World!\n";

void Hello(net::ResponseWriter& w, net::Request&) {
  w.Header().Set("Content-Type", "text/plain");
  (void)w.Write(kBody);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << (argc > 0 ? argv[0] : "http_trivial_server") << " host:port\n";
    return 2;
  }
  auto listener = net::Listener::Listen(argv[1]);
  if (!listener) {
    std::cerr << listener.error().Text() << "\n";
    return 1;
  }
  // The runner waits for this line before it starts the load.
  std::cout << listener->Addr() << std::endl;

  net::ServerOptions opt;
  opt.readHeaderTimeout = std::chrono::seconds(10);
  opt.idleTimeout = std::chrono::seconds(60);
  opt.maxHeaderBytes = 16384;
  net::Server server(Hello, opt);

  // Declared after the server so that it stops (and joins its thread, which
  // may still be shutting the server down) before the server is destroyed.
  platform::SignalNotifier signals([&server] {
    // Requests in flight get a moment to finish; a benchmark has no reason to wait longer.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
    (void)server.Shutdown(ctx);
    cancel();
  });

  auto served = server.Serve(std::move(*listener));
  if (!served && !served.error().Is(net::kServerClosed)) {
    std::cerr << served.error().Text() << "\n";
    return 1;
  }
  return 0;
}
