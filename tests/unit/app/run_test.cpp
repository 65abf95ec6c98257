// The command line through the built program: exit statuses, texts on the two
// streams, and where the data directory ends up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/testsupport.h"
#include "support/regex_matchers.h"
#include "unit/app/vantry_fixture.h"

namespace {


using apptest::VantryTest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct CliCase {
  // Becomes the suffix of the generated test name, so it must be unique and consist of letters,
  // digits and underscores.
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  std::string out;        // exact standard output
  std::string errPrefix;  // standard error starts with this
};

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class CommandLine : public VantryTest, public ::testing::WithParamInterface<CliCase> {};

TEST_P(CommandLine, ExitsWithItsStatusAndTexts) {
  const CliCase& c = GetParam();
  // The folder does not exist before the run, so finding it afterwards means the program made it.
  env["HALVARD_DATA_DIR"] = tmp / "data";
  auto r = testsupport::Run(VANTRY_BINARY, c.args, env);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
  EXPECT_EQ(r.out, testsupport::NativeLines(c.out));
  EXPECT_THAT(r.err, StartsWith(testsupport::NativeLines(c.errPrefix)));
  // Rows with status 0 or 2 end while the options are handled. Rows with status 1 have well-formed
  // options and fail later on the mode, so the folder is not checked for them.
  if (c.exitCode != 1) {
    EXPECT_FALSE(testsupport::FileExists(tmp / "data")) << "nothing is created before the options are accepted";
  }
}

// A malformed option ends with status 2 and its message followed by the usage text. An unknown
// mode passes the parser, which takes any string, and ends with status 1. Help ends with 0
// although its text goes to standard error. In -mode= the value is empty rather than missing, so
// it is reported as a mode.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        CliCase{"Version", {"-version"}, 0, "vantry 1.0.1\n", ""},
        CliCase{"VersionWithMode", {"--version", "-mode", "stdio"}, 0, "vantry 1.0.1\n", ""},
        CliCase{"Help", {"-h"}, 0, "", "Usage of " VANTRY_BINARY ":\n  -addr string\n"},
        CliCase{"LongHelp", {"-help"}, 0, "", "Usage of "},
        CliCase{"Unknown", {"-bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of "},
        CliCase{"MissingValue", {"-dashboard-addr"}, 2, "", "flag needs an argument: -dashboard-addr\nUsage of "},
        CliCase{"BadBool", {"-no-tunnel=yes"}, 2, "", "invalid boolean value \"yes\" for -no-tunnel: parse error\nUsage of "},
        CliCase{"UnknownMode", {"-mode", "web"}, 1, "", "[vantry] unsupported mode: web\n"},
        CliCase{"EmptyMode", {"-mode="}, 1, "", "[vantry] unsupported mode: \n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VantryTest, UnknownModeWritesOneLineAndNothingElse) {
  env["HALVARD_DATA_DIR"] = tmp / "data";
  auto r = testsupport::Run(VANTRY_BINARY, {"-mode", "web"}, env);
  EXPECT_EQ(r.exitCode, 1);
  // The table compares only the start of standard error; full equality here also rules out a usage
  // text after the message.
  EXPECT_EQ(r.err, testsupport::NativeLines("[vantry] unsupported mode: web\n"));
  EXPECT_EQ(r.out, "");
}

TEST_F(VantryTest, StdioModeCreatesTheDefaultConfiguration) {
  env["HALVARD_DATA_DIR"] = tmp / "data";
  auto r = testsupport::Run(VANTRY_BINARY, {"-mode", "stdio"}, env);
  EXPECT_EQ(r.out, "") << "standard output belongs to the protocol";
  const std::string text = testsupport::ReadFile(tmp / "data/config.json");
  EXPECT_THAT(text, HasSubstr("\"port\": 18927"));
  // Matched by shape and not by value: 48 lower-case hex digits, which stand for 24 bytes.
  EXPECT_THAT(text, testsupport::ContainsMatch("\"secret_path\": \"[0-9a-f]{48}\""));
  // Checked only where PosixMode yields a value. 0600 lets the owner read and write and nobody
  // else, which matters because the file holds the secret path.
  if (auto mode = testsupport::PosixMode(tmp / "data/config.json")) {
    EXPECT_EQ(*mode, 0600u);
  }
}

TEST_F(VantryTest, IsolatedEditionPlacesDataUnderLocalAppData) {
  env["LOCALAPPDATA"] = tmp / "L";
  testsupport::Run(VANTRY_BINARY, {"-mode", "stdio"}, env);
  EXPECT_TRUE(testsupport::FileExists(tmp / "L/Veldrin-Commercial/data/config.json"));
  // The fixture sets HOME to this folder, so data placed under the home directory would show up
  // here.
  EXPECT_FALSE(testsupport::FileExists(tmp / "home/.halvard"));
}


TEST_F(VantryTest, DataDirVariableWinsOverLocalAppData) {
  env["LOCALAPPDATA"] = tmp / "L";
  env["HALVARD_DATA_DIR"] = tmp / "mine";
  testsupport::Run(VANTRY_BINARY, {"-mode", "stdio"}, env);
  EXPECT_TRUE(testsupport::FileExists(tmp / "mine/config.json"));
  // Tests the folder itself, not just a file in it, so even an empty directory left behind would
  // fail.
  EXPECT_FALSE(testsupport::FileExists(tmp / "L"));
}

TEST_F(VantryTest, StdioModeLeavesFormerDefaultPortsAlone) {
  std::filesystem::create_directories(tmp / "data");
  const std::string stored =
      R"({"port": 8927, "dashboard_port": 8926, "secret_path": "0123456789abcdef0123456789abcdef"})";
  testsupport::WriteFile(tmp / "data/config.json", stored);
  env["HALVARD_DATA_DIR"] = tmp / "data";
  testsupport::Run(VANTRY_BINARY, {"-mode", "stdio"}, env);
  // The stored text is a single line with a 32-digit secret_path. Equality of the whole file shows
  // that neither the ports, the secret nor the layout was touched.
  EXPECT_EQ(testsupport::ReadFile(tmp / "data/config.json"), stored);
}

TEST_F(VantryTest, UnwritableDataDirectoryEndsTheStart) {
  // A regular file stands where a parent directory is needed, so creating file/data fails whatever
  // rights the user has; permission bits would not stop root.
  testsupport::WriteFile(tmp / "file", "");
  env["HALVARD_DATA_DIR"] = tmp / "file/data";
  auto r = testsupport::Run(VANTRY_BINARY, {"-mode", "stdio"}, env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, StartsWith("[vantry] save config: "));
}

}  // namespace
