#include "platform/secret.h"

#include <windows.h>

#include <dpapi.h>

#include "platform/win32/syserror.h"

namespace platform {

namespace {

DATA_BLOB Blob(std::string_view s) {
  return DATA_BLOB{static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

std::string Take(DATA_BLOB& out) {
  std::string s(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);
  return s;
}

}  // namespace

// Bound to the current Windows user by DPAPI: no description, no additional
// entropy, no prompt (flag 1: user interface forbidden).
base::Result<std::string> ProtectData(std::string_view plain) {
  if (plain.size() > MAXDWORD) return base::Fail(win32::SysError("CryptProtectData", "", ERROR_INVALID_PARAMETER));
  DATA_BLOB in = Blob(plain), out{};
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return base::Fail(win32::SysError("CryptProtectData", "", ::GetLastError()));
  }
  return Take(out);
}

base::Result<std::string> UnprotectData(std::string_view sealed) {
  if (sealed.size() > MAXDWORD) return base::Fail(win32::SysError("CryptUnprotectData", "", ERROR_INVALID_PARAMETER));
  DATA_BLOB in = Blob(sealed), out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return base::Fail(win32::SysError("CryptUnprotectData", "", ::GetLastError()));
  }
  return Take(out);
}

// DPAPI keeps its keys in the user's profile, out of the program's reach: no
// key file to guard.
base::Result<std::optional<std::string>> SecretKeyPath() { return std::optional<std::string>(); }

}  // namespace platform
