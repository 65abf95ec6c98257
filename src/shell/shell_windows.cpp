// The Windows desktop shell: the control panel in a Microsoft Edge app window
// with a private profile, branded as the program's own, or in the default
// browser when Edge is not installed; the start-up message box.
#include "shell/shell.h"

#include <array>
#include <optional>

#include "base/strings.h"
#include "platform/appwindow.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace shell {

namespace {

constexpr std::string_view kEdgeInProgramFiles = "Microsoft\\Edge\\Application\\msedge.exe";
constexpr std::array<std::string_view, 2> kEdgeFixedPlaces = {
    "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
    "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe",
};
constexpr std::string_view kEdgeName = "msedge.exe";
constexpr std::string_view kProfileFolder = "ui-browser";
// Hands the URL to the default browser.
constexpr std::string_view kFallbackProgram = "rundll32.exe";
constexpr std::string_view kFallbackEntry = "url.dll,FileProtocolHandler";

bool IsFile(const std::string& path) {
  auto st = platform::Stat(path);
  return st && !st->isDir;
}

std::optional<std::string> FindEdge() {
  std::vector<std::string> candidates;
  // An unset variable names no folder; joined as it is, it would make the
  // candidate relative to whatever the working folder is.
  for (const char* var : {"ProgramFiles(x86)", "ProgramFiles"}) {
    if (std::string dir = platform::Getenv(var); platform::IsAbs(dir)) {
      candidates.push_back(platform::Join(dir, kEdgeInProgramFiles));
    }
  }
  for (std::string_view fixed : kEdgeFixedPlaces) candidates.emplace_back(fixed);
  for (const auto& c : candidates) {
    if (IsFile(c)) return c;
  }
  return std::nullopt;
}

}  // namespace

WindowCommand windowCommand(const std::string& url, const std::string& dataDir) {
  if (auto edge = FindEdge()) {
    return {*edge,
            {"--app=" + url, "--window-size=1180,820", "--user-data-dir=" + platform::Join(dataDir, kProfileFolder),
             "--no-first-run", "--no-default-browser-check", "--disable-background-mode"},
            true};
  }
  return {std::string(kFallbackProgram), {std::string(kFallbackEntry), url}, false};
}

base::Result<void> openBrowser(const std::string& url, const std::string& dataDir,
                               std::function<void(std::string_view)> /*log*/) {
  WindowCommand command = windowCommand(url, dataDir);
  // Found on the system's own path, never in the working folder.
  auto program = platform::LookPath(command.program);
  if (!program) return base::Fail(program.error());
  auto pid = platform::LaunchApart(*program, command.args);
  if (!pid) return base::Fail(pid.error());
  if (base::ToLowerASCII(platform::Base(*program)) == kEdgeName) platform::BrandDesktopWindow(*pid);
  return {};
}

void closeDesktopWindows() { platform::CloseDesktopWindows(); }

void showStartupError(const base::Error& err) { platform::ShowErrorBox(kStartupErrorCaption, startupErrorText(err)); }

}  // namespace shell
