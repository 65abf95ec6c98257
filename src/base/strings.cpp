/*
 * Trims, compares, lower-cases and splits text. The trimming and splitting functions return views
 * into the caller's buffer, which must outlive them. TrimSpace decodes UTF-8 to recognise white
 * space, while the others work byte by byte, so letters outside ASCII never fold.
 */
#include "base/strings.h"

#include "base/utf8.h"

namespace base {

namespace {
bool IsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    utf8::Rune r = utf8::Decode(s, start);
    if (!r.valid || !IsSpace(r.cp)) break;
    start += r.size;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune.
    size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80 && end - p < 4) --p;
    utf8::Rune r = utf8::Decode(s, p);
    // The rune must end exactly at end. In "a", space, stray 0x80, the step back lands on the
    // space, which decodes as one byte and stops short of end; without this test the stray byte
    // would be dropped along with it.
    if (!r.valid || p + r.size != end || !IsSpace(r.cp)) break;
    end = p;
  }
  return s.substr(start, end - start);
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Folding never changes a length, so unequal sizes settle the answer and b[i] stays in range
  // below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> FieldsASCII(std::string_view s) {
  std::vector<std::string_view> out;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    // Trailing white space leaves start equal to i at the end of s, so no empty piece is added.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string_view TrimRight(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  return TrimRight(s, c);
}

}  // namespace base
