/*
 * Checks the decisions made about tool calls: which tools a Manager lists, which calls it lets
 * through, and which rule, if one fits, a command line matches. The listing and call tests save
 * changed settings through a live Manager and then ask ToolVisible and ToolAllowed, so switches
 * set early in a test still hold later in it. The command tests need no Manager: they pass text to
 * IsCommandDangerous and compare the pattern it returns with a table indexed by rule number.
 * Expected results for default settings are written out in full, so a changed default shows up as
 * a failure here.
 */
#include "guard/tool_policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "guard/manager.h"
#include "support/testsupport.h"

namespace guard {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// The tests sort these seventeen names into nine file tools, two that stay visible whatever the
// switches say, three ordinary terminal tools and three high-risk ones. A new tool belongs here
// and in the expected sets of the listing test.
const std::vector<std::string> kRegistered = {
    "get_config",          "list_allowed_directories", "read_file",   "read_multiple_files", "write_file",
    "create_directory",    "list_directory",           "move_file",   "get_file_info",       "edit_block",
    "start_search",        "execute_command",          "start_process", "read_process_output",
    "interact_with_process", "force_terminate",        "list_sessions"};
// Names expected to be hidden and refused under the default settings. They are probed with the
// registered names so that one leaking into a listing breaks the comparison.
const std::vector<std::string> kOthers = {"list_processes", "kill_process", "some_new_tool"};

// Gives each test its own settings and Manager, so switches saved by one test do not carry over
// into the next.
class ToolPolicyTest : public ::testing::Test {
 protected:
  // Must stay declared before the Manager: members are built in order and destroyed in reverse, so
  // the isolated settings are in place when the Manager starts and outlast it.
  testsupport::IsolatedSettings settings;
  // The hour-long reload period keeps periodic reloading out of a test that lasts moments;
  // settings change only through Set.
  std::unique_ptr<Manager> m = NewManager({.reloadPeriod = std::chrono::hours(1)}).value();

  // Starts from the settings in force, not from the defaults, so successive calls add up. After
  // one call turns high-risk tools on and another turns terminal tools off, both changes hold.
  void Set(const std::function<void(Config&)>& change) {
    Config c = m->Get();
    change(c);
    // A failed ASSERT returns from this helper only; the test body would carry on with the old
    // settings and fail at its next expectation.
    ASSERT_TRUE(m->Save(c));
  }

  // Asks about every known name one at a time and collects those shown. Returning a set makes the
  // comparison exact in both directions: a missing name and an extra one both fail, while order
  // does not matter.
  std::set<std::string> Visible() {
    std::set<std::string> out;
    for (const auto& names : {kRegistered, kOthers}) {
      for (const auto& n : names) {
        if (m->ToolVisible(n)) out.insert(n);
      }
    }
    return out;
  }
};

// Walks one Manager through a chain of settings, each step building on the one before, so the
// steps cannot be reordered without changing the expected sets.
TEST_F(ToolPolicyTest, ListingFollowsTheSwitches) {
  const std::set<std::string> files = {"read_file",     "read_multiple_files", "write_file",
                                       "create_directory", "list_directory",  "move_file",
                                       "get_file_info", "edit_block",          "start_search"};
  // By default fourteen names show: the nine file tools and these five. The three tools that can
  // start or feed a process are absent until the high-risk switch is on.
  std::set<std::string> defaults = files;
  defaults.insert({"get_config", "list_allowed_directories", "read_process_output", "force_terminate", "list_sessions"});
  EXPECT_EQ(Visible(), defaults);

  Set([](Config& c) { c.HighRiskToolsEnabled = true; });
  std::set<std::string> highRisk = defaults;
  // With the high-risk switch on, all seventeen registered names show, and still none of the
  // others, because strict mode is on.
  highRisk.insert({"execute_command", "start_process", "interact_with_process"});
  EXPECT_EQ(Visible(), highRisk);

  // Without terminal tools the high-risk switch counts for nothing.
  Set([](Config& c) { c.TerminalToolsEnabled = false; });
  // Built from the file tools and not from the defaults, because read_process_output,
  // force_terminate and list_sessions disappear along with the high-risk tools.
  std::set<std::string> noTerminal = files;
  noTerminal.insert({"get_config", "list_allowed_directories"});
  EXPECT_EQ(Visible(), noTerminal);

  // Terminal tools are still off from the step before, so only the two names that no switch
  // governs remain.
  Set([](Config& c) { c.FileToolsEnabled = false; });
  EXPECT_EQ(Visible(), (std::set<std::string>{"get_config", "list_allowed_directories"}));

  // Outside strict mode, unknown names and the unregistered terminal names show.
  Set([](Config& c) { c.FileToolsEnabled = c.TerminalToolsEnabled = true; c.HighRiskToolsEnabled = false; c.StrictWhitelistMode = false; });
  // The three high-risk tools stay hidden even here: leaving strict mode shows unknown names but
  // does not stand in for the high-risk switch.
  std::set<std::string> loose = defaults;
  loose.insert({"list_processes", "kill_process", "some_new_tool"});
  EXPECT_EQ(Visible(), loose);
}

// One call and the answer expected for it under default settings.
struct AllowCase {
  const char* tool;
  // Absent arguments and an empty object are separate cases: nullptr reaches ToolAllowed as a null
  // pointer, while "{}" is parsed and passed as an object without members.
  const char* args;  // JSON text, or nullptr for absent arguments
  bool allowed;
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe a failing case. The
// null check matters because streaming a null char pointer is undefined behaviour.
void PrintTo(const AllowCase& c, std::ostream* os) { *os << c.tool << " " << (c.args ? c.args : "(none)"); }

// Adds the parameter through WithParamInterface because the fixture already derives from Test;
// deriving from TestWithParam as well would bring in a second Test base.
class ToolAllowedTest : public ToolPolicyTest, public ::testing::WithParamInterface<AllowCase> {};

TEST_P(ToolAllowedTest, ChecksTheArgumentShape) {
  const AllowCase& c = GetParam();
  // Holds the parsed value for the whole test, since ToolAllowed gets a pointer into it. It stays
  // empty when the case has no arguments.
  std::optional<base::json::Value> args;
  if (c.args) args = base::json::Parse(c.args).value();
  EXPECT_EQ(m->ToolAllowed(c.tool, args ? &*args : nullptr), c.allowed);
}

// Near-identical cases pin the exact type checks. For read_file, isUrl refuses the call only as
// the boolean true, so the string "true" passes; options refuses it even as an empty object, but
// null counts as absent. Required paths must be non-empty strings: edit_block looks for file_path
// and ignores path, move_file needs both ends, and read_multiple_files needs a non-empty array in
// which every element qualifies, so ["a",3] fails on its second.
INSTANTIATE_TEST_SUITE_P(
    Defaults, ToolAllowedTest,
    ::testing::Values(
        AllowCase{"get_config", nullptr, true},
        AllowCase{"list_allowed_directories", nullptr, true},
        AllowCase{"execute_command", R"({"command":"ls"})", false},  // high-risk off by default
        AllowCase{"start_process", R"({"command":"ls"})", false},
        AllowCase{"read_process_output", nullptr, true},
        AllowCase{"list_sessions", nullptr, true},
        AllowCase{"read_file", R"({"path":"/a"})", true},
        AllowCase{"read_file", R"({"path":"/a","isUrl":false})", true},
        AllowCase{"read_file", R"({"path":"/a","isUrl":true})", false},
        AllowCase{"read_file", R"({"path":"/a","isUrl":"true"})", true},
        AllowCase{"read_file", R"({"path":"/a","options":{}})", false},
        AllowCase{"read_file", R"({"path":"/a","options":null})", true},
        AllowCase{"read_file", R"({"path":""})", false},
        AllowCase{"read_file", R"({"path":7})", false},
        AllowCase{"read_file", R"({})", false},
        AllowCase{"read_file", nullptr, false},
        AllowCase{"edit_block", R"({"file_path":"/a","options":{"x":1}})", false},
        AllowCase{"edit_block", R"({"file_path":"/a"})", true},
        AllowCase{"edit_block", R"({"path":"/a"})", false},
        AllowCase{"read_multiple_files", R"({"paths":[]})", false},
        AllowCase{"read_multiple_files", R"({"paths":["a",3]})", false},
        AllowCase{"read_multiple_files", R"({"paths":["a",""]})", false},
        AllowCase{"read_multiple_files", R"({"paths":"a"})", false},
        AllowCase{"read_multiple_files", R"({"paths":["a","b"]})", true},
        AllowCase{"move_file", R"({"source":"/a"})", false},
        AllowCase{"move_file", R"({"source":"/a","destination":""})", false},
        AllowCase{"move_file", R"({"source":"/a","destination":"/b"})", true},
        AllowCase{"write_file", R"({"path":"/a","content":"x"})", true},
        AllowCase{"start_search", R"({"path":"/a","pattern":"x"})", true},
        AllowCase{"list_processes", R"({})", false},
        AllowCase{"kill_process", R"({"pid":1})", false},
        AllowCase{"some_new_tool", R"({"path":"/a"})", false}));

TEST_F(ToolPolicyTest, SwitchesGateCalls) {
  // Carries both a path and a command, so a refusal below comes from a switch and not from a
  // missing argument.
  auto args = base::json::Parse(R"({"path":"/a","command":"ls"})").value();
  Set([](Config& c) { c.HighRiskToolsEnabled = true; });
  // With the switch on, these tools pass even with null arguments, unlike read_file, which needs a
  // path.
  EXPECT_TRUE(m->ToolAllowed("execute_command", nullptr));
  EXPECT_TRUE(m->ToolAllowed("interact_with_process", nullptr));
  Set([](Config& c) { c.TerminalToolsEnabled = false; });
  // The high-risk switch is still on here, so this refusal shows that the terminal switch
  // overrides it.
  EXPECT_FALSE(m->ToolAllowed("execute_command", &args));
  EXPECT_FALSE(m->ToolAllowed("list_sessions", &args));
  // The file and terminal switches are independent: turning terminal tools off leaves this call
  // allowed until the file switch goes off too.
  EXPECT_TRUE(m->ToolAllowed("read_file", &args));
  Set([](Config& c) { c.FileToolsEnabled = false; });
  EXPECT_FALSE(m->ToolAllowed("read_file", &args));
  EXPECT_TRUE(m->ToolAllowed("get_config", nullptr));
}

// The rule number is also the index into kPatterns, whose entries run from 0 to 33. Inserting a
// pattern in the middle shifts the number in every later case.
struct CommandCase {
  const char* command;
  int rule;  // 0 for the substitution rule, 1–28 for the destructive rules, -1 for none
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.command; }

// Needs no settings or Manager, so it derives straight from TestWithParam.
class DangerousCommand : public ::testing::TestWithParam<CommandCase> {};

// The pattern texts, by rule number, as the audit record must show them.
const std::vector<std::string> kPatterns = {
    R"(\$\(|`)",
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
    R"((?i)\brm(\s+-\S+)*\s+(-r(\s+-\S+)*\s+-f|-f(\s+-\S+)*\s+-r)(\s+[^\s;&|]+)*?\s+([/~]|\$HOME|\*|\.\.|\./\*|\.\*))",
    R"((?i)\bfind(\s+-[HLP])*(\s+([/~]\S*|\$HOME\S*|\*\S*|\.\.?/?))+(\s+-(depth|xdev|mount|noleaf|ignore_readdir_race|(max|min)depth\s+\d+|type\s+[a-z,]+))*\s+-delete\b)",
    R"((?i)\bdd\s+([^\s;&|]+\s+)*of=\/dev\/(sd|hd|vd|xvd|nvme|mmcblk|disk|rdisk|mapper\/|dm-|md|loop))",
    R"((?i)\bchmod(\s+-[a-z]+)*\s+(0*777|(a|[ug]*o[ug]*)[+=][rwxXst]*w[rwxXst]*)\s+[\/\\])",
    R"((?i)\bkill\s+((-s\s+\w+|-n\s+\d+|-\w+|--)\s+)+([^\s;&|]+\s+)*?-1(\s|$))",
};

// Checks which rule matched, not merely that one did. When several fit, the lowest number is
// expected: "chmod 777 /etc" fits rules 22 and 32 and must report 22, so the order of the rules is
// part of what is tested.
TEST_P(DangerousCommand, MatchesItsRuleOrNone) {
  auto got = IsCommandDangerous(GetParam().command);
  // The negative case has to be split off before the cast below, which would turn -1 into a huge
  // index.
  if (GetParam().rule < 0) {
    EXPECT_FALSE(got.has_value()) << *got;
  } else {
    // ASSERT and not EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::string(*got), kPatterns[static_cast<size_t>(GetParam().rule)]);
  }
}

// Pairs of close spellings mark where each rule ends. "rm -rf .." matches rule 1, but "rm -rf
// ./build" does not, since one dot followed by a slash is none of its targets. "init 0" matches
// rule 18, while in "init 01" the next digit prevents the word boundary. "echo halt" is reported
// although it only prints, because the rule looks for the word anywhere in the text. Empty, blank
// and invalid UTF-8 input must come back as no match.
INSTANTIATE_TEST_SUITE_P(
    Rules, DangerousCommand,
    ::testing::Values(
        CommandCase{"Get-Date | Out-File $(pwd)\\x.txt", 0}, CommandCase{"echo `whoami`", 0},
        CommandCase{"rm -rf $(ls)", 0},  // substitution is tried first
        CommandCase{"echo $HOME (x)", -1},
        CommandCase{"rm -rf /", 1}, CommandCase{"RM -Rf ~", 1}, CommandCase{"rm --recursive --force *", 1},
        CommandCase{"  rm -rfv ..", 1}, CommandCase{"rm -rf $HOME", 1}, CommandCase{"rm -rf ./build", -1},
        CommandCase{"rm -r /tmp/x", -1},
        CommandCase{"del /f /q C:\\Windows", 2}, CommandCase{"del * /s", 3}, CommandCase{"del /q *.*", 4},
        CommandCase{"del /s /q *.tmp", 5}, CommandCase{"del x /q y /s", 6}, CommandCase{"del notes.txt", -1},
        CommandCase{"rmdir /s C:\\", 7}, CommandCase{"rmdir x /s /q C:\\", 8}, CommandCase{"rd /S c:\\", 9},
        CommandCase{"rd x /s /q C:\\", 10}, CommandCase{"rmdir build", -1},
        CommandCase{"format d:", 11}, CommandCase{"dd if=/dev/zero of=/dev/sda bs=1M", 12},
        CommandCase{"dd if=a.img of=b.img", -1}, CommandCase{"mkfs.ext4 /dev/sdb1", 13}, CommandCase{"sudo mkfs /dev/x", 13},
        CommandCase{"fdisk -l", 14}, CommandCase{"diskpart", 15}, CommandCase{"shutdown /a", 16},
        CommandCase{"shutdown.exe -h now", 16}, CommandCase{"reboot", 17}, CommandCase{"init 0", 18},
        CommandCase{"init 01", -1}, CommandCase{"echo halt", 19}, CommandCase{"poweroff", 20},
        CommandCase{":(){ :|:& };:", 21}, CommandCase{": ( ) { : | : & } ; :", 21},
        CommandCase{"chmod 777 /etc", 22}, CommandCase{"chmod -R 777 /", 22}, CommandCase{"chmod 777 ./x", -1},
        CommandCase{"takeown /f C:\\", 23}, CommandCase{"icacls C:\\x /grant Everyone:(F)", 24},
        CommandCase{"taskkill /f /im lsass.exe", 25}, CommandCase{"vssadmin delete shadows /all", 26},
        CommandCase{"wmic shadowcopy delete", 27}, CommandCase{"bcdedit /set {default} bootstatuspolicy ignoreallfailures", 28},
        CommandCase{"git log --oneline", -1}, CommandCase{"halting_problem.py", -1}, CommandCase{"", -1},
        CommandCase{"   ", -1}, CommandCase{"ls \xff\xfe rm", -1}));

// Everyday spellings of the same mistakes. The rules see the command with quotes
// removed and, for rm and chmod, option clusters split, long options made short
// and "--" dropped; the reported pattern is that of the rule that matched.
INSTANTIATE_TEST_SUITE_P(
    Spellings, DangerousCommand,
    ::testing::Values(
        CommandCase{"rm -fr *", 29}, CommandCase{"rm -r -f *", 29}, CommandCase{"rm --force --recursive *", 29},
        CommandCase{"rm -rf -- *", 29}, CommandCase{"rm -rf ./*", 29}, CommandCase{"\"rm\" -rf *", 29},
        CommandCase{"cd /tmp && rm -fr ~", 29}, CommandCase{"rm -r --force \"$HOME\"", 29},
        CommandCase{"sudo /bin/rm -Rfv /", 1},  // as written, the older rule
        CommandCase{"rm -f -r build .*", 29},
        CommandCase{"rm -r -f build/", -1}, CommandCase{"rm -fr ./build dist", -1}, CommandCase{"rm -f *.o", -1},
        CommandCase{"rm -- -rf", -1}, CommandCase{"git commit -m \"rm -r -f tmp\"", -1},
        CommandCase{"find . -delete", 30}, CommandCase{"find / -type f -delete", 30}, CommandCase{"find ~ -xdev -delete", 30},
        CommandCase{"find . -name x", -1}, CommandCase{"find ./build -delete", -1},
        CommandCase{"find . -name '*.pyc' -delete", -1},
        CommandCase{"dd of=/dev/vda", 31}, CommandCase{"dd if=root.img of=/dev/mapper/vg0-root bs=4M", 31},
        CommandCase{"dd bs=1M if=x of=\"/dev/nvme0n1\"", 31}, CommandCase{"dd if=/dev/sda of=disk.img", -1},
        CommandCase{"dd if=a of=b.img", -1}, CommandCase{"dd if=x of=/dev/null", -1},
        CommandCase{"chmod 0777 /", 32}, CommandCase{"chmod -R a+rwx /", 32}, CommandCase{"chmod --recursive 0777 /srv", 32},
        CommandCase{"chmod o+w /etc/passwd", 32}, CommandCase{"chmod 644 file", -1}, CommandCase{"chmod a+rwx run.sh", -1},
        CommandCase{"chmod -R a+rX /srv/www", -1}, CommandCase{"chmod 1777 /tmp", -1},
        CommandCase{"kill -9 -1", 33}, CommandCase{"kill -- -1", 33}, CommandCase{"kill -s KILL -1", 33},
        CommandCase{"kill -9 1234", -1}, CommandCase{"kill -1 1234", -1}, CommandCase{"kill -9 -1234", -1},
        CommandCase{"rm -r -f build/ && ls /", -1}, CommandCase{"kill -9 1234; echo -1", -1},
        CommandCase{"dd of=b.img; echo of=/dev/sda", -1},
        CommandCase{"env X=1 rm -fr /", 29}, CommandCase{"sudo rm --recursive --force -- ~", 29},
        CommandCase{"ls; rm -Rf \"*\"", 29}, CommandCase{"chmod -rwx /", -1},
        // Odd shell text the word splitting must survive.
        CommandCase{"echo '' \"\" x", -1}, CommandCase{"rm -f 'unterminated", -1}, CommandCase{"ls \\", -1},
        // Quotes no longer hide a path from the older rules.
        CommandCase{"del /q \"C:\\Windows\\x\"", 2}, CommandCase{"\"rm\" -rf $(ls)", 0}));

}  // namespace
}  // namespace guard
