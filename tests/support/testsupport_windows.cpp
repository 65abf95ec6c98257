// The Windows side of the shared fixtures.
#include "support/testsupport.h"

#include <windows.h>

namespace testsupport {

std::string TempDir::operator/(const std::string& name) const {
  std::string joined = path_ + "\\" + name;
  for (char& c : joined) {
    if (c == '/') c = '\\';
  }
  return joined;
}

bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::optional<unsigned> PosixMode(const std::string&) { return std::nullopt; }

}  // namespace testsupport
