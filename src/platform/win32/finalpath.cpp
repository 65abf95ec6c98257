/*
 * Asks Windows for the path behind an open handle and strips the prefix of the extended form.
 */
#include "platform/win32/finalpath.h"

#include "platform/win32/wide.h"

namespace platform::win32 {

std::optional<std::string> FinalPath(HANDLE h, DWORD& err) {
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), VOLUME_NAME_DOS);
  // When the buffer is too small, n is the size needed with the terminator; on success it leaves
  // the terminator out.
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), VOLUME_NAME_DOS);
  }
  if (n == 0 || n >= buf.size()) {
    err = ::GetLastError();
    return std::nullopt;
  }
  buf.resize(n);
  std::string out = Narrow(buf);
  if (out.starts_with("\\\\?\\UNC\\")) {
    out = "\\\\" + out.substr(8);
  } else if (out.starts_with("\\\\?\\") && out.size() >= 6 && out[5] == ':') {
    // In "\\?\C:\x" the colon is at index 5. Other names, such as volume paths without a letter,
    // keep their prefix.
    out = out.substr(4);
  }
  return out;
}

}  // namespace platform::win32
