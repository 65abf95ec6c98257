#pragma once
// The command line: single-dash long options in the style of Go's flag package
// ("-mode x", "-mode=x", "--mode x"; booleans as "-no-tunnel" or "-no-tunnel=false").
#include <string>
#include <string_view>
#include <vector>

namespace app {

struct Options {
  std::string mode = "desktop";
  std::string addr;
  std::string dashboardAddr;
  bool noTunnel = false;
  bool noBrowser = false;
  bool version = false;
};

enum class ParseOutcome {
  kOk,
  kHelp,   // -h or -help: print the usage, exit 0
  kError,  // print the message and the usage, exit 2
};

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::kOk;
  std::string message;  // for kError
};

// Parses args (without the program path) into opts. Parsing stops at the first
// argument that is not an option, or after "--".
ParseResult ParseOptions(const std::vector<std::string>& args, Options& opts);

// "Usage of <program>:" and one entry per option, sorted by name.
std::string Usage(std::string_view program);

}  // namespace app
