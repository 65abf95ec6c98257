#pragma once
#include <string>
#include <string_view>

namespace platform {

// Lower-cases UTF-8 text by Unicode simple case mapping; invalid bytes are kept.
std::string ToLowerUnicode(std::string_view text);

}  // namespace platform
