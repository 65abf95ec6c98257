// Where the data directory goes on Linux when no local application data
// folder is named: the XDG data home.
#include <gtest/gtest.h>

#include "support/testsupport.h"
#include "unit/app/vantry_fixture.h"

namespace {

using apptest::VantryTest;

TEST_F(VantryTest, IsolatedEditionFallsBackToXdgDataHome) {
  env["XDG_DATA_HOME"] = tmp / "share";
  testsupport::Run(VANTRY_BINARY, {"-mode", "stdio"}, env);
  EXPECT_TRUE(testsupport::FileExists(tmp / "share/Veldrin-Commercial/data/config.json"));
}

}  // namespace
