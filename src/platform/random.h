#pragma once
#include <cstddef>

#include "base/result.h"

namespace platform {

// Fills buf from the operating system's cryptographic random source.
base::Result<void> FillRandom(void* buf, size_t n);

}  // namespace platform
