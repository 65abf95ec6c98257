#pragma once
// Helpers of the start-up lock's tests.
#include <chrono>
#include <string>

#include "base/context.h"
#include "instance/instance.h"

namespace locktest {

using namespace std::chrono_literals;

inline base::Context Bg() { return base::Context::Background(); }

// Acquires with a context that ends soon: the lock is busy if this fails.
inline base::Result<instance::ReleaseFunc> TryBriefly(const std::string& dir) {
  auto [ctx, cancel] = base::WithTimeout(Bg(), 200ms);
  auto r = instance::acquireAt(ctx, dir);
  cancel();
  return r;
}

}  // namespace locktest
