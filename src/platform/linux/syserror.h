#pragma once
// Turns errno into the program's error wording: "op path: reason", with the
// reason in lower case as system tools print it.
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform::posix {

std::string ErrnoText(int err);
base::Error SysError(std::string_view op, std::string_view path, int err);

}  // namespace platform::posix
