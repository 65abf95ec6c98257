#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Strips Unicode white space (ASCII blanks, NEL, NBSP, the U+2000 block, U+3000…)
// from both ends.
std::string_view TrimSpace(std::string_view s);
// Strips every c from the end, or from both ends.
std::string_view TrimRight(std::string_view s, char c);
std::string_view Trim(std::string_view s, char c);
bool EqualFoldASCII(std::string_view a, std::string_view b);
std::string ToLowerASCII(std::string_view s);
// The pieces of s between runs of ASCII white space (space, \t, \n, \v, \f, \r).
std::vector<std::string_view> FieldsASCII(std::string_view s);

}  // namespace base
