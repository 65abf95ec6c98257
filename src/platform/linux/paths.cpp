#include "platform/paths.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>

#include <cerrno>
#include <vector>

#include "platform/elements.h"
#include "platform/env.h"
#include "platform/linux/syserror.h"

namespace platform {

std::string_view SystemName() { return "linux"; }

std::string_view ExecutableSuffix() { return ""; }

base::Result<std::string> HomeDir() {
  // An empty HOME counts as unset and falls through to the password entry of the real user id.
  if (auto home = Getenv("HOME"); !home.empty()) return home;
  // Services started without HOME still have a password entry.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  return base::Fail("$HOME is not defined");
}

namespace {
// With the variable unset and HOME=/home/u, the fallback ".cache" gives /home/u/.cache. A relative
// value is an error, not a reason to use the fallback.
base::Result<std::string> XdgDir(const char* var, std::string_view fallback) {
  if (auto v = Getenv(var); !v.empty()) {
    if (!IsAbs(v)) return base::Fail(std::string("path in $") + var + " is relative");
    return v;
  }
  auto home = HomeDir();
  if (!home) return base::Fail(std::string("neither $") + var + " nor $HOME are defined");
  return Join(*home, fallback);
}
}  // namespace

base::Result<std::string> UserConfigDir() { return XdgDir("XDG_CONFIG_HOME", ".config"); }
base::Result<std::string> UserCacheDir() { return XdgDir("XDG_CACHE_HOME", ".cache"); }

base::Result<std::string> UserAppDataDir() {
  // A non-empty LOCALAPPDATA wins over XDG_DATA_HOME, on Linux too.
  if (auto v = Getenv("LOCALAPPDATA"); !v.empty()) return v;
  return XdgDir("XDG_DATA_HOME", ".local/share");
}

base::Result<std::string> ExecutablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return base::Fail(posix::SysError("readlink", "/proc/self/exe", errno));
    // readlink cuts a long path silently and adds no terminator, so only a count below the buffer
    // size proves the path is whole. Exactly 4096 bytes means another try with 8192.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

base::Result<std::string> WorkingDir() {
  std::vector<char> buf(4096);
  for (;;) {
    if (getcwd(buf.data(), buf.size())) return std::string(buf.data());
    // ERANGE is the one failure a larger buffer cures; retrying on others could loop forever.
    if (errno != ERANGE) return base::Fail(posix::SysError("getwd", "", errno));
    buf.resize(buf.size() * 2);
  }
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::vector<std::string_view> parts = CleanElements(path, rooted, [](char c) { return c == '/'; });
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    // Separators go only between elements, so the root slash is not doubled: "/" with a and b
    // gives "/a/b".
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // Only a relative path with no elements left gets here empty; a rooted one is still "/".
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  // An empty side drops out. Otherwise "" and "b" would become "/b", turning a relative path into
  // an absolute one.
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return Clean(joined);
}

std::string Join(std::string_view a, std::string_view b, std::string_view c) {
  std::string ab = Join(a, b);
  return Join(ab, c);
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" yields "/"; cutting before it would leave "", which Clean turns
  // into ".".
  return Clean(path.substr(0, slash + 1));
}

// Trailing slashes do not count: "a/b//" gives "b", and "///" shrinks to "/" because stripping
// stops at one character.
std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

namespace {
// True when Clean would return the path unchanged.
bool IsClean(std::string_view p) {
  if (p.empty()) return false;
  if (p == "/" || p == ".") return true;
  if (p.back() == '/') return false;
  size_t i = p[0] == '/' ? 1 : 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    // A ".." is refused without working out whether Clean would keep it. A false answer merely
    // sends the callers through Clean.
    if (elem.empty() || elem == "." || elem == "..") return false;
    i = j + 1;
  }
  return true;
}
}  // namespace

base::Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path) && IsClean(path)) return std::string(path);
  if (IsAbs(path)) return Clean(path);
  auto wd = WorkingDir();
  if (!wd) return base::Fail(wd.error());
  return Join(*wd, path);
}

namespace {
// The results are views into the argument, so its string must outlive them. The empty piece before
// a root slash is skipped.
std::vector<std::string_view> Elements(std::string_view cleaned) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < cleaned.size()) {
    size_t j = cleaned.find('/', i);
    if (j == std::string_view::npos) j = cleaned.size();
    if (j > i) out.push_back(cleaned.substr(i, j - i));
    i = j + 1;
  }
  return out;
}
}  // namespace

base::Result<std::string> Rel(std::string_view basePath, std::string_view targetPath) {
  std::string base = Clean(basePath), target = Clean(targetPath);
  if (base == target) return std::string(".");
  // "." stands for no elements at all. Left in place it would count as a name, and going from "."
  // to "a" would give "../a".
  if (base == ".") base.clear();
  if (target == ".") target.clear();
  if (IsAbs(base) != IsAbs(target)) {
    return base::Fail("Rel: can't make " + std::string(targetPath) + " relative to " + std::string(basePath));
  }
  auto b = Elements(base), t = Elements(target);
  // From /a/b/c to /a/d one element is shared, so two are climbed and the rest appended:
  // "../../d".
  size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  std::string out;
  for (size_t k = common; k < b.size(); ++k) {
    // Climbing out of an unknown ".." cannot be expressed.
    if (b[k] == "..") {
      return base::Fail("Rel: can't make " + std::string(targetPath) + " relative to " + std::string(basePath));
    }
    if (!out.empty()) out.push_back('/');
    out += "..";
  }
  for (size_t k = common; k < t.size(); ++k) {
    if (!out.empty()) out.push_back('/');
    out.append(t[k]);
  }
  return out.empty() ? std::string(".") : out;
}

bool Within(std::string_view base, std::string_view target) {
  if (IsAbs(base) && IsAbs(target) && IsClean(base) && IsClean(target)) {
    // The root needs its own case: for "/" and "/a" the character after the prefix is 'a', not a
    // slash.
    if (base == "/" || target == base) return true;
    // Whole elements only: /work does not contain /workshop.
    return target.size() > base.size() && target.substr(0, base.size()) == base && target[base.size()] == '/';
  }
  auto rel = Rel(base, target);
  if (!rel) return false;
  // Only a whole leading ".." means outside; a name such as "..x" is still within.
  return *rel != ".." && !(rel->size() > 2 && rel->substr(0, 3) == "../") && !IsAbs(*rel);
}

base::Result<std::string> EvalSymlinks(const std::string& path, std::vector<FileId>* chain) {
  // The kernel would stop reading at a NUL byte and answer for another path.
  if (path.find('\0') != std::string::npos) return base::Fail(posix::SysError("lstat", "", EINVAL));
  auto fail = [&](int err) { return base::Fail(posix::SysError("lstat", path, err)); };
  if (path.empty()) return fail(ENOENT);
  // Element by element, one statx each: it tells a link from a folder and
  // gives the folder's identity at once (realpath asks each element with a
  // readlink that fails for all but links, and tells no identity).
  std::string todo = path;
  if (todo[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return fail(errno);
    todo = std::string(cwd) + "/" + todo;
  }
  std::vector<std::string> rest;  // elements still to resolve, the next one last
  auto push = [&](std::string_view p) {
    std::vector<std::string> parts;
    while (!p.empty()) {
      size_t slash = p.find('/');
      std::string_view part = p.substr(0, slash);
      if (!part.empty() && part != ".") parts.emplace_back(part);
      if (slash == std::string_view::npos) break;
      p.remove_prefix(slash + 1);
    }
    rest.insert(rest.end(), parts.rbegin(), parts.rend());
  };
  auto idOf = [](const struct statx& sx) { return FileId{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino}; };
  std::vector<FileId> ids;
  std::string out;  // resolved so far; empty for the top folder
  auto restart = [&]() -> bool {
    out.clear();
    ids.clear();
    struct statx top {};
    if (::statx(AT_FDCWD, "/", 0, STATX_TYPE | STATX_INO, &top) != 0) return false;
    ids.push_back(idOf(top));
    return true;
  };
  if (!restart()) return fail(errno);
  push(todo);
  const bool wantsDir = todo.back() == '/';
  bool isDir = true;
  int links = 0;
  while (!rest.empty()) {
    std::string part = std::move(rest.back());
    rest.pop_back();
    if (part == "..") {
      if (!isDir) return fail(ENOTDIR);
      if (!out.empty()) {
        out.resize(out.rfind('/'));
        ids.pop_back();
      }
      isDir = true;
      continue;
    }
    std::string next = out + "/" + part;
    struct statx sx {};
    if (::statx(AT_FDCWD, next.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &sx) != 0) return fail(errno);
    if (S_ISLNK(sx.stx_mode)) {
      if (++links > 40) return fail(ELOOP);
      std::string target(PATH_MAX, '\0');
      ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0) return fail(errno);
      if (static_cast<size_t>(n) >= target.size()) return fail(ENAMETOOLONG);
      target.resize(static_cast<size_t>(n));
      if (target.empty()) return fail(ENOENT);
      if (target[0] == '/' && !restart()) return fail(errno);
      push(target);
      continue;
    }
    isDir = S_ISDIR(sx.stx_mode);
    out = std::move(next);
    ids.push_back(idOf(sx));
  }
  if (wantsDir && !isDir) return fail(ENOTDIR);
  if (chain) *chain = std::move(ids);
  return out.empty() ? std::string("/") : out;
}

bool Lexists(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat st;
  // lstat does not follow a final link, so a dangling symlink exists here.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace platform
