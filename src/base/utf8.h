#pragma once
// UTF-8 decoding with the usual strictness: overlong forms, surrogates and code
// points past U+10FFFF are invalid, and an invalid sequence counts as one byte.
#include <cstddef>
#include <string>
#include <string_view>

namespace base::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t cp;   // kReplacement for an invalid byte
  size_t size;   // bytes consumed; 1 for an invalid byte
  bool valid;
};

// Decodes the rune starting at s[pos] (pos < s.size()).
Rune Decode(std::string_view s, size_t pos);
void Append(std::string& out, char32_t cp);
bool Valid(std::string_view s);
// Each run of invalid bytes becomes one U+FFFD.
std::string ToValid(std::string_view s);

}  // namespace base::utf8
