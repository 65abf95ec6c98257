#include "platform/text.h"

#include <windows.h>

#include "base/utf8.h"

namespace platform {

namespace {

// The invariant locale's lower case of one code point; the code point itself
// when the mapping is not one code point.
char32_t Lower(char32_t cp) {
  wchar_t in[2];
  int len = 1;
  if (cp >= 0x10000) {
    in[0] = static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    len = 2;
  } else {
    in[0] = static_cast<wchar_t>(cp);
  }
  wchar_t out[4];
  int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, len, out, 4, nullptr, nullptr, 0);
  if (n == 1 && !(out[0] >= 0xD800 && out[0] <= 0xDFFF)) return static_cast<char16_t>(out[0]);
  if (n == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF && out[1] >= 0xDC00 && out[1] <= 0xDFFF) {
    return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (static_cast<char32_t>(out[1]) - 0xDC00);
  }
  return cp;
}

}  // namespace

std::string ToLowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
      continue;
    }
    base::utf8::Rune r = base::utf8::Decode(text, i);
    if (!r.valid) {
      out.append(text.substr(i, r.size));
    } else {
      base::utf8::Append(out, Lower(r.cp));
    }
    i += r.size;
  }
  return out;
}

}  // namespace platform
