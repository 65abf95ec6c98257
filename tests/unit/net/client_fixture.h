#pragma once
// Helpers of the client's tests, and an HTTPS server of the tests' own for the
// cases that need one; where the tests bring no TLS of their own (Windows,
// whose client trusts only the system's store), there is none and those cases
// are skipped.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "net/server.h"

namespace nettest {

inline base::Context Bg() { return base::Context::Background(); }

// How the client's errors begin: `<METHOD> "<url>": `.
inline std::string Prefix(std::string_view method, std::string_view url) {
  return std::string(method) + " \"" + std::string(url) + "\": ";
}

struct HttpsStandIn {
  std::shared_ptr<void> server;  // keeps it serving
  std::string url;               // for the path asked
  std::string caPem;             // the CA that issued its certificate
};

std::optional<HttpsStandIn> StartHttps(net::Handler handler, std::string_view path);

}  // namespace nettest
