#pragma once
// The HTTP/1.1 server. Connections are read and written asynchronously on a
// small pool of event-loop threads; a handler runs on one of those threads and
// may block (read its body, stream events, wait for a tool): whenever every
// thread is inside a handler the pool grows by one, so a slow handler never
// stops the others, and the extra threads leave again once idle.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "net/http.h"

namespace net {

// A bound, listening TCP socket, not yet served.
class Listener {
 public:
  Listener() = default;
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // "host:port": an IPv4 literal, an IPv6 literal in brackets, "localhost"
  // (127.0.0.1) or empty for every interface; port 0 picks a free port.
  // Fails with "listen tcp <address>: <cause>".
  static base::Result<Listener> Listen(std::string_view address);

  // The bound address, "127.0.0.1:18927" or "[::1]:18927".
  const std::string& Addr() const { return addr_; }
  int Port() const { return port_; }
  bool Valid() const { return handle_ != kInvalid; }
  void Close();

  // Hands the socket over (to the server).
  std::intptr_t Release();
  bool IsV6() const { return v6_; }

 private:
  static constexpr std::intptr_t kInvalid = -1;
  std::intptr_t handle_ = kInvalid;
  bool v6_ = false;
  int port_ = 0;
  std::string addr_;
};

inline constexpr int kMaxEventLoops = 64;

struct ServerOptions {
  using ms = std::chrono::milliseconds;
  // From the first byte of a request (or from the accept) to its last header
  // byte. Zero: the read time-out, if any, applies instead.
  ms readHeaderTimeout{0};
  // From the start of a request to the last byte of its body. Zero: none.
  ms readTimeout{0};
  // From the end of a request's headers to the end of its response. Zero: none.
  ms writeTimeout{0};
  // How long a kept-alive connection may wait for its next request. Zero: the
  // read time-out; both zero: unlimited.
  ms idleTimeout{0};
  // A write that moves no byte for this long ends the connection, so a client
  // that stops reading cannot hold a handler for ever. Zero: never.
  ms stallTimeout{std::chrono::seconds(60)};
  // Request line plus header fields; larger requests get 431.
  std::size_t maxHeaderBytes = 1 << 20;
  // Open connections at most. When full, a connection makes room for the new
  // one: first the oldest that is idle or still reading a request and whose
  // request presented no credential (Request::SetPrincipal), then the oldest
  // idle one; when there is none the new one is closed.
  std::size_t maxConnections = 4096;
  // Requests in progress per source at most (0: no bound). The source is the
  // address in `sourceHeader` (counted by net::SourceKey), believed only on
  // a connection for which `relayPeer` holds; requests without one are not
  // bounded here. Over the bound: 429 and the connection closes.
  std::size_t maxPerSource = 0;
  std::string sourceHeader;
  // Whether the peer at `remote` of a connection to our `local` end is the
  // relay whose word on the original client is believed. Asked at most once
  // per connection, from any thread. Unset: no peer is.
  std::function<bool(std::string_view remote, std::string_view local)> relayPeer;
  // Event loops (one thread each to start with). Zero: as many as the
  // processors the process may use, or the number in VANTRY_EVENT_LOOPS;
  // at most kMaxEventLoops either way.
  int threads = 0;
  // Receives the server's own diagnostics (a handler that threw), without the
  // "[vantry] " prefix. Unset: they are dropped.
  std::function<void(std::string_view)> log;
};

class Server {
 public:
  Server(Handler handler, ServerOptions options = {});
  ~Server();  // Close, then waits for every handler to return.
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves the listener until Shutdown or Close; then fails with
  // kServerClosed ("http: Server closed"). Another failure means the listener
  // broke.
  base::Result<void> Serve(Listener listener);

  // Stops accepting, closes idle connections, lets requests in flight finish
  // and closes their connections afterwards. When ctx ends first every
  // connection is closed at once and the context's error is returned.
  base::Result<void> Shutdown(const base::Context& ctx);
  // Closes the listener and every connection now; handlers see their request
  // context end.
  void Close();

  // Open connections (for tests and the status page).
  std::size_t Connections() const;
  // Event-loop threads now running.
  int Threads() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// What the server makes of one request held in memory: the status it would
// answer without calling a handler (400, 417, 431), or 0 with the parts a
// handler would see. For the fuzzer and tests of the request rules.
struct RequestVerdict {
  int status = 0;
  bool incomplete = false;    // more bytes needed
  bool bodyTooLarge = false;  // over bodyLimit
  std::string method, path, rawQuery, body;
};
RequestVerdict ParseRequestBytes(std::string_view bytes, std::size_t maxHeaderBytes, std::size_t bodyLimit);

}  // namespace net
