#pragma once
// Where things live for the current user, and lexical path handling in the
// platform's own syntax.
#include <string>
#include <vector>
#include <string_view>

#include "base/result.h"
#include "platform/dirhandle.h"

namespace platform {

// "linux" or "windows".
std::string_view SystemName();
// What executable file names end with: "" here, ".exe" on Windows.
std::string_view ExecutableSuffix();
inline constexpr char kPathSeparator =
#ifdef _WIN32
    '\\';
#else
    '/';
#endif
// Whether c separates path elements: "/" everywhere, "\\" on Windows too.
constexpr bool IsPathSeparator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

base::Result<std::string> HomeDir();
// Per-user settings: $XDG_CONFIG_HOME, else ~/.config (Windows: %APPDATA%).
base::Result<std::string> UserConfigDir();
// Per-user cache: $XDG_CACHE_HOME, else ~/.cache (Windows: %LOCALAPPDATA%).
base::Result<std::string> UserCacheDir();
// Per-user application data: $LOCALAPPDATA when set, else $XDG_DATA_HOME, else
// ~/.local/share.
base::Result<std::string> UserAppDataDir();
// The folder of the start-up lock: <user cache dir>/Veldrin/startup (defined
// below, the same on every platform).
base::Result<std::string> StartupLockDir();
// Absolute path of the running program.
base::Result<std::string> ExecutablePath();
base::Result<std::string> WorkingDir();

bool IsAbs(std::string_view path);
// Lexical clean-up: one separator between elements, "." dropped, ".." resolved
// against the element before it, no trailing separator; "" becomes ".".
std::string Clean(std::string_view path);
// Joins the non-empty elements with the separator and cleans the result; "" when
// all are empty.
std::string Join(std::string_view a, std::string_view b);
std::string Join(std::string_view a, std::string_view b, std::string_view c);
// Everything but the last element, cleaned.
std::string Dir(std::string_view path);
// The last element.
std::string Base(std::string_view path);
// Joined with the working directory when relative; cleaned.
base::Result<std::string> Abs(std::string_view path);
// target relative to base, element by element ("." when equal, "../x" when
// target is a sibling). Fails when one is absolute and the other not, or when
// base climbs above its start. Windows compares elements regardless of case.
base::Result<std::string> Rel(std::string_view base, std::string_view target);
// Whether target is base or lies below it, element by element (both absolute
// or both relative). Allocates nothing when both are already clean.
bool Within(std::string_view base, std::string_view target);
// The path with every symbolic link resolved; fails when any part is missing.
// With `chain`, also the identity of the top folder, of every folder on the
// way and of what the path names, in that order, as the resolution met them
// (a path's physical folders known by identity, without asking any held
// folder where it is). Left empty where the system does not tell (Windows).
base::Result<std::string> EvalSymlinks(const std::string& path, std::vector<FileId>* chain = nullptr);
// Whether something is at the path, without following a final link.
bool Lexists(const std::string& path);

inline base::Result<std::string> StartupLockDir() {
  auto cache = UserCacheDir();
  if (!cache) return base::Fail(cache.error());
  return Join(*cache, "Veldrin", "startup");
}

}  // namespace platform
