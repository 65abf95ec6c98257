#pragma once
// Telling builds of this program apart from other programs: every build
// carries one fixed marker in its executable file, found there by reading the
// file, without running it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace instance {

// The marker's bytes.
std::string_view buildIdentity();

// Executables are far smaller; a file is not read past this.
inline constexpr std::uint64_t kIdentityScanLimit = std::uint64_t{1} << 30;

// Whether the executable file carries the marker within its first `limit`
// bytes; false when it cannot be read.
bool carriesBuildIdentity(const std::string& path, std::uint64_t limit = kIdentityScanLimit);

// Whether `needle` lies wholly within the first `limit` bytes of the file, read
// `chunk` bytes at a time; false when the file cannot be read.
bool fileContains(const std::string& path, std::string_view needle, std::uint64_t limit, std::size_t chunk);

}  // namespace instance
