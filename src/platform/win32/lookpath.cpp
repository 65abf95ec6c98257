#include <windows.h>

#include <vector>

#include "base/strings.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/win32/wide.h"

namespace platform {

namespace {

bool IsFile(const std::string& path) {
  auto st = Stat(path);
  return st && !st->isDir;
}

std::vector<std::string> Split(std::string_view list) {
  std::vector<std::string> out;
  for (size_t i = 0; i <= list.size();) {
    size_t j = list.find(';', i);
    if (j == std::string_view::npos) j = list.size();
    std::string item(list.substr(i, j - i));
    // PATH entries may be quoted to hold a ';'.
    if (item.size() >= 2 && item.front() == '"' && item.back() == '"') item = item.substr(1, item.size() - 2);
    if (!item.empty()) out.push_back(item);
    i = j + 1;
  }
  return out;
}

// The extensions that make a file name a program, lower case with the dot.
std::vector<std::string> Extensions() {
  std::string list = Getenv("PATHEXT");
  std::vector<std::string> out;
  for (auto& e : Split(list)) {
    if (e[0] != '.') e.insert(e.begin(), '.');
    out.push_back(base::ToLowerASCII(e));
  }
  if (out.empty()) out = {".com", ".exe", ".bat", ".cmd"};
  return out;
}

// The file a name stands for: itself when its extension is a program's, else
// the first of name + extension that exists.
std::optional<std::string> FindProgram(const std::string& name, const std::vector<std::string>& exts) {
  const std::string lower = base::ToLowerASCII(name);
  for (const auto& e : exts) {
    if (lower.ends_with(e) && IsFile(name)) return name;
  }
  for (const auto& e : exts) {
    if (IsFile(name + e)) return name + e;
  }
  return std::nullopt;
}

}  // namespace

// As Windows' own search does, but without the current directory: a program
// lying in the working folder is not run by its bare name.
base::Result<std::string> LookPath(const std::string& program) {
  const auto exts = Extensions();
  if (program.find_first_of("\\/:") != std::string::npos) {
    if (auto found = FindProgram(program, exts)) return *found;
    return base::Fail("exec: \"" + program + "\": file does not exist");
  }
  for (const auto& dir : Split(Getenv("PATH"))) {
    if (!IsAbs(dir)) continue;
    if (auto found = FindProgram(Join(dir, program), exts)) return *found;
  }
  return base::Fail("exec: \"" + program + "\": executable file not found in %PATH%");
}

std::string ShellPath() {
  if (auto comspec = Getenv("ComSpec"); !comspec.empty()) return comspec;
  std::wstring dir(MAX_PATH, L'\0');
  UINT n = ::GetSystemDirectoryW(dir.data(), MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "C:\\Windows\\System32\\cmd.exe";
  dir.resize(n);
  return Join(win32::Narrow(dir), "cmd.exe");
}

std::vector<std::string> ShellArgs(const std::string& text) { return {ShellPath(), "/d", "/s", "/c", text}; }

}  // namespace platform
