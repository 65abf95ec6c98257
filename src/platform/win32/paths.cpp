#include "platform/paths.h"

#include <windows.h>

#include <vector>

#include "base/strings.h"
#include "platform/elements.h"
#include "platform/env.h"
#include "platform/text.h"
#include "platform/win32/finalpath.h"
#include "platform/win32/handle.h"
#include "platform/win32/syserror.h"
#include "platform/win32/wide.h"

namespace platform {

using win32::Narrow;
using win32::Widen;

std::string_view SystemName() { return "windows"; }

std::string_view ExecutableSuffix() { return ".exe"; }

namespace {

bool IsSlash(char c) { return c == '\\' || c == '/'; }

std::string FromSlash(std::string_view p) {
  std::string out(p);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// Length of the element starting at i (up to the next separator or the end).
size_t ElementEnd(std::string_view p, size_t i) {
  while (i < p.size() && !IsSlash(p[i])) ++i;
  return i;
}

// The length of the volume at the start of the path: "C:" for a drive, the
// server and share of a UNC path ("\\host\share"), and for the device forms
// ("\\?\", "\\.\") the prefix with its first element ("\\?\C:", "\\.\COM1") or,
// for "\\?\UNC\host\share", up to the share. 0 when the path has none.
size_t VolumeLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) return 2;
  if (p.size() < 2 || !IsSlash(p[0]) || !IsSlash(p[1])) return 0;
  if (p.size() >= 4 && (p[2] == '?' || p[2] == '.') && IsSlash(p[3])) {
    size_t end = ElementEnd(p, 4);
    if (!base::EqualFoldASCII(p.substr(4, end - 4), "UNC")) return end;
    // \\?\UNC\host\share
    if (end >= p.size()) return end;
    size_t host = ElementEnd(p, end + 1);
    if (host >= p.size()) return host;
    return ElementEnd(p, host + 1);
  }
  // \\host\share: both parts must be there for a UNC volume.
  size_t host = ElementEnd(p, 2);
  if (host == 2 || host >= p.size()) return 0;
  size_t share = ElementEnd(p, host + 1);
  if (share == host + 1) return 0;
  return share;
}

bool IsUNC(std::string_view p) { return p.size() >= 2 && IsSlash(p[0]) && IsSlash(p[1]) && VolumeLen(p) > 2; }

}  // namespace

base::Result<std::string> HomeDir() {
  if (auto home = Getenv("USERPROFILE"); !home.empty()) return home;
  return base::Fail("%userprofile% is not defined");
}

base::Result<std::string> UserConfigDir() {
  if (auto v = Getenv("APPDATA"); !v.empty()) return v;
  return base::Fail("%AppData% is not defined");
}

base::Result<std::string> UserCacheDir() {
  if (auto v = Getenv("LOCALAPPDATA"); !v.empty()) return v;
  return base::Fail("%LocalAppData% is not defined");
}

base::Result<std::string> UserAppDataDir() {
  if (auto v = Getenv("LOCALAPPDATA"); !v.empty()) return v;
  return HomeDir();
}

base::Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::Fail(win32::SysError("GetModuleFileName", "", ::GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return Narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

base::Result<std::string> WorkingDir() {
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return base::Fail(win32::SysError("getwd", "", ::GetLastError()));
  std::wstring buf(n, L'\0');
  n = ::GetCurrentDirectoryW(n, buf.data());
  if (n == 0 || n >= buf.size()) return base::Fail(win32::SysError("getwd", "", ::GetLastError()));
  buf.resize(n);
  return Narrow(buf);
}

bool IsAbs(std::string_view path) {
  size_t vol = VolumeLen(path);
  if (vol == 0) return false;
  if (IsUNC(path)) return true;
  // "C:" alone or "C:x" is relative to drive C's working directory.
  return vol < path.size() && IsSlash(path[vol]);
}

std::string Clean(std::string_view path) {
  const size_t vol = VolumeLen(path);
  const std::string volume = FromSlash(path.substr(0, vol));
  std::string_view rest = path.substr(vol);
  if (rest.empty()) {
    if (vol > 1 && IsSlash(path[0]) && IsSlash(path[1])) return volume;  // a UNC volume is whole
    return volume + ".";
  }
  const bool rooted = IsSlash(rest[0]);
  const std::vector<std::string_view> parts = CleanElements(rest, rooted, IsSlash);
  std::string out = volume;
  if (rooted) out.push_back('\\');
  // A relative path whose first element holds a colon would read as a drive
  // ("a\..\c:x" must not become "c:x").
  if (vol == 0 && !rooted && !parts.empty() && parts[0].find(':') != std::string_view::npos) out = ".\\";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('\\');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  if (out == volume && vol == 2) return out + ".";  // "C:" + nothing: the drive's working directory
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  std::string joined;
  char last = 0;
  for (std::string_view e : {a, b}) {
    if (joined.empty()) {
      // the first non-empty element as it is
    } else if (IsSlash(last)) {
      // No "\\" from two elements, which would read as a UNC path.
      while (!e.empty() && IsSlash(e[0])) e.remove_prefix(1);
    } else if (last == ':') {
      // "C:" + "f" stays relative to drive C: "C:f".
    } else {
      joined.push_back('\\');
      last = '\\';
    }
    if (!e.empty()) {
      joined.append(e);
      last = e.back();
    }
  }
  if (joined.empty()) return "";
  return Clean(joined);
}

std::string Join(std::string_view a, std::string_view b, std::string_view c) {
  return Join(Join(a, b), c);
}

std::string Dir(std::string_view path) {
  const size_t vol = VolumeLen(path);
  size_t i = path.size();
  while (i > vol && !IsSlash(path[i - 1])) --i;
  std::string dir = Clean(path.substr(vol, i - vol));
  if (dir == "." && vol > 2) return FromSlash(path.substr(0, vol));
  return FromSlash(path.substr(0, vol)) + dir;
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSlash(path.back())) path.remove_suffix(1);
  path = path.substr(VolumeLen(path));
  size_t i = path.size();
  while (i > 0 && !IsSlash(path[i - 1])) --i;
  path = path.substr(i);
  if (path.empty()) return "\\";
  return std::string(path);
}

base::Result<std::string> Abs(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return base::Fail(win32::SysError("abs", "", ERROR_INVALID_NAME));
  if (path.empty()) path = ".";
  const std::wstring wide = Widen(path);
  DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return base::Fail(win32::SysError("abs", path, ::GetLastError()));
  std::wstring buf(n, L'\0');
  n = ::GetFullPathNameW(wide.c_str(), n, buf.data(), nullptr);
  if (n == 0 || n >= buf.size()) return base::Fail(win32::SysError("abs", path, ::GetLastError()));
  buf.resize(n);
  return Clean(Narrow(buf));
}

namespace {

std::vector<std::string_view> Elements(std::string_view cleaned) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < cleaned.size();) {
    size_t j = ElementEnd(cleaned, i);
    if (j > i) out.push_back(cleaned.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Elements compared without regard to letter case, as the file system does.
bool SameElement(std::string_view a, std::string_view b) {
  return base::EqualFoldASCII(a, b) || ToLowerUnicode(a) == ToLowerUnicode(b);
}

}  // namespace

base::Result<std::string> Rel(std::string_view basePath, std::string_view targetPath) {
  const std::string baseClean = Clean(basePath), targetClean = Clean(targetPath);
  const size_t bv = VolumeLen(baseClean), tv = VolumeLen(targetClean);
  auto cannot = [&] {
    return base::Fail("Rel: can't make " + std::string(targetPath) + " relative to " + std::string(basePath));
  };
  if (!SameElement(std::string_view(baseClean).substr(0, bv), std::string_view(targetClean).substr(0, tv))) {
    return cannot();
  }
  std::string_view base = std::string_view(baseClean).substr(bv), target = std::string_view(targetClean).substr(tv);
  if (base == ".") base = "";
  if (target == ".") target = "";
  const bool baseRooted = !base.empty() && IsSlash(base[0]), targetRooted = !target.empty() && IsSlash(target[0]);
  if (baseRooted != targetRooted) return cannot();
  auto b = Elements(base), t = Elements(target);
  size_t common = 0;
  while (common < b.size() && common < t.size() && SameElement(b[common], t[common])) ++common;
  std::string out;
  for (size_t k = common; k < b.size(); ++k) {
    if (b[k] == "..") return cannot();  // climbing out of an unknown ".." cannot be expressed
    if (!out.empty()) out.push_back('\\');
    out += "..";
  }
  for (size_t k = common; k < t.size(); ++k) {
    if (!out.empty()) out.push_back('\\');
    out.append(t[k]);
  }
  return out.empty() ? std::string(".") : out;
}

bool Within(std::string_view base, std::string_view target) {
  auto rel = Rel(base, target);
  if (!rel) return false;
  return *rel != ".." && !(rel->size() > 2 && rel->substr(0, 3) == "..\\") && !IsAbs(*rel);
}

base::Result<std::string> EvalSymlinks(const std::string& path, std::vector<FileId>* chain) {
  if (chain) chain->clear();  // folders are asked where they are instead (see paths.h)
  if (path.find('\0') != std::string::npos) return base::Fail(win32::SysError("lstat", "", ERROR_INVALID_NAME));
  // Opening the path follows every link and junction on it; the handle then
  // names the final file as the file system stores it.
  win32::Handle h(::CreateFileW(Widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return base::Fail(win32::SysError("lstat", path, ::GetLastError()));
  DWORD err = ERROR_SUCCESS;
  auto out = win32::FinalPath(h.get(), err);
  if (!out) return base::Fail(win32::SysError("lstat", path, err));
  return *out;
}

bool Lexists(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  // The attributes of a link itself: GetFileAttributes does not follow it.
  return ::GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace platform
