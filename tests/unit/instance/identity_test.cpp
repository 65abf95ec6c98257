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

using instancetest::kPortHolder;

std::string Self() {
  auto self = platform::ExecutablePath();
  EXPECT_TRUE(self) << self.error().Text();
  return self ? *self : "";
}

bool CaseBlindPaths() { return platform::SystemName() == "windows"; }

// A path as canonical gives it back for a file that has no links on the way.
std::string Folded(std::string path) {
  if (CaseBlindPaths()) {
    for (char& c : path) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return path;
}

TEST(BuildIdentity, ThisProgramCarriesItAndOtherProgramsDoNot) {
  EXPECT_TRUE(instance::carriesBuildIdentity(Self()));
  EXPECT_FALSE(instance::carriesBuildIdentity(kPortHolder));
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
  for (const char* name : {"vantry", "Vantry", "vantry.exe", "veldrin.exe", "ai-vantry.exe", "tool", "veldrin"}) {
    instancetest::CopyOfThisProgram(tmp.path(), name);
  }
  std::filesystem::create_directories(tmp / "other");
  instancetest::CopyProgram(kPortHolder, tmp / "other", "vantry");

  struct Case {
    std::string own, other;
    bool same;
  } cases[] = {
      {self, self, true},
      {kPortHolder, kPortHolder, true},  // the same file needs no identity
      {self, tmp / "vantry", true},
      {self, tmp / "Vantry", true},  // names compare in lower case
      {self, tmp / "vantry.exe", true},
      {self, tmp / "veldrin.exe", true},
      {self, tmp / "ai-vantry.exe", true},
      {tmp / "vantry", self, false},         // the other's name is what counts
      {self, tmp / "tool", false},           // a build under another name
      {self, tmp / "veldrin", false},
      {self, tmp / "other/vantry", false},   // the name without the identity
      {kPortHolder, tmp / "vantry", false},  // the own file must carry it too
      {self, tmp / "missing/vantry", false}, // unreadable
  };
  for (const auto& c : cases) {
    EXPECT_EQ(instance::sameApplication(c.own, c.other), c.same) << c.own << " / " << c.other;
  }
}

TEST(Canonical, MakesAbsoluteAndCleans) {
  testsupport::TempDir tmp;
  std::filesystem::create_directories(tmp / "real/bin");
  testsupport::WriteFile(tmp / "real/bin/prog", "");
  auto cwd = platform::WorkingDir();
  ASSERT_TRUE(cwd) << cwd.error().Text();

  EXPECT_EQ(instance::canonical(tmp / "real/bin/../bin/./prog"), Folded(tmp / "real/bin/prog"));
  // Missing: still cleaned and absolute.
  EXPECT_EQ(instance::canonical(tmp / "real/gone/../x//y/"), Folded(tmp / "real/x/y"));
  EXPECT_EQ(instance::canonical("no-such/./prog"), Folded(platform::Join(*cwd, "no-such", "prog")));
  if (CaseBlindPaths()) {
    EXPECT_EQ(instance::canonical("C:\\Prog\\A.EXE"), "c:\\prog\\a.exe");
    EXPECT_EQ(instance::canonical(tmp / "REAL/Bin/PROG"), instance::canonical(tmp / "real/bin/prog"));
  } else {
    EXPECT_EQ(instance::canonical(tmp / "Real/Bin/Prog"), tmp / "Real/Bin/Prog") << "paths differ by case here";
  }
}

}  // namespace
