#pragma once
// UTF-8 inside the program, UTF-16 at every Windows call: the conversions at
// that edge. Invalid UTF-8 becomes U+FFFD, an unpaired surrogate likewise.
#include <string>
#include <string_view>

namespace platform::win32 {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace platform::win32
