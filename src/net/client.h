#pragma once
// A small HTTP/1.1 client for the few requests the program makes itself (key
// sets, the quit request to an older instance). One connection per request,
// a total time-out, a limit on the answer's body, and redirects are never
// followed: a 3xx is the final answer.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "net/http.h"

namespace net {

struct ClientOptions {
  // The whole exchange: resolve, connect, TLS, request and answer.
  std::chrono::milliseconds timeout{30000};
  // A longer body fails the request with kBodyTooLarge.
  std::size_t maxBodyBytes = 10 << 20;
  // PEM certificates trusted besides the system's store (tests use their own CA).
  std::string extraCAPem;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Result<Response> Get(const base::Context& ctx, std::string_view url, const Headers& headers = {});
  base::Result<Response> Post(const base::Context& ctx, std::string_view url, std::string_view contentType,
                              std::string body, const Headers& headers = {});
  // Errors read `<METHOD> "<url>": <cause>`; a time-out has kind kTimeout, a
  // cancelled context keeps the context's kind.
  base::Result<Response> Do(const base::Context& ctx, std::string_view method, std::string_view url,
                            const Headers& headers, std::string body);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
