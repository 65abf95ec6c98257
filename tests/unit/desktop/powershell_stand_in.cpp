// Plays powershell.exe for the folder picker's tests. Records its arguments,
// one per line in UTF-8, and its process id to the files named by
// FAKE_PS_ARGS and FAKE_PS_PID, then does what FAKE_PS_ACTION says:
//   print:TEXT  writes TEXT (UTF-8) to standard output, no line break, exit 0
//   fail        writes a line to standard error and exits 1
//   printfail:TEXT  writes TEXT, then exits 1
//   hang        waits a minute (the picker's limit or its caller ends it first)
//   (empty)     writes nothing and exits 0, as a cancelled dialog does
#include <windows.h>

#include <shellapi.h>

#include <string>

#include "support/stand_in_text.h"

namespace {

using stand_in::Utf8;

std::wstring Env(const wchar_t* name) {
  wchar_t buf[32768];
  DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
  return n > 0 && n < 32768 ? std::wstring(buf, n) : std::wstring();
}

void WriteTo(const std::wstring& path, const std::string& data) {
  if (path.empty()) return;
  HANDLE f = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  ::WriteFile(f, data.data(), static_cast<DWORD>(data.size()), &n, nullptr);
  ::CloseHandle(f);
}

void Put(DWORD which, const std::string& data) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(which), data.data(), static_cast<DWORD>(data.size()), &n, nullptr);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::string args;
  for (int i = 1; i < argc; ++i) args += Utf8(argv[i]) + "\n";
  WriteTo(Env(L"FAKE_PS_ARGS"), args);
  WriteTo(Env(L"FAKE_PS_PID"), std::to_string(::GetCurrentProcessId()));

  const std::string action = Utf8(Env(L"FAKE_PS_ACTION"));
  auto after = [&](const std::string& prefix) { return action.substr(prefix.size()); };
  if (action.rfind("print:", 0) == 0) {
    Put(STD_OUTPUT_HANDLE, after("print:"));
    return 0;
  }
  if (action.rfind("printfail:", 0) == 0) {
    Put(STD_OUTPUT_HANDLE, after("printfail:"));
    return 1;
  }
  if (action == "fail") {
    Put(STD_ERROR_HANDLE, "Add-Type : Cannot add type.\r\n");
    return 1;
  }
  if (action == "hang") {
    ::Sleep(60000);
    return 0;
  }
  return 0;
}
