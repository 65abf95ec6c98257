/*
 * Gives tests scratch folders, temporary environment changes and plain file access, on top of the
 * standard file system library. The two fixtures work by scope: the constructor makes the change
 * and the destructor undoes it, so nested ones unwind in reverse order. Cleanup reports no errors,
 * while ReadFile and WriteFile throw when a file cannot be opened.
 */
#include "support/testsupport.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/env.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// Paths are UTF-8 throughout the program; the standard library's narrow
// strings are not on Windows.
fs::path U8(const std::string& path) { return fs::path(reinterpret_cast<const char8_t*>(path.c_str())); }

std::string FromU8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace

TempDir::TempDir() {
  // Honours TMPDIR (TEMP on Windows); a fresh name, made only if free.
  std::random_device rd;
  const fs::path base = fs::temp_directory_path();
  // create_directory returns false for a name that already exists as well as on an error, so both
  // lead to another random name.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path dir = base / ("veldrin-test-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(dir, ec)) {
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
      path_ = FromU8(dir);
      return;
    }
  }
  throw std::runtime_error("no scratch directory could be made");
}

std::string TempDir::operator/(const std::string& name) const { return NativePath(path_ + "/" + name); }

TempDir::~TempDir() {
  std::error_code ec;
  const fs::path root = U8(path_);
  // Tests may leave read-only folders behind; open them up before removing.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it); it.increment(ec)) {
    // Each folder is opened before the iterator advances into it, so read-only folders nested in
    // one another can be reached. Links are skipped because changing permissions would follow them
    // to a target that may lie outside the scratch folder.
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root, ec);
}

// The old value is looked up in the initializer list, before the body changes it.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(platform::LookupEnv(name_)) {
  if (value) (void)platform::Setenv(name_, *value);
  else (void)platform::Unsetenv(name_);
}

ScopedEnv::~ScopedEnv() {
  if (old_) (void)platform::Setenv(name_, *old_);
  else (void)platform::Unsetenv(name_);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(U8(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(U8(path), std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << data;
}

// The link itself is examined, so a dangling symbolic link counts as existing.
bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(U8(path), ec));
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(U8(path))) names.push_back(FromU8(e.path().filename()));
  // Directory iteration has no defined order; sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testsupport
