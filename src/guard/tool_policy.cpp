/*
 * Sorts tools into groups by name and decides from group, configuration and arguments whether a
 * tool is listed and whether a call may go ahead; separately, it matches shell commands against
 * destructive patterns. The groups are constant tables that may overlap, so ToolVisible and
 * ToolAllowed both test the always-available group first, then the high-risk one, and only then
 * the file and terminal groups. ToolVisible judges by name and configuration alone, while
 * ToolAllowed also looks at the form of the path arguments. Where a path leads is not examined
 * here.
 */
#include "guard/tool_policy.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "guard/manager.h"
#include "guard/rules.h"

namespace guard {

namespace {

// A row here is what makes a tool a file tool, and its second element is the argument ToolAllowed
// insists on. move_file has room for its source only, so its destination is checked separately.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kFileTools = {{
    {"read_file", "path"},
    {"read_multiple_files", "paths"},
    {"write_file", "path"},
    {"create_directory", "path"},
    {"list_directory", "path"},
    {"move_file", "source"},
    {"get_file_info", "path"},
    {"edit_block", "file_path"},
    {"start_search", "path"},
}};

constexpr std::array<std::string_view, 7> kTerminalTools = {
    "start_process", "read_process_output", "interact_with_process", "force_terminate",
    "list_sessions", "list_processes",      "kill_process"};
// The terminal tools that strict mode still lists. ToolAllowed passes them without asking for a
// path.
constexpr std::array<std::string_view, 5> kSessionTools = {"start_process", "read_process_output",
                                                          "interact_with_process", "force_terminate", "list_sessions"};
// execute_command is in no other group, so this table alone ties it to the configuration switches.
constexpr std::array<std::string_view, 3> kHighRiskTools = {"execute_command", "start_process", "interact_with_process"};
constexpr std::array<std::string_view, 2> kAlwaysAvailable = {"get_config", "list_allowed_directories"};

// The values fill ToolAnnotations by position: read-only, destructive, open-world. Reordering the
// struct's fields would silently change every row.
constexpr std::array<std::pair<std::string_view, ToolAnnotations>, 15> kAnnotations = {{
    {"read_file", {true, false, true}},
    {"read_multiple_files", {true, false, false}},
    {"write_file", {false, true, false}},
    {"create_directory", {false, false, false}},
    {"list_directory", {true, false, false}},
    {"move_file", {false, true, false}},
    {"start_search", {true, false, false}},
    {"get_file_info", {true, false, false}},
    {"edit_block", {false, true, false}},
    {"start_process", {false, true, true}},
    {"read_process_output", {true, false, false}},
    {"interact_with_process", {false, true, true}},
    {"force_terminate", {false, true, false}},
    {"list_sessions", {true, false, false}},
    {"execute_command", {false, true, true}},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kDescriptions = {{
    {"read_file", "Read contents from files and URLs."},
    {"write_file", "Write or append to file contents."},
    {"edit_block", "Apply surgical edits to files."},
    {"start_process", "Start a new terminal process with interactive capabilities."},
    {"interact_with_process", "Send input to a running process and read its output."},
}};

constexpr const char* kSubstitutionRule = R"(\$\(|`)";

// Order matters: when several rules match, the earliest is the one reported. The patterns are
// unanchored unless they say otherwise, so a match in the middle of a command line counts too.
constexpr std::array<const char*, 28> kDestructiveRules = {
    R"((?i)\brm\s+(-[a-zA-Z]*r[a-zA-Z]*f[a-zA-Z]*|--recursive\s+--force|-rf)\s+([/~]|\$HOME|\*|\.\.))",
    R"((?i)\bdel\s+[/a-zA-Z\s]*[cC]:\\)",
    R"((?i)\bdel\s+[\s/]*(\*|\*\.\*)\s+[\s/]*(\/s|\/q|\/f))",
    R"((?i)\bdel\s+[\s/]*(\/s|\/q|\/f)\s+[\s/]*(\*|\*\.\*))",
    R"((?i)\bdel\s+.*\/s.*\/q)",
    R"((?i)\bdel\s+.*\/q.*\/s)",
    R"((?i)\brmdir\s+[\s/]*\/[sS]\s+[cC]:\\)",
    R"((?i)\brmdir\s+.*\/s.*\/q\s+[cC]:\\)",
    R"((?i)\brd\s+[\s/]*\/[sS]\s+[cC]:\\)",
    R"((?i)\brd\s+.*\/s.*\/q\s+[cC]:\\)",
    R"((?i)\bformat\s+[a-zA-Z]:)",
    R"((?i)\bdd\s+if=.*of=\/dev\/(sd|disk|nvme|zero|rdisk))",
    R"((?i)\bmkfs(\.[a-z0-9]+)?\b)",
    R"((?i)\bfdisk\b)",
    R"((?i)\bdiskpart\b)",
    R"((?i)\bshutdown(\.exe)?(\s+.*)?)",
    R"((?i)\breboot\b)",
    R"((?i)\binit\s+0\b)",
    R"((?i)\bhalt\b)",
    R"((?i)\bpoweroff\b)",
    R"(:(\s*)\(\s*\)\s*\{\s*:\s*\|\s*:\s*&\s*\}\s*;\s*:)",
    R"((?i)\bchmod\s+(-[a-zA-Z]*R[a-zA-Z]*\s+)?777\s+[\/\\])",
    R"((?i)\btakeown\s+\/f\s+[cC]:\\)",
    R"((?i)\bicacls\s+.*\/grant.*everyone:\(f\))",
    R"((?i)\btaskkill\s+.*\/im\s+(csrss|lsass|smss|wininit)\.exe)",
    R"((?i)\bvssadmin\s+delete\s+shadows)",
    R"((?i)\bwmic\s+shadowcopy\s+delete)",
    R"((?i)\bbcdedit\s+\/set\s+.*bootstatuspolicy\s+ignoreallfailures)",
};

// Compiled once, before first use; a search is linear in the command's length.
const RuleList& SubstitutionRule() {
  static const RuleList rule({kSubstitutionRule});
  return rule;
}
const RuleList& DestructiveRules() {
  static const RuleList rules({kDestructiveRules.begin(), kDestructiveRules.end()});
  return rules;
}

template <class Array>
bool In(const Array& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

bool NonEmptyText(const base::json::Value* v) { return v && v->IsString() && !v->AsString().empty(); }

}  // namespace

// Asks the path table itself, so a file tool without a known path argument cannot exist.
bool IsFileTool(std::string_view name) { return PathArgument(name).has_value(); }
bool IsTerminalTool(std::string_view name) { return In(kTerminalTools, name); }
bool IsSessionTool(std::string_view name) { return In(kSessionTools, name); }
bool IsHighRiskTool(std::string_view name) { return In(kHighRiskTools, name); }
bool IsAlwaysAvailableTool(std::string_view name) { return In(kAlwaysAvailable, name); }

// The returned view points at a string literal and stays valid for the whole run.
std::optional<std::string_view> PathArgument(std::string_view tool) {
  for (const auto& [name, arg] : kFileTools) {
    if (name == tool) return arg;
  }
  return std::nullopt;
}

std::optional<ToolAnnotations> AnnotationsFor(std::string_view tool) {
  for (const auto& [name, a] : kAnnotations) {
    if (name == tool) return a;
  }
  return std::nullopt;
}

std::optional<std::string_view> DescriptionFor(std::string_view tool) {
  for (const auto& [name, d] : kDescriptions) {
    if (name == tool) return d;
  }
  return std::nullopt;
}

std::optional<std::string_view> IsCommandDangerous(std::string_view command) {
  if (command.empty()) return std::nullopt;
  if (SubstitutionRule().FirstMatch(command)) return kSubstitutionRule;
  // The rule list was built from kDestructiveRules in order, so the hit indexes that table
  // directly: "sudo reboot" gives 16, the reboot pattern.
  auto hit = DestructiveRules().FirstMatch(base::TrimSpace(command));
  if (!hit) return std::nullopt;
  return kDestructiveRules[*hit];
}

bool Manager::ToolVisible(std::string_view name) const {
  if (IsAlwaysAvailableTool(name)) return true;
  const Config cfg = Get();
  // Decided before the terminal group because start_process is in both: with only
  // TerminalToolsEnabled set it must stay hidden.
  if (IsHighRiskTool(name)) return cfg.HighRiskToolsEnabled && cfg.TerminalToolsEnabled;
  const bool isFile = IsFileTool(name), isTerminal = IsTerminalTool(name);
  const bool f = isFile && cfg.FileToolsEnabled;
  const bool t = isTerminal && cfg.TerminalToolsEnabled;
  // Outside strict mode a name in no group is shown; in strict mode it falls through to the final
  // false.
  if (!cfg.StrictWhitelistMode) {
    if (isFile) return f;
    if (isTerminal) return t;
    return true;
  }
  if (isFile) return f;  // every file tool names its path
  // With terminal tools on, read_process_output is listed here but kill_process is not.
  if (t) return IsSessionTool(name);
  return false;
}

bool Manager::ToolAllowed(std::string_view name, const base::json::Value* arguments) const {
  if (IsAlwaysAvailableTool(name)) return true;
  const Config cfg = Get();
  if (IsHighRiskTool(name)) return cfg.HighRiskToolsEnabled && cfg.TerminalToolsEnabled;
  if (IsFileTool(name) && !cfg.FileToolsEnabled) return false;
  if (IsTerminalTool(name) && !cfg.TerminalToolsEnabled) return false;
  if (IsSessionTool(name)) return true;
  // From here on only file tools can pass. A name without a path argument is refused in either
  // mode, as is a call whose arguments are missing or not an object.
  auto pathArg = PathArgument(name);
  if (!pathArg || !arguments || !arguments->IsObject()) return false;
  if (name == "read_file") {
    // A URL is not a file path, so a read flagged as one is refused even when "path" is filled in.
    const base::json::Value* isUrl = arguments->Find("isUrl");
    if (isUrl && isUrl->IsBool() && isUrl->AsBool()) return false;
  }
  if (name == "read_file" || name == "edit_block") {
    const base::json::Value* options = arguments->Find("options");
    // An explicit null counts as absent; any other value, even an empty object, refuses the call.
    if (options && !options->IsNull()) return false;
  }
  if (*pathArg == "paths") {
    const base::json::Value* paths = arguments->Find("paths");
    // The empty list needs its own test, since all_of is true for an empty range. After that a
    // single empty or non-text element refuses the whole call.
    if (!paths || !paths->IsArray() || paths->Items().empty()) return false;
    return std::all_of(paths->Items().begin(), paths->Items().end(),
                       [](const base::json::Value& v) { return v.IsString() && !v.AsString().empty(); });
  }
  if (!NonEmptyText(arguments->Find(*pathArg))) return false;
  // The source was checked just above through the table; a move needs both ends named.
  if (name == "move_file") return NonEmptyText(arguments->Find("destination"));
  return true;
}

}  // namespace guard
