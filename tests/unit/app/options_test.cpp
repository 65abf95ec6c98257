/*
 * Runs ParseOptions over a table of argument lists and pins the exact usage text. Each row holds
 * the arguments, the expected outcome and message, and the options a successful parse must
 * produce. The expected options are made by changing a default Options, so a row states only what
 * differs from the defaults.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <functional>

namespace app {
namespace {

struct OptionCase {
  std::vector<std::string> args;
  ParseOutcome outcome;
  // Compared in full for every outcome; it is empty for success and for help.
  std::string message;
  Options want;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OptionCase. It makes a failing row show its arguments instead of raw bytes.
void PrintTo(const OptionCase& c, std::ostream* os) {
  for (const auto& a : c.args) *os << a << " ";
}

class ParseOptionsTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(ParseOptionsTest, MatchesFlagConventions) {
  const OptionCase& c = GetParam();
  Options got;
  ParseResult r = ParseOptions(c.args, got);
  EXPECT_EQ(r.outcome, c.outcome);
  EXPECT_EQ(r.message, c.message);
  // Help and error rows leave want at its defaults, so what got holds after such a parse is not
  // checked.
  if (c.outcome != ParseOutcome::kOk) return;
  EXPECT_EQ(got.mode, c.want.mode);
  EXPECT_EQ(got.addr, c.want.addr);
  EXPECT_EQ(got.dashboardAddr, c.want.dashboardAddr);
  EXPECT_EQ(got.noTunnel, c.want.noTunnel);
  EXPECT_EQ(got.noBrowser, c.want.noBrowser);
  EXPECT_EQ(got.version, c.want.version);
}

// Both sides of the comparison start from a default Options, so changing a default there does not
// make a row fail.
Options With(std::function<void(Options&)> f) {
  Options o;
  f(o);
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseOptionsTest,
    ::testing::Values(
        OptionCase{{}, ParseOutcome::kOk, "", Options{}},
        OptionCase{{"-mode", "stdio"}, ParseOutcome::kOk, "", With([](Options& o) { o.mode = "stdio"; })},
        OptionCase{{"-mode=http"}, ParseOutcome::kOk, "", With([](Options& o) { o.mode = "http"; })},
        OptionCase{{"--mode", "stdio"}, ParseOutcome::kOk, "", With([](Options& o) { o.mode = "stdio"; })},
        OptionCase{{"--addr=127.0.0.1:1=2"}, ParseOutcome::kOk, "", With([](Options& o) { o.addr = "127.0.0.1:1=2"; })},
        OptionCase{{"-mode", "-no-tunnel"}, ParseOutcome::kOk, "", With([](Options& o) { o.mode = "-no-tunnel"; })},
        OptionCase{{"-no-tunnel", "-no-browser", "-dashboard-addr", "127.0.0.1:9"},
                   ParseOutcome::kOk, "",
                   With([](Options& o) { o.noTunnel = o.noBrowser = true; o.dashboardAddr = "127.0.0.1:9"; })},
        OptionCase{{"-no-tunnel=false", "-version=1"}, ParseOutcome::kOk, "", With([](Options& o) { o.version = true; })},
        // A boolean never takes the next argument; parsing stops at the first non-option.
        OptionCase{{"-no-tunnel", "false", "-version"}, ParseOutcome::kOk, "", With([](Options& o) { o.noTunnel = true; })},
        OptionCase{{"--", "-version"}, ParseOutcome::kOk, "", Options{}},
        OptionCase{{"-", "-version"}, ParseOutcome::kOk, "", Options{}},
        OptionCase{{"-h"}, ParseOutcome::kHelp, "", Options{}},
        OptionCase{{"-mode", "http", "--help"}, ParseOutcome::kHelp, "", Options{}},
        OptionCase{{"-bogus"}, ParseOutcome::kError, "flag provided but not defined: -bogus", Options{}},
        OptionCase{{"-help=1"}, ParseOutcome::kHelp, "", Options{}},
        OptionCase{{"-mode"}, ParseOutcome::kError, "flag needs an argument: -mode", Options{}},
        OptionCase{{"-no-browser=maybe"}, ParseOutcome::kError, "invalid boolean value \"maybe\" for -no-browser: parse error", Options{}},
        OptionCase{{"---mode"}, ParseOutcome::kError, "bad flag syntax: ---mode", Options{}},
        OptionCase{{"-=x"}, ParseOutcome::kError, "bad flag syntax: -=x", Options{}}));

TEST(Usage, ListsEveryOptionSortedWithDefaults) {
  // The whole text is compared, tabs included, so a new option or a changed default has to be
  // entered here too. Boolean options show neither a type word nor a default.
  EXPECT_EQ(Usage("vantry"),
            "Usage of vantry:\n"
            "  -addr string\n"
            "    \tMCP HTTP listen address (default 127.0.0.1:18927)\n"
            "  -dashboard-addr string\n"
            "    \tdashboard loopback address (default 127.0.0.1:18926)\n"
            "  -mode string\n"
            "    \tdesktop, http or stdio (default \"desktop\")\n"
            "  -no-browser\n"
            "    \tdo not open the dashboard automatically\n"
            "  -no-tunnel\n"
            "    \trun without cloudflared\n"
            "  -version\n"
            "    \tprint version\n");
}

}  // namespace
}  // namespace app
