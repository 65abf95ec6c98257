#include "guard/tool_policy.h"

#include <algorithm>
#include <array>
#include <iterator>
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

// The 28 long-standing rules, then rules for spellings they miss (written for
// the normalised command, see Normalise below).
constexpr std::array<const char*, 33> kDestructiveRules = {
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
    // rm with -r and -f as separate options (clusters split), aimed at the
    // root, home, a wildcard, the parent, ./* or .*, as any operand.
    R"((?i)\brm(\s+-\S+)*\s+(-r(\s+-\S+)*\s+-f|-f(\s+-\S+)*\s+-r)(\s+[^\s;&|]+)*?\s+([/~]|\$HOME|\*|\.\.|\./\*|\.\*))",
    // find -delete from the root, home, ., .. or a wildcard before any test
    // that narrows it (-type and the depth options do not): "find . -name x
    // -delete" stays allowed.
    R"((?i)\bfind(\s+-[HLP])*(\s+([/~]\S*|\$HOME\S*|\*\S*|\.\.?/?))+(\s+-(depth|xdev|mount|noleaf|ignore_readdir_race|(max|min)depth\s+\d+|type\s+[a-z,]+))*\s+-delete\b)",
    // dd writing onto a disk, partition, mapped or loop device, whatever the
    // order of its operands.
    R"((?i)\bdd\s+([^\s;&|]+\s+)*of=\/dev\/(sd|hd|vd|xvd|nvme|mmcblk|disk|rdisk|mapper\/|dm-|md|loop))",
    // World-writable modes on an absolute path: 0777, a+rwx, o+w.
    R"((?i)\bchmod(\s+-[a-z]+)*\s+(0*777|(a|[ug]*o[ug]*)[+=][rwxXst]*w[rwxXst]*)\s+[\/\\])",
    // kill with a signal and the pid -1: every process the user may signal.
    R"((?i)\bkill\s+((-s\s+\w+|-n\s+\d+|-\w+|--)\s+)+([^\s;&|]+\s+)*?-1(\s|$))",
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

// The options of rm and chmod that the rules know, long and short. Clusters
// are split only when every letter is one of the short options: "chmod -rwx"
// is a mode, not options.
struct OptionSpelling {
  std::string_view program;
  std::string_view shortLetters;
  std::array<std::pair<std::string_view, std::string_view>, 5> longToShort;
};
constexpr OptionSpelling kOptionSpellings[] = {
    {"rm", "fiIrRdv", {{{"--recursive", "-r"}, {"--force", "-f"}, {"--dir", "-d"}, {"--verbose", "-v"}, {"", ""}}}},
    {"chmod", "Rcfv", {{{"--recursive", "-R"}, {"--changes", "-c"}, {"--silent", "-f"}, {"--quiet", "-f"}, {"--verbose", "-v"}}}},
};

// Words run before the program they start (sudo rm ..., env X=1 rm ...).
constexpr std::string_view kLaunchers[] = {"sudo", "doas", "env", "command", "exec", "nohup", "time", "nice", "builtin"};

// The command split into words the way a shell reads it, everyday spellings
// undone so the rules need only one: quotes removed, and for rm and chmod
// option clusters split ("-fr" → "-f -r"), long options made short and the
// "--" end of options dropped. Backslashes stay as written (they are part of
// Windows paths), so a deliberate disguise like s\hutdown is not undone: the
// rules catch mistakes, they do not sandbox. Words are joined by one blank;
// ";", "&", "|", "(", ")" and line ends stand alone and start a new command.
std::string Normalise(std::string_view cmd) {
  struct Word {
    std::string text;
    bool op = false;
  };
  std::vector<Word> words;
  std::string cur;
  bool inWord = false;
  auto flush = [&] {
    if (inWord) words.push_back({std::move(cur), false});
    cur.clear();
    inWord = false;
  };
  for (size_t i = 0; i < cmd.size(); ++i) {
    const char c = cmd[i];
    if (c == '\'') {
      const size_t end = std::min(cmd.find('\'', i + 1), cmd.size());
      cur.append(cmd.substr(i + 1, end - i - 1));
      inWord = true;
      i = end;
    } else if (c == '"') {
      for (++i; i < cmd.size() && cmd[i] != '"'; ++i) {
        if (cmd[i] == '\\' && i + 1 < cmd.size() && cmd[i + 1] == '"') ++i;
        cur.push_back(cmd[i]);
      }
      inWord = true;
    } else if (c == '\\') {
      cur.push_back(c);
      if (i + 1 < cmd.size()) cur.push_back(cmd[++i]);
      inWord = true;
    } else if (std::string_view(";&|()\n\r").find(c) != std::string_view::npos) {
      flush();
      if (!words.empty() && words.back().op) {
        words.back().text.push_back(c);
      } else {
        words.push_back({std::string(1, c), true});
      }
    } else if (c == ' ' || c == '\t' || c == '\f' || c == '\v') {
      flush();
    } else {
      cur.push_back(c);
      inWord = true;
    }
  }
  flush();

  std::string out;
  auto emit = [&](std::string_view w) {
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  };
  for (size_t i = 0; i < words.size();) {
    if (words[i].op) {
      emit(words[i++].text);
      continue;
    }
    // Find the program of this command, past launchers and assignments.
    size_t prog = i;
    while (prog < words.size() && !words[prog].op) {
      const std::string& w = words[prog].text;
      const bool launcher = std::find(std::begin(kLaunchers), std::end(kLaunchers), base::ToLowerASCII(w)) != std::end(kLaunchers);
      const bool assignment = !w.empty() && w.find('=') != std::string::npos && w.front() != '-' && w.front() != '=';
      const bool launcherOption = prog > i && !w.empty() && w.front() == '-';
      if (!launcher && !assignment && !launcherOption) break;
      ++prog;
    }
    const OptionSpelling* spelling = nullptr;
    if (prog < words.size() && !words[prog].op) {
      std::string name = base::ToLowerASCII(words[prog].text);
      if (size_t slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
      if (name.ends_with(".exe")) name.resize(name.size() - 4);
      for (const auto& s : kOptionSpellings) {
        if (s.program == name) spelling = &s;
      }
    }
    for (; i <= prog && i < words.size() && !words[i].op; ++i) emit(words[i].text);
    bool optionsEnded = false;
    for (; i < words.size() && !words[i].op; ++i) {
      const std::string& w = words[i].text;
      if (!spelling || optionsEnded || w.size() < 2 || w.front() != '-') {
        emit(w);
        continue;
      }
      if (w == "--") {
        optionsEnded = true;
        continue;
      }
      if (w.starts_with("--")) {
        std::string_view mapped = w;
        for (const auto& [longName, shortName] : spelling->longToShort) {
          if (!longName.empty() && w == longName) mapped = shortName;
        }
        emit(mapped);
        continue;
      }
      const std::string_view letters = std::string_view(w).substr(1);
      if (letters.find_first_not_of(spelling->shortLetters) != std::string_view::npos) {
        emit(w);
        continue;
      }
      for (char letter : letters) emit(std::string{'-', letter});
    }
  }
  return out;
}

template <class Array>
bool In(const Array& set, std::string_view name) {
  return std::find(std::begin(set), std::end(set), name) != std::end(set);
}

// The programs the rules name. Normalising can only matter to a command that
// names one of them as a word of its own (perhaps quoted or with a path).
constexpr std::string_view kRulePrograms[] = {
    "rm",     "del",      "rmdir", "rd",      "format",  "dd",       "fdisk", "diskpart", "shutdown",
    "reboot", "init",     "halt",  "poweroff", "chmod",  "takeown",  "icacls", "taskkill", "vssadmin",
    "wmic",   "bcdedit", "find",  "kill"};

// Is normalising worth it: does the command name a program of the rules? Most
// commands name none, and they are spared the second pass.
bool MayNeedNormalising(std::string_view cmd) {
  auto isWordChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
  };
  for (size_t i = 0; i < cmd.size();) {
    if (!isWordChar(cmd[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < cmd.size() && isWordChar(cmd[end])) ++end;
    std::string word = base::ToLowerASCII(cmd.substr(i, end - i));
    if (word.ends_with(".exe")) word.resize(word.size() - 4);
    if (word.starts_with("mkfs") || In(kRulePrograms, word)) return true;
    i = end;
  }
  return false;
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
  const std::string_view trimmed = base::TrimSpace(command);
  if (auto hit = DestructiveRules().FirstMatch(trimmed)) return kDestructiveRules[*hit];
  // A command that matches only once normalised reports the pattern of the
  // rule that matched its normalised form ("rm -fr *" reports the rule for
  // separate -r and -f): every reported text is one of the rules above, so the
  // owner can look it up, and the audit record's target still shows the
  // command as it was received.
  if (!MayNeedNormalising(trimmed)) return std::nullopt;
  const std::string normalised = Normalise(trimmed);
  if (normalised == trimmed) return std::nullopt;
  if (auto hit = DestructiveRules().FirstMatch(normalised)) return kDestructiveRules[*hit];
  return std::nullopt;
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
