/*
 * Lower-cases UTF-8 text, folding ASCII runs by byte arithmetic and passing other characters
 * through the C library's mapping. One code point maps to one code point, but its encoded length
 * can change, so the result may differ in size from the input.
 */
#include "platform/text.h"

#include <locale.h>
#include <wctype.h>

#include "base/utf8.h"

namespace platform {

namespace {
// The C library's UTF-8 locale carries the Unicode simple case mappings.
locale_t Utf8Locale() {
  // Created once, on first use, and kept for the life of the process.
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}
}  // namespace

std::string ToLowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t loc = Utf8Locale();
  for (size_t i = 0; i < text.size();) {
    // ASCII runs, the common case, go through without decoding.
    size_t run = i;
    while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
    if (run > i) {
      size_t at = out.size();
      out.append(text.substr(i, run - i));
      for (size_t k = at; k < out.size(); ++k) {
        if (out[k] >= 'A' && out[k] <= 'Z') out[k] = static_cast<char>(out[k] - 'A' + 'a');
      }
      i = run;
      continue;
    }
    base::utf8::Rune r = base::utf8::Decode(text, i);
    // Invalid bytes are copied unchanged, as is all non-ASCII text when the locale could not be
    // created.
    if (!r.valid || !loc) {
      out.append(text.substr(i, r.size));
    } else {
      base::utf8::Append(out, static_cast<char32_t>(::towlower_l(static_cast<wint_t>(r.cp), loc)));
    }
    i += r.size;
  }
  return out;
}

}  // namespace platform
