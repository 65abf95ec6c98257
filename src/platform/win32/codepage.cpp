#include <windows.h>

#include <array>
#include <charconv>

#include "base/strings.h"
#include "platform/process.h"
#include "platform/win32/wide.h"

namespace platform {

namespace {

// Charset names as iconv and the Linux build know them, for the code pages
// Windows has under a number.
constexpr std::array<std::pair<std::string_view, UINT>, 14> kNames = {{
    {"GBK", 936},           {"GB2312", 936},      {"GB18030", 54936},     {"BIG5", 950},
    {"SHIFT_JIS", 932},     {"SHIFT-JIS", 932},   {"SJIS", 932},          {"EUC-KR", 949},
    {"UTF-8", CP_UTF8},     {"UTF8", CP_UTF8},    {"ISO-8859-1", 28591},  {"LATIN1", 28591},
    {"KOI8-R", 20866},      {"US-ASCII", 20127},
}};

std::optional<UINT> Number(std::string_view digits) {
  UINT n = 0;
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n == 0) return std::nullopt;
  return n;
}

std::optional<UINT> CodePageOf(std::string_view name) {
  if (name.empty()) {
    // The console's output code page; a windowed program has no console and
    // takes the system's OEM code page, as a console would.
    UINT cp = ::GetConsoleOutputCP();
    return cp != 0 ? cp : ::GetOEMCP();
  }
  if (auto n = Number(name)) return n;
  for (std::string_view prefix : {"CP", "WINDOWS-"}) {
    if (name.size() > prefix.size() && base::EqualFoldASCII(name.substr(0, prefix.size()), prefix)) {
      return Number(name.substr(prefix.size()));
    }
  }
  for (const auto& [known, cp] : kNames) {
    if (base::EqualFoldASCII(name, known)) return cp;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ConvertCodePage(std::string_view bytes, std::string_view codePage) {
  auto cp = CodePageOf(codePage);
  if (!cp || !::IsValidCodePage(*cp)) return std::nullopt;
  if (bytes.empty()) return std::string();
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  const int len = static_cast<int>(bytes.size());
  int units = ::MultiByteToWideChar(*cp, 0, bytes.data(), len, nullptr, 0);
  if (units == 0) return std::nullopt;
  std::wstring wide(static_cast<size_t>(units), L'\0');
  units = ::MultiByteToWideChar(*cp, 0, bytes.data(), len, wide.data(), units);
  if (units == 0) return std::nullopt;
  wide.resize(static_cast<size_t>(units));
  return win32::Narrow(wide);
}

}  // namespace platform
