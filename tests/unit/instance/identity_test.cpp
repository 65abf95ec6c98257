// Which executables count as this program: the same file, or a file under one
// of the program's names that carries the build identity. The identity is
// found by reading the file, also where it straddles two reads, and never past
// the reading limit.
#include "instance/identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "instance/internal.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/testsupport.h"
#include "unit/instance/fixtures.h"

namespace {

std::string Self() {
  auto self = platform::ExecutablePath();
  EXPECT_TRUE(self) << self.error().Text();
  return self ? *self : "";
}

TEST(BuildIdentity, ThisProgramCarriesItAndOtherProgramsDoNot) {
  EXPECT_TRUE(instance::carriesBuildIdentity(Self()));
  auto sleep = platform::LookPath("sleep");
  ASSERT_TRUE(sleep) << sleep.error().Text();
  EXPECT_FALSE(instance::carriesBuildIdentity(*sleep));
  testsupport::TempDir tmp;
  EXPECT_FALSE(instance::carriesBuildIdentity(tmp / "missing"));
  EXPECT_FALSE(instance::carriesBuildIdentity(tmp.path())) << "a folder cannot be read as a file";
}

TEST(BuildIdentity, ScanSeesTheMarkerAcrossReadsAndStopsAtTheLimit) {
  testsupport::TempDir tmp;
  const std::string marker(instance::buildIdentity());
  const std::string file = tmp / "image";
  const std::size_t at = 1000;
  testsupport::WriteFile(file, std::string(at, 'x') + marker + std::string(500, 'y'));
  const std::uint64_t end = at + marker.size();

  struct Case {
    std::uint64_t limit;
    std::size_t chunk;
    bool found;
  } cases[] = {
      {1 << 20, 1 << 20, true},  // one read
      {1 << 20, 7, true},        // many small reads, the marker split over several
      {1 << 20, 1010, true},     // split once, ten bytes into the marker
      {end, 64, true},           // the limit ends right after the marker
      {end - 1, 64, false},      // one byte short of the whole marker
      {at, 1 << 20, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(instance::fileContains(file, marker, c.limit, c.chunk), c.found)
        << "limit " << c.limit << ", chunk " << c.chunk;
  }
}

TEST(SameApplication, SameFileOrABuildUnderOneOfTheProgramsNames) {
  testsupport::TempDir tmp;
  const std::string self = Self();
  auto sleep = platform::LookPath("sleep");
  ASSERT_TRUE(sleep) << sleep.error().Text();

  std::filesystem::create_symlink(self, tmp / "link-to-self");
  std::filesystem::create_symlink(*sleep, tmp / "link-to-sleep");
  for (const char* name : {"vantry", "Vantry", "vantry.exe", "veldrin.exe", "ai-vantry.exe", "tool", "veldrin"}) {
    instancetest::CopyOfThisProgram(tmp.path(), name);
  }
  std::filesystem::create_directories(tmp / "other");
  std::filesystem::copy_file(*sleep, tmp / "other/vantry");

  struct Case {
    std::string own, other;
    bool same;
  } cases[] = {
      {self, self, true},
      {self, tmp / "link-to-self", true},  // the same file through a link
      {tmp / "link-to-sleep", *sleep, true},  // the same file needs no identity
      {self, tmp / "vantry", true},
      {self, tmp / "Vantry", true},  // names compare in lower case
      {self, tmp / "vantry.exe", true},
      {self, tmp / "veldrin.exe", true},
      {self, tmp / "ai-vantry.exe", true},
      {tmp / "vantry", self, false},         // the other's name is what counts
      {self, tmp / "tool", false},           // a build under another name
      {self, tmp / "veldrin", false},
      {self, tmp / "other/vantry", false},   // the name without the identity
      {*sleep, tmp / "vantry", false},       // the own file must carry it too
      {self, tmp / "missing/vantry", false}, // unreadable
  };
  for (const auto& c : cases) {
    EXPECT_EQ(instance::sameApplication(c.own, c.other), c.same) << c.own << " / " << c.other;
  }
}

TEST(Canonical, ResolvesLinksMakesAbsoluteAndCleans) {
  testsupport::TempDir tmp;
  std::filesystem::create_directories(tmp / "real/bin");
  testsupport::WriteFile(tmp / "real/bin/prog", "");
  std::filesystem::create_symlink(tmp / "real", tmp / "via");
  auto cwd = platform::WorkingDir();
  ASSERT_TRUE(cwd);
  const std::string real = std::filesystem::canonical(tmp.path()).string();

  EXPECT_EQ(instance::canonical(tmp / "via/bin/../bin/./prog"), real + "/real/bin/prog");
  // Unresolvable: kept, but still cleaned and absolute.
  EXPECT_EQ(instance::canonical(tmp / "via/gone/../x//y/"), tmp / "via/x/y");
  EXPECT_EQ(instance::canonical("no-such/./prog"), *cwd + "/no-such/prog");
  if (platform::SystemName() == "windows") {
    EXPECT_EQ(instance::canonical("C:\\Prog\\A.EXE"), "c:\\prog\\a.exe");
  } else {
    EXPECT_EQ(instance::canonical(tmp / "Real/Bin/Prog"), tmp / "Real/Bin/Prog") << "paths differ by case here";
  }
}

}  // namespace
