#pragma once
// Where an open file or directory is now, as the file system names it (links
// resolved, letter case and long names as stored), in the ordinary form:
// "C:\x" rather than "\\?\C:\x", "\\host\share" rather than "\\?\UNC\host\share".
#include <windows.h>

#include <optional>
#include <string>

namespace platform::win32 {

// Nothing when the system cannot tell; err then holds its error code.
std::optional<std::string> FinalPath(HANDLE h, DWORD& err);

}  // namespace platform::win32
