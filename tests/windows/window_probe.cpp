// For the end-to-end tests under Wine: waits for a top-level window with the
// given title (the start-up message box), prints the texts of its static
// controls in UTF-8, one per line, then presses its OK button. Exits 1 when
// no such window appears within the limit.
//
//   window_probe.exe TITLE_HEX LIMIT_MS
//
// The title comes as the hexadecimal digits of its UTF-8 bytes: Wine turns a
// host program's arguments into UTF-16 through the host's locale, which need
// not be UTF-8.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

#include "support/stand_in_text.h"

namespace {

using stand_in::Utf8;

BOOL CALLBACK PrintStatic(HWND child, LPARAM) {
  wchar_t cls[32] = {};
  ::GetClassNameW(child, cls, 32);
  if (lstrcmpiW(cls, L"Static") != 0) return TRUE;
  int len = ::GetWindowTextLengthW(child);
  if (len <= 0) return TRUE;
  std::wstring text(static_cast<size_t>(len) + 1, L'\0');
  text.resize(static_cast<size_t>(::GetWindowTextW(child, text.data(), len + 1)));
  std::string line = Utf8(text) + "\n";
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
  return TRUE;
}

std::wstring FromHex(const std::wstring& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::wstring(hex.substr(i, 2)), nullptr, 16)));
  }
  return stand_in::Wide(bytes);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argc != 3) {
    std::fputs("usage: window_probe TITLE_HEX LIMIT_MS\n", stderr);
    return 2;
  }
  const DWORD limit = static_cast<DWORD>(_wtoi(argv[2]));
  const DWORD start = ::GetTickCount();
  const std::wstring title = FromHex(argv[1]);
  HWND window = nullptr;
  while (!(window = ::FindWindowW(nullptr, title.c_str()))) {
    if (::GetTickCount() - start > limit) return 1;
    ::Sleep(100);
  }
  ::EnumChildWindows(window, PrintStatic, 0);
  ::PostMessageW(window, WM_COMMAND, IDOK, 0);
  return 0;
}
