#pragma once
#include <chrono>

namespace platform {

// The local time zone's offset from UTC at the given moment.
std::chrono::seconds LocalOffset(std::chrono::system_clock::time_point t);

}  // namespace platform
