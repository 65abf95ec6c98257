#include "desktop/folder_picker.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/fs.h"
#include "support/fake_programs.h"
#include "unit/desktop/folder_choice_matcher.h"
#include "support/testsupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

// Start of the errors that ask the owner to type the path; the rows append the exact cause.
constexpr std::string_view kUnavailable = "无法打开目录选择器，请手工输入完整路径: ";


// Compared as whole lists, so the order of the arguments counts too.
const std::vector<std::string> kZenityArgs = {"--file-selection", "--directory", "--title=Veldrin - 选择工作目录"};
const std::vector<std::string> kKdialogArgs = {"--title", "Veldrin - 选择工作目录", "--getexistingdirectory"};

struct PickerCase {
  const char* name;
  const char* zenity;   // the fake's lines; nullptr: not installed
  const char* kdialog;  // likewise
  const char* display;  // the variable that names the display; nullptr: none
  // Time allowed for the dialog, handed to chooseFolder. At 60s it outlasts the scripts' 30s
  // sleep; only the 300ms row is meant to reach it.
  std::chrono::milliseconds limit;
  bool cancelOnceShown;  // the caller's context ends while the dialog is open
  const char* ran;       // the program that must have been run (its arguments are checked)
  // Expected outcome: the chosen path (the value of this variable), else
  // cancelled when error is empty, else exactly this error.
  const char* pathVar;
  std::string error;
};

// GoogleTest finds this by argument type and prints the row's name in messages instead of the
// bytes of the struct.
void PrintTo(const PickerCase& c, std::ostream* os) { *os << c.name; }

class FolderPickerTest : public ::testing::TestWithParam<PickerCase> {
 protected:
  void SetUp() override {
    for (const std::string& dir : {picked, pickedCn}) ASSERT_TRUE(platform::MkdirAll(dir, 0755));
    WriteFile(file, "not a folder");
  }

  void Install(const std::string& name, const char* lines) { fakes.Install(name, lines); }
  std::optional<std::vector<std::string>> Recorded(const std::string& program) const { return fakes.Args(program); }

  // The order of these members matters. The paths are built from tmp, and the fakes and variables
  // from the paths, so each must follow what it uses. Destruction runs backwards, so the directory
  // goes last.
  TempDir tmp;
  const std::string bin = tmp / "bin";
  const std::string rec = tmp / "rec";
  const std::string picked = tmp / "picked";
  const std::string pickedCn = tmp / "项目 资料";
  const std::string file = tmp / "notes.txt";
  testsupport::FakePrograms fakes{bin, rec};
  // Holds nothing but the fakes' directory, so a zenity or kdialog installed on the machine cannot
  // be picked up.
  ScopedEnv path{"PATH", bin};
  ScopedEnv recEnv{"FAKE_REC", rec};
  ScopedEnv pickedEnv{"PICKED", picked};
  ScopedEnv pickedCnEnv{"PICKED_CN", pickedCn};
  ScopedEnv fileEnv{"PICKED_FILE", file};
  // Both display variables start out unset, whatever session the tests run in; a row then sets at
  // most one through display, which is destroyed before these two.
  ScopedEnv x11{"DISPLAY", std::nullopt};
  ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
  std::optional<ScopedEnv> display;
};

TEST_P(FolderPickerTest, Outcome) {
  const PickerCase& c = GetParam();
  if (c.zenity) Install("zenity", c.zenity);
  if (c.kdialog) Install("kdialog", c.kdialog);
  if (c.display) display.emplace(c.display, std::string(c.display) == "DISPLAY" ? ":0" : "wayland-0");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller;
  if (c.cancelOnceShown) {
    canceller = std::jthread([&, cancel] {
      Eventually([&] { return FileExists(rec + "/zenity/argc"); });
      cancel();
    });
  }
  auto got = desktop::chooseFolder(ctx, c.limit);
  if (canceller.joinable()) canceller.join();
  cancel();

  ExpectFolderChoice(got, c.pathVar ? std::optional(platform::Getenv(c.pathVar)) : std::nullopt, c.error);

  if (c.ran) {
    auto args = Recorded(c.ran);
    ASSERT_TRUE(args) << c.ran << " was not run";
    EXPECT_EQ(*args, std::string(c.ran) == "zenity" ? kZenityArgs : kKdialogArgs);
  }
  if (!c.zenity || !c.display) {
    EXPECT_FALSE(Recorded("zenity"));
  }
  if (!c.kdialog || !c.display || c.zenity) {
    EXPECT_FALSE(Recorded("kdialog"));
  }
  // Whatever the outcome, the dialog is gone when the call returns.
  for (const char* program : {"zenity", "kdialog"}) {
    const std::string pidFile = rec + "/" + program + "/pid";
    if (FileExists(pidFile)) {
      EXPECT_FALSE(FileExists("/proc/" + ReadFile(pidFile))) << program << " still there";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Dialog, FolderPickerTest,
    ::testing::Values(
        PickerCase{"PrintsPath", R"(echo "$PICKED")", nullptr, "DISPLAY", 60s, false, "zenity", "PICKED", ""},
        PickerCase{"ChinesePathUnchanged", R"(echo "$PICKED_CN")", nullptr, "DISPLAY", 60s, false, "zenity", "PICKED_CN",
                   ""},
        PickerCase{"WhiteSpaceAroundTrimmed", R"(printf '  %s \n\n' "$PICKED")", nullptr, "DISPLAY", 60s, false, "zenity",
                   "PICKED", ""},
        PickerCase{"PrintsNothing", "true", nullptr, "DISPLAY", 60s, false, "zenity", nullptr, ""},
        // zenity's own way of saying the owner closed the dialog; GTK chatter on
        // standard error changes nothing.
        PickerCase{"ClosedExitsOne", "echo 'Gtk-Message: GtkDialog mapped without a transient parent' >&2; exit 1",
                   nullptr, "DISPLAY", 60s, false, "zenity", nullptr, ""},
        PickerCase{"ExitsOneWithOutput", R"(echo "$PICKED"; exit 1)", nullptr, "DISPLAY", 60s, false, "zenity", nullptr,
                   std::string(kUnavailable) + "exit status 1"},
        PickerCase{"Fails", "echo 'cannot open display' >&2; exit 255", nullptr, "DISPLAY", 60s, false, "zenity", nullptr,
                   std::string(kUnavailable) + "exit status 255"},
        PickerCase{"NotADirectory", R"(echo "$PICKED_FILE")", nullptr, "DISPLAY", 60s, false, "zenity", nullptr,
                   "请选择有效的本机目录"},
        PickerCase{"Missing", R"(echo "$PICKED/gone")", nullptr, "DISPLAY", 60s, false, "zenity", nullptr,
                   "请选择有效的本机目录"},
        // Under load the limit may pass before the dialog has even started:
        // the outcome is the same, so which ran is not checked.
        PickerCase{"TimesOut", "exec sleep 30", nullptr, "DISPLAY", 300ms, false, nullptr, nullptr,
                   "目录选择已超时，请重试或手工输入完整路径"},
        PickerCase{"CallerGoesAway", "exec sleep 30", nullptr, "DISPLAY", 60s, true, "zenity", nullptr, ""},
        PickerCase{"NoDisplay", R"(echo "$PICKED")", R"(echo "$PICKED")", nullptr, 60s, false, nullptr, nullptr,
                   std::string(kUnavailable) + "没有可以显示窗口的桌面（未设置 DISPLAY 或 WAYLAND_DISPLAY）"},
        PickerCase{"OnlyKdialog", nullptr, R"(echo "$PICKED_CN")", "DISPLAY", 60s, false, "kdialog", "PICKED_CN", ""},
        PickerCase{"WaylandAlone", R"(echo "$PICKED")", nullptr, "WAYLAND_DISPLAY", 60s, false, "zenity", "PICKED", ""},
        PickerCase{"ZenityBeforeKdialog", R"(echo "$PICKED")", R"(echo "$PICKED_CN")", "DISPLAY", 60s, false, "zenity",
                   "PICKED", ""},
        PickerCase{"NoDialogProgram", nullptr, nullptr, "DISPLAY", 60s, false, nullptr, nullptr,
                   std::string(kUnavailable) + "未找到 zenity 或 kdialog"}),
    [](const ::testing::TestParamInfo<PickerCase>& info) { return std::string(info.param.name); });

}  // namespace
