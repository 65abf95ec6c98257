#pragma once
// The user a process runs as, as the text form of its SID ("S-1-5-21-…").
#include <windows.h>

#include <string>

#include "base/result.h"

namespace platform::win32 {

base::Result<std::string> ProcessUserSid(HANDLE process);

}  // namespace platform::win32
