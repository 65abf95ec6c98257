#pragma once
#include <string>
#include <string_view>

namespace base {

// Strips Unicode white space (ASCII blanks, NEL, NBSP, the U+2000 block, U+3000…)
// from both ends.
std::string_view TrimSpace(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
std::string ToLowerASCII(std::string_view s);

}  // namespace base
