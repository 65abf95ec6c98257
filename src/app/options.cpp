/*
 * Turns command-line arguments into an Options value by way of one static table, which pairs each
 * option name with the member it sets. ParseOptions looks the arguments up in that table and Usage
 * prints the same table, so a new entry there reaches both. The kind of member pointer in an entry
 * decides whether the option takes a value or acts as a switch.
 */
#include "app/options.h"

#include <algorithm>
#include <optional>
#include <variant>

namespace app {

namespace {

struct Flag {
  std::string_view name;
  std::string_view usage;
  std::variant<std::string Options::*, bool Options::*> target;
  std::string_view defaultText;  // shown as (default ...) when non-empty
};

const std::vector<Flag>& Flags() {
  static const std::vector<Flag> flags = [] {
    std::vector<Flag> f = {
        {"mode", "desktop, http or stdio", &Options::mode, "\"desktop\""},
        {"addr", "MCP HTTP listen address (default 127.0.0.1:18927)", &Options::addr, ""},
        {"dashboard-addr", "dashboard loopback address (default 127.0.0.1:18926)", &Options::dashboardAddr, ""},
        {"no-tunnel", "run without cloudflared", &Options::noTunnel, ""},
        {"no-browser", "do not open the dashboard automatically", &Options::noBrowser, ""},
        {"version", "print version", &Options::version, ""},
    };
    std::sort(f.begin(), f.end(), [](const Flag& a, const Flag& b) { return a.name < b.name; });
    return f;
  }();
  return flags;
}

// Accepts just these spellings; others such as yes or tRUE give nullopt, which the caller reports
// as an error.
std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

// Options set before an error stay set in opts, and when one is repeated the last wins.
ParseResult ParseOptions(const std::vector<std::string>& args, Options& opts) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {ParseOutcome::kError, "bad flag syntax: " + s};
    }
    // Step past the option first, so that args[i] below is its possible separate value.
    ++i;
    std::optional<std::string> value;
    // Only the first '=' splits: -addr=a=b gives the name addr and the value a=b.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = std::find_if(Flags().begin(), Flags().end(), [&](const Flag& f) { return f.name == name; });
    if (it == Flags().end()) {
      if (name == "help" || name == "h") return {ParseOutcome::kHelp, ""};
      return {ParseOutcome::kError, "flag provided but not defined: -" + name};
    }
    if (auto* b = std::get_if<bool Options::*>(&it->target)) {
      // A switch never takes the next argument: in "-no-tunnel false" it becomes true, and the
      // word false then ends parsing.
      if (!value) {
        opts.*(*b) = true;
        continue;
      }
      auto parsed = ParseBool(*value);
      if (!parsed) return {ParseOutcome::kError, "invalid boolean value " + Quoted(*value) + " for -" + name + ": parse error"};
      opts.*(*b) = *parsed;
      continue;
    }
    // The next argument is taken whatever it looks like, so "-addr -version" sets addr to
    // "-version".
    if (!value) {
      if (i >= args.size()) return {ParseOutcome::kError, "flag needs an argument: -" + name};
      value = args[i++];
    }
    opts.*std::get<std::string Options::*>(it->target) = *value;
  }
  return {};
}

std::string Usage(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const Flag& f : Flags()) {
    out += "  -" + std::string(f.name);
    if (std::holds_alternative<std::string Options::*>(f.target)) out += " string";
    out += "\n    \t" + std::string(f.usage);
    if (!f.defaultText.empty()) out += " (default " + std::string(f.defaultText) + ")";
    out += "\n";
  }
  return out;
}

}  // namespace app
