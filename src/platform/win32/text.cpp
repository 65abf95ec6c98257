#include "platform/text.h"

#include <windows.h>

#include "base/utf8.h"
#include "platform/win32/wide.h"

namespace platform {

namespace {

// The invariant locale's lower case of one character (UTF-8); the character
// itself when the mapping is not one character.
std::string_view Lower(std::string_view rune, std::string& buf) {
  const std::wstring in = win32::Widen(rune);
  wchar_t out[4];
  int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in.data(), static_cast<int>(in.size()), out, 4,
                          nullptr, nullptr, 0);
  if (n <= 0) return rune;
  buf = win32::Narrow(std::wstring_view(out, static_cast<size_t>(n)));
  base::utf8::Rune r = base::utf8::Decode(buf, 0);
  return r.valid && r.size == buf.size() && r.cp != base::utf8::kReplacement ? std::string_view(buf) : rune;
}

}  // namespace

std::string ToLowerUnicode(std::string_view text) {
  std::string out, buf;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
      continue;
    }
    base::utf8::Rune r = base::utf8::Decode(text, i);
    const std::string_view rune = text.substr(i, r.size);
    out.append(r.valid ? Lower(rune, buf) : rune);  // invalid bytes are kept
    i += r.size;
  }
  return out;
}

}  // namespace platform
