#pragma once
// The built program in stdio mode with a scratch folder and a minimal
// environment, and its output taken apart line by line.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/testsupport.h"

namespace toolstest {

using Json = base::json::Value;

class StdioTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  std::map<std::string, std::string> env{
      {"HOME", tmp / "home"}, {"XDG_CONFIG_HOME", tmp / "xdg"}, {"HALVARD_DATA_DIR", tmp / "data"}};

  testsupport::RunResult Serve(const std::string& input) {
    return testsupport::Run(VANTRY_BINARY, {"-mode", "stdio"}, env, input, std::chrono::seconds(120));
  }

  // Splits standard output into lines, checking that it ends with a line break
  // and that every line is one JSON object.
  static std::vector<Json> Responses(const std::string& out) {
    std::vector<Json> all;
    if (out.empty()) return all;
    EXPECT_EQ(out.back(), '\n');
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      EXPECT_EQ(line.find('\r'), std::string::npos);
      auto v = base::json::Parse(line);
      EXPECT_TRUE(v && v->IsObject()) << line.substr(0, 200);
      if (v) all.push_back(*v);
    }
    return all;
  }

  static std::string IdOf(const Json& response) {
    const Json* id = response.Find("id");
    return id ? base::json::Write(*id) : "absent";
  }
};

}  // namespace toolstest
