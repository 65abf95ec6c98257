#pragma once
// The built program run with a scratch folder and a minimal environment.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/testsupport.h"

namespace apptest {

class VantryTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  // A minimal environment: only what each test adds besides HOME and the key folder.
  std::map<std::string, std::string> env{{"HOME", tmp / "home"}, {"XDG_CONFIG_HOME", tmp / "xdg"}};
};

}  // namespace apptest
