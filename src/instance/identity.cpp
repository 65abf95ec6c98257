// Which executables are this program: the same file, or a file under one of
// the program's names that carries the build identity, like the running one.
#include "instance/identity.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <vector>

#include "instance/internal.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace instance {

namespace {

// Fixed for every build; never change it, or older builds stop being
// recognised. Kept in the image even where nothing seems to read it.
[[gnu::used]] constexpr char kBuildIdentity[] = "veldrin.build-identity:7844c2b1c206c4543473b858e9d83cd1";

constexpr std::array<std::string_view, 4> kExecutableNames = {"vantry", "vantry.exe", "veldrin.exe", "ai-vantry.exe"};

constexpr std::size_t kScanChunk = 1 << 20;

}  // namespace

std::string_view buildIdentity() { return {kBuildIdentity, sizeof kBuildIdentity - 1}; }

bool fileContains(const std::string& path, std::string_view needle, std::uint64_t limit, std::size_t chunk) {
  if (needle.empty() || chunk == 0) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::boyer_moore_horspool_searcher search(needle.begin(), needle.end());
  // Each read is appended after the last needle.size()-1 bytes of the one
  // before, so a marker split across two reads is still seen whole.
  std::vector<char> buf;
  std::uint64_t consumed = 0;
  while (consumed < limit) {
    const std::size_t keep = std::min(buf.size(), needle.size() - 1);
    buf.erase(buf.begin(), buf.end() - static_cast<std::ptrdiff_t>(keep));
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, limit - consumed));
    buf.resize(keep + want);
    in.read(buf.data() + keep, static_cast<std::streamsize>(want));
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    buf.resize(keep + got);
    consumed += got;
    if (std::search(buf.begin(), buf.end(), search) != buf.end()) return true;
    if (got < want) return false;  // end of file, or a read error
  }
  return false;
}

bool carriesBuildIdentity(const std::string& path, std::uint64_t limit) {
  return fileContains(path, buildIdentity(), limit, kScanChunk);
}

std::string canonical(std::string_view path) {
  std::string p(path);
  if (auto resolved = platform::EvalSymlinks(p)) p = *resolved;
  if (auto abs = platform::Abs(p)) p = *abs;
  p = platform::Clean(p);
  // Paths name the same file regardless of case only on Windows.
  if (platform::SystemName() == "windows") p = platform::ToLowerUnicode(p);
  return p;
}

bool sameApplication(const std::string& ownExecutable, const std::string& otherExecutable) {
  if (canonical(ownExecutable) == canonical(otherExecutable)) return true;
  const std::string name = platform::ToLowerUnicode(platform::Base(otherExecutable));
  if (std::find(kExecutableNames.begin(), kExecutableNames.end(), name) == kExecutableNames.end()) return false;
  return carriesBuildIdentity(ownExecutable) && carriesBuildIdentity(otherExecutable);
}

}  // namespace instance
