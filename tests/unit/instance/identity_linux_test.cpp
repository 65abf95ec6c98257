// The parts of telling this program apart that go through symbolic links: a
// link to an executable is the same file as its target, and canonical paths
// resolve links (this test file's platform makes them at will).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "instance/identity.h"
#include "instance/internal.h"
#include "platform/paths.h"
#include "support/testsupport.h"
#include "unit/instance/fixtures.h"

namespace {

using instancetest::kPortHolder;

TEST(SameApplication, ALinkIsTheFileItPointsTo) {
  testsupport::TempDir tmp;
  auto self = platform::ExecutablePath();
  ASSERT_TRUE(self) << self.error().Text();
  std::filesystem::create_symlink(*self, tmp / "link-to-self");
  std::filesystem::create_symlink(kPortHolder, tmp / "link-to-other");
  EXPECT_TRUE(instance::sameApplication(*self, tmp / "link-to-self"));
  EXPECT_TRUE(instance::sameApplication(tmp / "link-to-other", kPortHolder)) << "the same file needs no identity";
}

TEST(Canonical, ResolvesLinks) {
  testsupport::TempDir tmp;
  std::filesystem::create_directories(tmp / "real/bin");
  testsupport::WriteFile(tmp / "real/bin/prog", "");
  std::filesystem::create_symlink(tmp / "real", tmp / "via");
  const std::string real = std::filesystem::canonical(tmp.path()).string();

  EXPECT_EQ(instance::canonical(tmp / "via/bin/../bin/./prog"), real + "/real/bin/prog");
  // Unresolvable: kept, but still cleaned and absolute.
  EXPECT_EQ(instance::canonical(tmp / "via/gone/../x//y/"), tmp / "via/x/y");
}

}  // namespace
