#pragma once
// One HTTP request through the system's own HTTP stack, where the program does
// not bring its own TLS (Windows: WinHTTP, which checks server certificates
// against the system's certificate store). Redirects are never followed, no
// proxy, cookie or credential of the system's is used, nothing is kept for a
// later request.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace platform {

struct HttpCallRequest {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string method;
  std::string path;  // path and query
  // Sent as given, in order (Host among them; the stack may write its own).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool hasBody = false;
  std::size_t maxBodyBytes = 0;
  // No step waits much past it; the caller ends the call there with Abort.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

struct HttpCallAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Kind of the error of an answer whose body is longer than maxBodyBytes.
inline constexpr std::string_view kHttpCallBodyTooLarge = "platform.http_body_too_large";

class HttpCall {
 public:
  static std::unique_ptr<HttpCall> Make();
  virtual ~HttpCall() = default;
  // Once per call. Errors name the step that failed ("dial tcp …", "tls: …",
  // "read: …").
  virtual base::Result<HttpCallAnswer> Run(const HttpCallRequest& request) = 0;
  // From any thread, before, during or after Run: Run returns soon after.
  virtual void Abort() = 0;
};

}  // namespace platform
