// Any input: the parser must not crash, and what it accepts must survive a
// write and a second parse unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = base::json::Parse(text, {.maxDepth = 200});
  if (!v) return 0;
  std::string written = base::json::Write(*v);
  auto again = base::json::Parse(written, {.maxDepth = 200});
  if (!again || !(*again == *v)) std::abort();
  if (base::json::Write(*again) != written) std::abort();
  return 0;
}
