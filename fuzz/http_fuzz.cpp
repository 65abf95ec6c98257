// One HTTP request as the server reads it: the parse never crashes, a body
// handed on is within its limit, and the query of an accepted request parses
// or fails cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/http.h"
#include "net/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = net::ParseRequestBytes(in, 1024, 64);
  if (v.status == 0 && !v.incomplete && !v.bodyTooLarge) {
    if (v.body.size() > 64) std::abort();
    (void)net::ParseQuery(v.rawQuery);
  }
  if (v.status != 0 && v.status != 400 && v.status != 417 && v.status != 431) std::abort();
  return 0;
}
