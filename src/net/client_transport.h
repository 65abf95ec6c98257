#pragma once
// How a checked request reaches its server. The client parses the URL and
// builds the request; a transport carries it: Asio with OpenSSL where the
// program brings its own TLS, the system's HTTP stack (and certificate store)
// where the system has one.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "net/client.h"

namespace net::detail {

struct Target {
  bool tls = false;
  std::string host;      // for DNS and SNI, without brackets
  std::string hostPort;  // the Host header
  std::string port;
  std::string path;      // path and query
};

struct Outgoing {
  std::string method;
  // In order; Host, User-Agent and Connection among them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool hasBody = false;  // a Content-Length is sent, even for an empty body
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Set when the options cannot be used (an unreadable extra CA): every request
  // then fails with it.
  virtual std::string SetupError() const = 0;
  // Errors are the cause alone (the caller names the request). Reaching the
  // deadline fails with kTimeout, or with the context's error when ctxDeadline;
  // a cancelled context fails with its error.
  virtual base::Result<Response> Send(const Target& target, const Outgoing& out, const base::Context& ctx,
                                      std::chrono::steady_clock::time_point deadline, bool ctxDeadline) = 0;
};

std::unique_ptr<Transport> MakeTransport(const ClientOptions& options);

}  // namespace net::detail
