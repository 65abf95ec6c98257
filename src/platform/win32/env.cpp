/*
 * Reads, sets, removes and lists the process's environment variables, turning names and values
 * into wide strings for Windows and back. LookupEnv tells an unset variable from an empty one;
 * Getenv builds on it and gives an empty string for both.
 */
#include "platform/env.h"

#include <windows.h>

#include "platform/win32/syserror.h"
#include "platform/win32/wide.h"

namespace platform {

using win32::Narrow;
using win32::Widen;

std::optional<std::string> LookupEnv(const std::string& name) {
  const std::wstring wname = Widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set, but empty
    }
    // A 300-character value does not fit the first 256: n is 301, the buffer grows to that, and
    // the next pass gets 300. A value that grows between two calls just takes another pass.
    if (n < value.size()) {
      value.resize(n);
      return Narrow(value);
    }
    value.resize(n);  // n counts the terminator when the buffer was too small
  }
}

std::string Getenv(const std::string& name) { return LookupEnv(name).value_or(""); }

base::Result<void> Setenv(const std::string& name, const std::string& value) {
  if (!::SetEnvironmentVariableW(Widen(name).c_str(), Widen(value).c_str())) {
    return base::Fail(win32::SysError("setenv", name, ::GetLastError()));
  }
  return {};
}

base::Result<void> Unsetenv(const std::string& name) {
  // Removing a variable that is not set counts as success.
  if (!::SetEnvironmentVariableW(Widen(name).c_str(), nullptr) && ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return base::Fail(win32::SysError("unsetenv", name, ::GetLastError()));
  }
  return {};
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return out;
  // Each entry ends in a NUL, and an empty entry ends the block.
  for (const wchar_t* p = block; *p;) {
    std::wstring_view entry(p);
    out.push_back(Narrow(entry));
    p += entry.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

}  // namespace platform
