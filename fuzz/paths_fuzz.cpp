// Two paths: Clean is idempotent, and Within agrees with the answer built from
// Rel, the slow and obviously element-wise way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t split = in.find('\n');
  std::string_view a = in.substr(0, split);
  std::string_view b = split == std::string_view::npos ? std::string_view() : in.substr(split + 1);
  std::string ca = platform::Clean(a);
  if (platform::Clean(ca) != ca) std::abort();
  auto rel = platform::Rel(a, b);
  bool viaRel = rel && *rel != ".." && rel->rfind("../", 0) != 0 && !platform::IsAbs(*rel);
  if (platform::Within(a, b) != viaRel) std::abort();
  return 0;
}
