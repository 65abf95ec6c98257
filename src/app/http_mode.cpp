/*
 * Runs the control panel and the connection service from take-over to shutdown. takeOver has to
 * come before runHTTP, which reads the panel port from the manager again and expects the migrated
 * one. The panel serves on a thread of its own, while the calling thread starts the service and
 * then waits in ServeFailure for a panel error or the end of the shutdown context. In both cases
 * the panel is stopped first and the service last.
 */
#include "app/http_mode.h"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/run.h"
#include "desktop/dashboard.h"
#include "desktop/log_buffer.h"
#include "desktop/service.h"
#include "guard/manager.h"
#include "instance/instance.h"
#include "net/http.h"
#include "quickoauth/server.h"
#include "shell/notices.h"
#include "shell/shell.h"

namespace app {

namespace {

constexpr auto kShutdownLimit = std::chrono::seconds(3);
constexpr int kLogCapacity = 500;

std::string Loopback(int64_t port) { return "127.0.0.1:" + std::to_string(port); }

// Moves each port on its own and only from its former default: 8927 becomes 18927 and 8926 becomes
// 18926, while a port such as 9000 stays as it is.
guard::Config Migrated(guard::Config cfg) {
  if (cfg.Port == kFormerMCPPort) cfg.Port = kMCPPort;
  if (cfg.DashboardPort == kFormerPanelPort) cfg.DashboardPort = kPanelPort;
  return cfg;
}

// The control panel's serving task reports a failure here; a one-slot queue,
// so the task never blocks.
class ServeFailure {
 public:
  void Put(base::Error err) {
    std::lock_guard lock(mu_);
    // The first failure is kept; later ones are dropped.
    if (!err_) err_ = std::move(err);
    cv_.notify_all();
  }
  // Waits for a failure or for ctx to end.
  std::optional<base::Error> Wait(const base::Context& ctx) {
    // Taking mu_ before notifying closes the gap between the waiter's test and its sleep, in which
    // a wake-up would be lost. The callback is registered before this thread locks mu_, as it
    // needs that mutex itself.
    auto wake = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return err_.has_value() || ctx.Done(); });
    // Empty when ctx ended without a failure; a failure is returned even if ctx has ended too.
    return err_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Error> err_;
};

}  // namespace

base::Result<void> isolatePreviewPorts(guard::Manager& manager) {
  guard::Config cfg = manager.Get();
  guard::Config next = Migrated(cfg);
  // Nothing is written unless a port really changed, so repeated starts leave the stored
  // configuration alone.
  if (next.Port == cfg.Port && next.DashboardPort == cfg.DashboardPort) return {};
  if (auto saved = manager.Save(next); !saved) return base::Fail(saved.error().Wrap("保存统一桌面端口失败"));
  return {};
}

// With a stored panel port of 8926 and no option, panel uses 18926, former lists 8926 and panels
// holds both. An address given as an option is used as it stands and adds nothing to former.
StartAddresses startAddresses(const Options& opts, const guard::Config& stored) {
  const guard::Config migrated = Migrated(stored);
  StartAddresses a;
  a.panel = !opts.dashboardAddr.empty() ? opts.dashboardAddr : Loopback(migrated.DashboardPort);
  a.mcp = !opts.addr.empty() ? opts.addr : Loopback(migrated.Port);
  std::optional<std::string> formerPanel;
  if (opts.dashboardAddr.empty() && stored.DashboardPort != migrated.DashboardPort) {
    formerPanel = Loopback(stored.DashboardPort);
    a.former.push_back(*formerPanel);
  }
  if (opts.addr.empty() && stored.Port != migrated.Port) a.former.push_back(Loopback(stored.Port));
  a.panels.push_back(a.panel);
  if (formerPanel) a.panels.push_back(*formerPanel);
  return a;
}

base::Result<void> takeOver(const Options& opts, guard::Manager& manager, const base::Context& startupWindow) {
  // Computed before the migration is saved; afterwards the former ports could no longer be told
  // from the configuration.
  const StartAddresses a = startAddresses(opts, manager.Get());
  if (auto r = instance::ReplaceIncludingLegacy(startupWindow, {a.panel, a.mcp}, a.former, writeDiag, a.panels); !r) {
    return r;
  }
  // Last, so that a failed take-over leaves the former ports stored and the next start looks for
  // them again.
  return isolatePreviewPorts(manager);
}

base::Result<void> runHTTP(const Options& opts, guard::Manager& manager, const base::Context& shutdown,
                           const base::CancelFunc& quit, const std::function<void()>& release) {
  const bool desktopMode = opts.mode == "desktop";
  // Shared with the log function: the tray's open action runs on a thread of
  // its own and may still log a failure while the run is ending.
  auto logs = std::make_shared<desktop::LogBuffer>(kLogCapacity);
  desktop::LogFunc log = [logs](std::string_view message) {
    writeDiag(message);
    logs->Add(message);
  };
  // Declared before the panel so that it is quit after the panel is down.
  auto service = desktop::Service::New(manager, opts.addr, opts.noTunnel, log);

  const std::string panelAddr =
      !opts.dashboardAddr.empty() ? opts.dashboardAddr : Loopback(manager.Get().DashboardPort);
  auto panel = desktop::Dashboard(manager, *service, panelAddr, logs.get(), {[quit] { quit(); }});
  if (!panel) {
    // The panel never came up, so only the service has to be undone.
    service->Quit();
    return base::Fail(panel.error().Wrap("控制面板启动失败"));
  }
  ServeFailure failure;
  // Holds a reference to failure, which is declared earlier and so outlives this thread on every
  // way out.
  std::jthread serving([&failure, server = panel->server.get(), listener = std::move(panel->listener)]() mutable {
    auto served = server->Serve(std::move(listener));
    // kServerClosed is the normal result of the Shutdown call below and must not be reported as a
    // failure.
    if (!served && !served.error().Is(net::kServerClosed)) failure.Put(served.error());
  });
  log("控制面板: http://" + panelAddr);

  const std::string panelURL = "http://" + panelAddr;
  const std::string dataDir = manager.DataDir();
  if (desktopMode) {
    // Before the start, so that the first run's OAuth server has it.
    auto notices = std::make_shared<shell::RequestNotices>(
        shutdown,
        [url = shell::approvalsURL(panelURL), dataDir, log] {
          if (auto opened = shell::openBrowser(url, dataDir, log); !opened) log("打开控制台失败: " + opened.error().Text());
        },
        log);
    service->OnOAuthRequest([notices](const quickoauth::NewRequest& r) { notices->Announce(r.client_name, r.match_code); });
  }

  // A failed start is logged and the run goes on, so the control panel stays reachable.
  if (auto started = service->Start(); !started) log("服务启动: " + started.error().Text());
  release();

  if (desktopMode) {
    auto openPanel = [panelURL, dataDir, log] {
      if (auto opened = shell::openBrowser(panelURL, dataDir, log); !opened) log("打开控制台失败: " + opened.error().Text());
    };
    // Neither a missing tray nor a browser that fails to open ends the run; the log then gives the
    // panel's address or the cause.
    if (auto tray = shell::startTray(shutdown, openPanel, [quit] { quit(); }); !tray) {
      log("系统托盘启动失败: " + tray.error().Text());
    }
    if (!opts.noBrowser) {
      if (auto opened = shell::openBrowser(panelURL, dataDir, log); !opened) log("请在浏览器打开 " + panelURL);
    }
  }

  // Blocks here for the life of the run.
  std::optional<base::Error> failed = failure.Wait(shutdown);

  if (desktopMode) shell::closeDesktopWindows();
  {
    // Built on a background context because shutdown has usually ended by now and would leave open
    // requests no time at all.
    auto [limit, releaseLimit] = base::WithTimeout(base::Context::Background(), kShutdownLimit);
    (void)panel->server->Shutdown(limit);
    releaseLimit();
  }
  // The panel was built on *service, so its serving thread has to be finished before the service
  // quits.
  serving.join();
  service->Quit();
  if (failed) return base::Fail(*failed);
  return {};
}

}  // namespace app
