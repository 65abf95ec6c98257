#pragma once
// A scratch folder for the Windows platform tests, and a plain file reader
// that does not go through the code under test.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/paths.h"
#include "platform/win32/wide.h"

namespace windows_test {

namespace fs = std::filesystem;
using platform::win32::Narrow;
using platform::win32::Widen;

// A fresh folder under %TEMP% whose name holds non-ASCII letters, so every
// call is seen to pass names through UTF-16.
class Scratch {
 public:
  Scratch() {
    static int n = 0;
    path_ = fs::temp_directory_path() /
            (L"veldrin-测试-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++n));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(path_, ec)) fs::permissions(e.path(), fs::perms::all, ec);
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return platform::Join(Narrow(path_.wstring()), name); }
  std::string str() const { return Narrow(path_.wstring()); }

 private:
  fs::path path_;
};

// Wine stands in for Windows in these tests; a few things it does not do are
// checked only on Windows.
inline bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(fs::path(Widen(path)), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace windows_test
