/*
 * Fills strings from the platform's random source; the hex form builds on the raw one, and failure
 * returns an error, never bytes.
 */
#include "base/random.h"

#include "base/encoding.h"
#include "platform/random.h"

namespace base {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (auto r = platform::FillRandom(out.data(), n); !r) return Fail(r.error());
  return out;
}

Result<std::string> RandomHex(size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes) return Fail(bytes.error());
  return HexEncode(*bytes);
}

}  // namespace base
