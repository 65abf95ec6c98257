/*
 * Decodes, encodes, checks and repairs UTF-8. Valid and ToValid walk the text by the size Decode
 * reports, which is 1 for a bad byte, so they always advance and resume at the very next byte.
 */
#include "base/utf8.h"

namespace base::utf8 {

Rune Decode(std::string_view s, size_t pos) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  // Callers must pass pos below s.size(): the first byte is read unchecked, and a larger pos would
  // wrap n round.
  const size_t n = s.size() - pos;
  const unsigned c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  const Rune bad{kReplacement, 1, false};
  // Testing i < n first makes a sequence cut off by the end of the text count as bad instead of
  // reading past it.
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) { return i < n && b(i) >= lo && b(i) <= hi; };
  // 0xC0 and 0xC1 could only begin overlong forms, so they fall through to the final return, as do
  // lone continuation bytes.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return bad;
    return {((c0 & 0x1Fu) << 6) | (b(1) & 0x3Fu), 2, true};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    unsigned lo = c0 == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    unsigned hi = c0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (!cont(1, lo, hi) || !cont(2)) return bad;
    return {((c0 & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu), 3, true};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    unsigned lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned hi = c0 == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return bad;
    return {((c0 & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu), 4, true};
  }
  return bad;
}

void Append(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF have no valid encoding, so the output stays well formed
  // whatever cp is.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC splits into 2, 0x02 and 0x2C, giving the bytes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = Decode(s, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

std::string ToValid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Set while inside a run of bad bytes, so the whole run yields one replacement: "a", 0xFF, 0xFE,
  // "b" gets a single one between the letters.
  bool inBad = false;
  for (size_t i = 0; i < s.size();) {
    Rune r = Decode(s, i);
    if (r.valid) {
      out.append(s.substr(i, r.size));
      inBad = false;
    } else if (!inBad) {
      Append(out, kReplacement);
      inBad = true;
    }
    i += r.size;
  }
  return out;
}

}  // namespace base::utf8
