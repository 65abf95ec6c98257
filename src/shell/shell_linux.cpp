// The Linux desktop shell: the window is a Chromium-family browser in app mode
// that stays our child until it closes, the error box is zenity's.
#include "shell/shell.h"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "process/process.h"

namespace shell {
namespace {

// Chromium-family browsers, in order of preference; each takes an app-mode
// window and a profile folder of its own.
constexpr std::array<std::string_view, 6> kAppBrowsers = {
    "chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "microsoft-edge", "microsoft-edge-stable",
};
// The window class, so the desktop groups the window as the program's and not
// as one of the browser's.
constexpr std::string_view kWindowClass = "Veldrin";
constexpr std::string_view kProfileFolder = "ui-browser";
// An app-mode browser that ends with a failure this soon after its start never
// showed a window (Chromium refuses to run as root without its sandbox).
constexpr std::chrono::seconds kEndedAtOnce{10};
// What is kept of its standard error to say why: the first lines are the ones.
constexpr size_t kBrowserErrorKept = 4096;
constexpr std::string_view kWindowFailed = "应用窗口未能打开: ";
constexpr std::string_view kEndedAtOnceText = " 启动后立即退出";
constexpr std::string_view kFellBack = "，已改用默认浏览器打开";
constexpr std::string_view kOpenYourself = "，请在浏览器打开 ";

bool hasDisplay() { return !platform::Getenv("DISPLAY").empty() || !platform::Getenv("WAYLAND_DISPLAY").empty(); }

std::optional<WindowCommand> errorBoxCommand(const std::string& text) {
  if (!hasDisplay() || !platform::LookPath("zenity")) return std::nullopt;
  return WindowCommand{"zenity", {"--error", "--no-markup", "--title=" + std::string(kStartupErrorCaption), "--text=" + text}};
}

// The app-mode browsers we started and have not seen end. A browser is ended
// only through its own command, which knows whether its process is still the
// child we started (never a reused id).
struct Windows {
  std::mutex mu;
  std::vector<std::shared_ptr<process::Cmd>> open;
};
Windows& OurWindows() {
  static Windows* windows = new Windows;  // never destroyed: wait tasks may outlive static destruction
  return *windows;
}

// False when the command was no longer listed: closeDesktopWindows ended it.
bool forget(const std::shared_ptr<process::Cmd>& cmd) {
  Windows& w = OurWindows();
  std::lock_guard l(w.mu);
  return std::erase(w.open, cmd) > 0;
}

// The last line a browser wrote, without Chromium's "[pid:tid:time:LEVEL:file]"
// prefix.
std::string lastLine(const std::string& output) {
  std::string_view text = output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const size_t lineEnd = text.find_last_of("\r\n");
  std::string_view line = lineEnd == std::string_view::npos ? text : text.substr(lineEnd + 1);
  if (line.starts_with('[')) {
    if (auto end = line.find("] "); end != std::string_view::npos) line.remove_prefix(end + 2);
  }
  return base::utf8::ToValid(line);
}

// The fallback openers hand the page to the owner's browser, which they often
// start as a process of their own that outlives them. Waiting for an opener
// ends whatever it left behind, so an opener is never waited for: its command
// is kept, unreaped, until the program exits, and the owner's browser lives on.
struct Openers {
  std::mutex mu;
  std::vector<std::shared_ptr<process::Cmd>> kept;
};
Openers& TheOpeners() {
  static Openers* openers = new Openers;  // never destroyed, so never ends an opener's tree
  return *openers;
}

// Hands the page to the owner's browser (see Openers).
base::Result<void> openDefault(const std::string& url) {
  std::shared_ptr<process::Cmd> cmd = process::Program(base::Context::Background(), "xdg-open", {url});
  if (auto started = process::start(*cmd); !started) return started;
  Openers& o = TheOpeners();
  std::lock_guard l(o.mu);
  o.kept.push_back(std::move(cmd));
  return {};
}

}  // namespace

WindowCommand windowCommand(const std::string& url, const std::string& dataDir) {
  for (std::string_view name : kAppBrowsers) {
    if (!platform::LookPath(std::string(name))) continue;
    return {std::string(name),
            {"--app=" + url, "--window-size=1180,820", "--user-data-dir=" + platform::Join(dataDir, kProfileFolder),
             "--no-first-run", "--no-default-browser-check", "--disable-background-mode",
             "--class=" + std::string(kWindowClass)},
            true};
  }
  return {"xdg-open", {url}, false};
}

base::Result<void> openBrowser(const std::string& url, const std::string& dataDir,
                               std::function<void(std::string_view)> log) {
  WindowCommand launch = windowCommand(url, dataDir);
  if (!launch.appWindow) return openDefault(url);
  std::shared_ptr<process::Cmd> cmd = process::Program(base::Context::Background(), launch.program, launch.args);
  auto said = std::make_shared<process::Buffer>(kBrowserErrorKept);
  cmd->Stderr = said;
  const auto startedAt = std::chrono::steady_clock::now();
  if (auto started = process::start(*cmd); !started) return started;
  {
    Windows& w = OurWindows();
    std::lock_guard l(w.mu);
    w.open.push_back(cmd);
  }
  // Reaps the browser when it ends; a browser that hands the page to one
  // already running ends at once, but without a failure.
  std::thread([cmd, said, startedAt, url, program = launch.program, log = std::move(log)] {
    auto ended = process::Wait(*cmd);
    const bool closedByUs = !forget(cmd);
    if (ended || closedByUs || std::chrono::steady_clock::now() - startedAt > kEndedAtOnce) return;
    std::string why = ended.error().Text();
    if (std::string line = lastLine(said->Bytes()); !line.empty()) why += ": " + line;
    std::string text = std::string(kWindowFailed) + program + std::string(kEndedAtOnceText) + "（" + why + "）";
    text += openDefault(url) ? std::string(kFellBack) : std::string(kOpenYourself) + url;
    if (log) log(text);
  }).detach();
  return {};
}

void closeDesktopWindows() {
  std::vector<std::shared_ptr<process::Cmd>> open;
  {
    Windows& w = OurWindows();
    std::lock_guard l(w.mu);
    open.swap(w.open);
  }
  // Does nothing for a command already waited for: its id may be another's.
  for (const auto& cmd : open) (void)process::Terminate(cmd.get());
}

void showStartupError(const base::Error& err) {
  const std::string text = startupErrorText(err);
  // An argument cannot carry a NUL; the error is on standard error already.
  if (text.find('\0') != std::string::npos) return;
  auto box = errorBoxCommand(text);
  if (!box) return;
  auto cmd = process::Program(base::Context::Background(), box->program, box->args);
  if (process::start(*cmd)) (void)process::Wait(*cmd);
}

}  // namespace shell

#if defined(__SANITIZE_THREAD__)
// A kept opener is never waited for (see Openers), so the thread that read its
// output ends without being joined; ThreadSanitizer would report that as a
// leak at exit. It is the intended lifetime, so it is named here.
extern "C" const char* __tsan_default_suppressions() {
  return "thread:shell::openBrowser\nthread:openDefault\n";
}
#endif
