#include "desktop/folder_picker.h"

#include <memory>
#include <optional>
#include <string_view>

#include "base/strings.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "process/buffer.h"
#include "process/process.h"

namespace desktop {
namespace {

constexpr std::string_view kPickerTitle = "Veldrin - 选择工作目录";
constexpr std::string_view kPickerTimedOut = "目录选择已超时，请重试或手工输入完整路径";
constexpr std::string_view kPickerUnavailable = "无法打开目录选择器，请手工输入完整路径";
constexpr std::string_view kNotADirectory = "请选择有效的本机目录";

// Causes behind kPickerUnavailable when no dialog can be shown at all.
constexpr std::string_view kNoDisplay = "没有可以显示窗口的桌面（未设置 DISPLAY 或 WAYLAND_DISPLAY）";
constexpr std::string_view kNoDialogProgram = "未找到 zenity 或 kdialog";

// How long the output may take to arrive once the dialog has been killed.
constexpr std::chrono::milliseconds kOutputWait{2000};
// A chosen path is one short line; this only bounds what a broken dialog
// program could make us hold.
constexpr size_t kOutputLimit = 64 * 1024;

// A dialog command ready to start, and how it reports the owner closing it.
struct PreparedPicker {
  std::unique_ptr<process::Cmd> cmd;
  // The exit status of a dialog closed without a choice, for programs that
  // report it as a failure; none where a closed dialog exits normally.
  std::optional<int> canceledStatus;
};

base::Error unavailable(const base::Error& cause) { return cause.Wrap(kPickerUnavailable); }

// Runs the prepared dialog bound to ctx (ctx already carries the limit) and
// reads its outcome. Knows nothing of which program shows the dialog.
base::Result<FolderChoice> runFolderPicker(const base::Context& ctx, PreparedPicker picker) {
  auto out = std::make_shared<process::Buffer>(kOutputLimit);
  picker.cmd->Stdout = out;
  picker.cmd->WaitDelay = kOutputWait;
  base::Result<void> ran = process::start(*picker.cmd);
  if (ran) ran = process::Wait(*picker.cmd);
  picker.cmd.reset();

  if (!ran) {
    // The context decides first: a killed dialog fails too, for a reason that
    // is the context's, not the program's.
    if (auto ended = ctx.Err()) {
      if (ended->Is(base::kCanceled)) return FolderChoice{.path = {}, .canceled = true};
      if (ended->Is(base::kDeadlineExceeded)) return base::Fail(std::string(kPickerTimedOut));
    }
    const bool closedWithoutChoice = picker.canceledStatus &&
                                     ran.error().Text() == "exit status " + std::to_string(*picker.canceledStatus) &&
                                     base::TrimSpace(out->Bytes()).empty();
    if (!closedWithoutChoice) return base::Fail(unavailable(ran.error()));
  }

  // The bytes as the program wrote them: a path is a file name, not text to
  // re-encode, and both dialog forms write UTF-8.
  const std::string bytes = out->Bytes();
  const std::string path(base::TrimSpace(bytes));
  if (path.empty()) return FolderChoice{.path = {}, .canceled = true};
  auto st = platform::Stat(path);
  if (!st || !st->isDir) return base::Fail(std::string(kNotADirectory));
  return FolderChoice{.path = path, .canceled = false};
}

// The Windows folder dialog, shown by PowerShell: an invisible top-most owner
// form brings the dialog to the front above the browser window; the choice is
// written as UTF-8 without a line break, nothing when the owner cancels; any
// failure ends the script with a non-zero status.
constexpr std::string_view kWindowsPickerScript =
    "$ErrorActionPreference = 'Stop'\n"
    "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false\n"
    "Add-Type -AssemblyName System.Windows.Forms\n"
    "[System.Windows.Forms.Application]::EnableVisualStyles()\n"
    "$owner = New-Object System.Windows.Forms.Form\n"
    "$dialog = New-Object System.Windows.Forms.FolderBrowserDialog\n"
    "try {\n"
    "  $owner.Text = 'Veldrin - 选择工作目录'\n"
    "  $owner.TopMost = $true\n"
    "  $owner.ShowInTaskbar = $false\n"
    "  $owner.StartPosition = [System.Windows.Forms.FormStartPosition]::CenterScreen\n"
    "  $owner.Size = New-Object System.Drawing.Size 1, 1\n"
    "  $owner.Opacity = 0\n"
    "  $owner.Show()\n"
    "  $owner.Activate()\n"
    "  $dialog.Description = '选择允许 AI 访问的工作目录（选择后仍需确认授权）'\n"
    "  if ($dialog.ShowDialog($owner) -eq [System.Windows.Forms.DialogResult]::OK) {\n"
    "    [Console]::Out.Write($dialog.SelectedPath)\n"
    "  }\n"
    "} finally {\n"
    "  $dialog.Dispose()\n"
    "  $owner.Close()\n"
    "  $owner.Dispose()\n"
    "}\n";

PreparedPicker prepareWindowsDialog(const base::Context& ctx) {
  return PreparedPicker{process::Program(ctx, "powershell.exe",
                                         {"-NoLogo", "-NoProfile", "-NonInteractive", "-STA", "-Command",
                                          std::string(kWindowsPickerScript)}),
                        std::nullopt};
}

bool hasDisplay() { return !platform::Getenv("DISPLAY").empty() || !platform::Getenv("WAYLAND_DISPLAY").empty(); }

// The desktop's own folder dialog: zenity, else kdialog, on the display the
// program runs on. Both dialogs offer a title but no place for a description
// ("选择允许 AI 访问的工作目录（选择后仍需确认授权）"): folding it into the title
// would crowd the title bar and hide the product name, and the page's
// confirmation dialog, which every chosen folder still passes, says the same.
// Both exit with status 1 and print nothing when the owner closes the dialog.
base::Result<PreparedPicker> prepareFolderDialog(const base::Context& ctx) {
  if (platform::SystemName() == "windows") return prepareWindowsDialog(ctx);
  if (!hasDisplay()) return base::Fail(std::string(kNoDisplay));
  const std::string title(kPickerTitle);
  if (platform::LookPath("zenity")) {
    return PreparedPicker{process::Program(ctx, "zenity", {"--file-selection", "--directory", "--title=" + title}), 1};
  }
  if (platform::LookPath("kdialog")) {
    return PreparedPicker{process::Program(ctx, "kdialog", {"--title", title, "--getexistingdirectory"}), 1};
  }
  return base::Fail(std::string(kNoDialogProgram));
}

}  // namespace

base::Result<FolderChoice> chooseFolder(const base::Context& ctx, std::chrono::milliseconds limit) {
  auto [pickerCtx, release] = base::WithTimeout(ctx, limit);
  base::Result<FolderChoice> result = [&]() -> base::Result<FolderChoice> {
    auto picker = prepareFolderDialog(pickerCtx);
    if (!picker) return base::Fail(unavailable(picker.error()));
    return runFolderPicker(pickerCtx, std::move(*picker));
  }();
  release();
  return result;
}

}  // namespace desktop
