#pragma once
// The system's cryptographic random source.
#include <cstddef>
#include <string>

#include "base/result.h"

namespace base {

Result<std::string> RandomBytes(size_t n);
// n random bytes as 2n lower-case hex characters.
Result<std::string> RandomHex(size_t n);

}  // namespace base
