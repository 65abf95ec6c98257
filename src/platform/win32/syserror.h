#pragma once
// Turns a Windows error code into the program's error wording: "op path:
// reason", the reason as the system words it, first letter in lower case and
// without the closing full stop, as on Linux.
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform::win32 {

std::string ErrorText(unsigned long err);
base::Error SysError(std::string_view op, std::string_view path, unsigned long err);

}  // namespace platform::win32
