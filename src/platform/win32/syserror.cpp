/*
 * Builds the error wording for failed Windows calls: SysError joins the operation, the path if
 * there is one, and the reason that ErrorText fetches from the system's message table. The code
 * comes in as an argument, so later calls cannot change it.
 */
#include "platform/win32/syserror.h"

#include <windows.h>

#include "platform/win32/wide.h"

namespace platform::win32 {

std::string ErrorText(unsigned long err) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, err, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0) {
    // No English text on this system: its own language, else the number.
    n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  }
  std::string text;
  if (n > 0 && buf) text = Narrow(std::wstring_view(buf, n));
  if (buf) ::LocalFree(buf);
  // Strips any mix of these, so "Access is denied.\r\n" loses its last three characters.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) return "error " + std::to_string(err);
  // A second capital marks an acronym: "Access" becomes "access", while "RPC server" keeps its
  // capitals.
  if (text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

base::Error SysError(std::string_view op, std::string_view path, unsigned long err) {
  std::string text(op);
  if (!path.empty()) text.append(" ").append(path);
  text.append(": ").append(ErrorText(err));
  return base::Error(text);
}

}  // namespace platform::win32
