#include "app/run.h"

#include <cstdio>
#include <iostream>

#include "app/http_mode.h"
#include "base/context.h"
#include "base/time.h"
#include "instance/instance.h"
#include "shell/shell.h"
#include "guard/manager.h"
#include "mcp/stdio.h"
#include "platform/clock.h"
#include "platform/stdio.h"
#include "tools/server.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "platform/signals.h"

namespace app {

namespace {

constexpr auto kStartupWindow = std::chrono::seconds(20);

// "2006/01/02 15:04:05" in local time, ahead of each transport error line.
std::string LogTime() {
  // One reading serves both calls, so the offset belongs to the very instant being printed.
  auto now = std::chrono::system_clock::now();
  return base::FormatLogTime(now, platform::LocalOffset(now));
}

// Cancels a context on every way out of the scope.
struct CancelOnExit {
  base::CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

}  // namespace

void writeDiag(std::string_view message) {
  std::string out = "[vantry] " + std::string(message) + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

bool isolatedEdition() {
  return std::string_view(VANTRY_COMMERCIAL_EDITION) == "true" || std::string_view(VANTRY_ISOLATED_EDITION) == "true";
}

std::string previewDataDir() {
  auto appData = platform::UserAppDataDir();
  return platform::Join(appData ? *appData : "", "Veldrin-Commercial", "data");
}

base::Result<void> run(const Options& opts) {
  if (opts.version) {
    std::string line = std::string("vantry ") + kVersion + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return {};
  }
  if (opts.mode != "desktop" && opts.mode != "http" && opts.mode != "stdio") {
    return base::Fail("unsupported mode: " + opts.mode);
  }
  if (isolatedEdition() && platform::Getenv("HALVARD_DATA_DIR").empty()) {
    if (auto r = platform::Setenv("HALVARD_DATA_DIR", previewDataDir()); !r) return r;
  }

  auto [startupWindow, closeStartupWindow] = base::WithTimeout(base::Context::Background(), kStartupWindow);
  CancelOnExit closeWindow{closeStartupWindow};

  const bool httpMode = opts.mode != "stdio";
  // Held until the services have started; released again on every way out.
  instance::ReleaseFunc release = [] {};
  if (httpMode) {
    auto acquired = instance::Acquire(startupWindow);
    if (!acquired) return base::Fail(acquired.error().Wrap("等待上一启动任务结束失败"));
    release = *acquired;
  }
  CancelOnExit releaseLock{release};

  auto manager = guard::NewManager();
  if (!manager) return base::Fail(manager.error());

  if (httpMode) {
    if (auto r = takeOver(opts, **manager, startupWindow); !r) return r;
  }
  // Before any command of this run starts, and whatever the mode: stdio runs
  // are many and short, and a killed one leaves its commands like any other.
  // After the takeover, so that an older instance that had to be ended
  // leaves nothing running either.
  CancelOnExit endRun{instance::EndLeftovers((*manager)->DataDir(), writeDiag)};

  auto [shutdown, quit] = base::WithCancel(base::Context::Background());
  CancelOnExit endShutdown{quit};
  platform::SignalNotifier signals(quit);

  if (!httpMode) return runStdio(**manager, shutdown);
  return runHTTP(opts, **manager, shutdown, quit, release);
}

base::Result<void> runStdio(guard::Manager& manager, const base::Context& shutdown) {
  platform::TuneAllocatorForLargeMessages();
  auto server = tools::Server::NewServer(manager);
  mcp::StdioOptions opts;
  // Standard output carries the protocol messages, so transport errors go to standard error.
  opts.errorLog = [](std::string_view text) { platform::WriteStderr(LogTime() + " " + std::string(text) + "\n"); };
  // Whatever the transport reports, the mode ends normally once it returns.
  (void)mcp::ServeStdio(server->MCP(), shutdown, opts);
  server->Close();
  return {};
}

int Main(const std::vector<std::string>& argv) {
  platform::AttachParentConsole();
  const std::string program = argv.empty() ? "vantry" : argv[0];
  Options opts;
  ParseResult parsed = ParseOptions(std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end()), opts);
  if (parsed.outcome == ParseOutcome::kHelp) {
    std::cerr << Usage(program);
    return 0;
  }
  if (parsed.outcome == ParseOutcome::kError) {
    std::cerr << parsed.message << "\n" << Usage(program);
    return 2;
  }
  if (auto r = run(opts); !r) {
    writeDiag(r.error().Text());
    if (opts.mode == "desktop") shell::showStartupError(r.error());
    return 1;
  }
  return 0;
}

}  // namespace app
