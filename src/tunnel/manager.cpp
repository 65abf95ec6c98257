#include "tunnel/manager.h"

#include <re2/re2.h>

#include <algorithm>
#include <thread>

#include "base/strings.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "process/process.h"
#include "tunnel/domains.h"
#include "tunnel/manager_internal.h"

namespace tunnel {

namespace {

constexpr std::string_view kNoCloudflared = "未找到 cloudflared，请安装 cloudflared 或将其放置在程序目录中";
constexpr std::string_view kNoToken = "自定义隧道模式需要填写 Cloudflare Tunnel Token";
constexpr std::string_view kLaunchFailed = "无法启动 cloudflared 客户端: ";
constexpr std::string_view kDisconnected = "隧道已断开，正在尝试重新连接...";

std::string NormaliseDomain(const std::string& domain) {
  if (domain.starts_with("http://") || domain.starts_with("https://")) return domain;
  return "https://" + domain;
}

std::string ProgramDir() {
  auto exe = platform::ExecutablePath();
  return exe ? platform::Dir(*exe) : std::string();
}

}  // namespace

// ---- restart timer ------------------------------------------------------------

void RestartTimer::Cancel() {
  std::lock_guard lock(mu);
  cancelled = true;
  cv.notify_all();
}

bool RestartTimer::WaitFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu);
  // wait_for returns the predicate's value, so the result is true when the delay ran out and false
  // on Cancel, even one that came before the wait.
  return !cv.wait_for(lock, d, [&] { return cancelled; });
}

// ---- manager --------------------------------------------------------------------

Manager::Manager(ManagerOptions options)
    : binDir_(options.binDir.empty() ? ProgramDir() : options.binDir),
      onLog_(options.onLog ? std::move(options.onLog) : [](std::string_view) {}),
      restartDelay_(options.restartDelay) {}

Manager::~Manager() {
  // Stop comes first: it wakes the restart timer and ends the client, without which the tasks
  // waited for below could go on running.
  Stop();
  std::unique_lock lock(tasksMu_);
  tasksCv_.wait(lock, [&] { return tasks_ == 0; });
}

void Manager::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(tasksMu_);
    // Counted before the thread exists, so the destructor cannot overlook a task that has not
    // begun running.
    ++tasks_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(tasksMu_);
    --tasks_;
    // Notified with the lock held, so the destructor cannot return and take tasksCv_ away during
    // the call.
    tasksCv_.notify_all();
  }).detach();
}

base::Result<void> Manager::fail(std::string message) {
  // Writes lastError_ without locking, so the caller must hold mu_.
  lastError_ = message;
  return base::Fail(std::move(message));
}

base::Result<void> Manager::Start(const std::vector<std::string>& args) {
  std::lock_guard lock(mu_);
  if (cmd_) return {};
  auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
  std::string mode = "quick", token, domain, local(kDefaultLocalAddr);
  std::string first = arg(0);
  // Two argument forms are accepted: mode, token, domain and local address, or, when the first is
  // no known mode, token and domain for custom mode. So {"abc", "a.example"} starts custom mode
  // with token abc. The fifth argument is the region in both.
  if (!first.empty()) {
    std::string lower = base::ToLowerASCII(first);
    if (lower == "quick" || lower == "custom" || lower == "none" || lower == "cpolar" || lower == "natapp") {
      mode = lower;
      token = arg(1);
      domain = arg(2);
      if (!arg(3).empty()) local = arg(3);
    } else {
      mode = "custom";
      token = first;
      domain = arg(1);
    }
  }
  providerRegion_ = std::string(base::TrimSpace(arg(4)));
  return startLocked(mode, token, domain, local);
}

base::Result<void> Manager::startLocked(const std::string& mode, const std::string& token,
                                        const std::string& customDomain, const std::string& localAddr) {
  if (cmd_) return {};
  mode_ = mode.empty() ? "quick" : mode;
  token_ = token;
  customDomain_ = customDomain;
  localAddr_ = localAddr.empty() ? std::string(kDefaultLocalAddr) : localAddr;
  lastError_.clear();
  publicURL_.clear();
  if (mode_ == "cpolar" || mode_ == "natapp") return startProviderLocked(mode_, token_, customDomain_, localAddr_);
  if (mode_ == "none") {
    connected_ = true;
    publicURL_ = localAddr_;
    wantRunning_ = false;
    log("本地模式已启用（未启动 Cloudflare 隧道）: " + localAddr_);
    return {};
  }
  std::string bin = cloudflaredBin();
  if (bin.empty()) return fail(std::string(kNoCloudflared));
  std::vector<std::string> args;
  if (mode_ == "quick") {
    args = {"tunnel", "--url", localAddr_};
    log("正在启动 Cloudflare 快速无需注册隧道 (" + std::string(quickTunnelDomain) + ")...");
  } else {
    if (token_.empty()) return fail(std::string(kNoToken));
    args = {"tunnel", "--protocol", "auto", "run"};
    if (!customDomain_.empty()) publicURL_ = NormaliseDomain(customDomain_);
    log("正在启动自有 Cloudflare 隧道...");
  }
  auto p = std::make_shared<Process>();
  p->generation = generation_ + 1;
  p->cmd = process::Program(base::Context::Background(), bin, args);
  std::vector<std::string> env = cleanEnv();
  // The token travels in the environment, so it does not appear among the command's arguments.
  if (mode_ == "custom") env.push_back("TUNNEL_TOKEN=" + token_);
  p->cmd->Env = std::move(env);
  p->cmd->Dir = binDir_;
  // Weak, because p owns the command and the sink that hold this callback; a shared pointer would
  // close a cycle and keep them alive.
  std::weak_ptr<Process> weak = p;
  p->stderrSink = ClientLines([this, weak](std::string_view line) {
    if (auto self = weak.lock()) cloudflaredLine(self, line);
  });
  p->cmd->Stderr = p->stderrSink;
  // Output that arrives early waits in cloudflaredLine for mu_, which is held here until cmd_ and
  // generation_ are set, so it is not taken for stale.
  if (auto r = process::start(*p->cmd); !r) return fail(std::string(kLaunchFailed) + r.error().Text());
  cmd_ = p;
  connected_ = false;
  wantRunning_ = true;
  ++generation_;
  spawn([this, p] { cloudflaredExited(p); });
  return {};
}

void Manager::cloudflaredLine(const std::shared_ptr<Process>& p, std::string_view line) {
  static const RE2 kQuickURL("(https://[a-zA-Z0-9-]+\\." + RE2::QuoteMeta(std::string(quickTunnelDomain)) + ")");
  std::vector<std::string> logs;
  {
    std::lock_guard lock(mu_);
    // A replaced process may still be writing: its lines are logged but no longer change the
    // state.
    bool current = cmd_ == p && generation_ == p->generation;
    std::string url;
    if (mode_ == "quick" && RE2::PartialMatch(line, kQuickURL, &url)) {
      if (current) publicURL_ = url;
      logs.push_back("快速无需注册隧道已分配公网地址: " + url);
    }
    if (line.find("Registered tunnel connection") != std::string_view::npos ||
        line.find("Connection registered") != std::string_view::npos) {
      if (current) {
        connected_ = true;
        if (mode_ == "custom" && !customDomain_.empty()) publicURL_ = NormaliseDomain(customDomain_);
      }
      logs.push_back("Cloudflare 隧道边缘节点已成功连通");
    }
  }
  // Logged after unlocking, so a log callback may call methods such as PublicURL that take mu_.
  for (const auto& l : logs) log(l);
}

void Manager::cloudflaredExited(const std::shared_ptr<Process>& p) {
  auto waited = process::Wait(*p->cmd);
  // The order matters. The last partial line is passed on first, then MarkDone releases Stop; that
  // has to come before the stale check, because Stop has already made this process stale and the
  // check returns early.
  p->stderrSink->Flush();
  p->MarkDone();
  bool want = false;
  {
    std::lock_guard lock(mu_);
    if (cmd_ != p || generation_ != p->generation) return;
    cmd_.reset();
    connected_ = false;
    if (!waited) lastError_ = std::string(kDisconnected);
    want = wantRunning_;
  }
  if (want) reconnect(p->generation);
}

void Manager::reconnect(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (!wantRunning_ || generation != generation_) return;
  if (reconnectT_) reconnectT_->Cancel();
  auto timer = std::make_shared<RestartTimer>();
  reconnectT_ = timer;
  spawn([this, timer, generation] {
    if (!timer->WaitFor(restartDelay_)) return;
    bool retry = false;
    {
      std::lock_guard lock(mu_);
      // Everything is tested again after the delay, since a Stop, a new launch or a newer timer
      // may have come in between.
      if (!wantRunning_ || generation != generation_ || reconnectT_ != timer) return;
      reconnectT_.reset();
      std::string mode = mode_, token = token_, domain = customDomain_, local = localAddr_;
      retry = !startLocked(mode, token, domain, local);
    }
    // A failed cloudflared launch leaves generation_ unchanged, so the same number serves for the
    // next try after another full delay. The new task is counted before this one ends, so tasks_
    // does not touch zero in between.
    if (retry) reconnect(generation);
  });
}

void Manager::Stop() {
  std::shared_ptr<Process> p;
  std::string mode;
  {
    std::lock_guard lock(mu_);
    wantRunning_ = false;
    // Makes the exit that follows stale, so cloudflaredExited neither reports a disconnection nor
    // restarts the client.
    ++generation_;
    if (reconnectT_) {
      reconnectT_->Cancel();
      reconnectT_.reset();
    }
    p = std::move(cmd_);
    cmd_.reset();
    mode = mode_;
    connected_ = false;
    token_.clear();
    publicURL_.clear();
  }
  if (!p) return;
  (void)process::Terminate(p->cmd.get());
  // Waited for without mu_, which the client's last lines and its exit task still need.
  p->WaitDone();
  log(mode + " 隧道已主动停止");
}

bool Manager::Connected() {
  std::lock_guard lock(mu_);
  return connected_;
}

int Manager::ClientPid() {
  std::shared_ptr<Process> p;
  {
    std::lock_guard lock(mu_);
    p = cmd_;
  }
  if (!p || !p->cmd) return 0;
  std::lock_guard lock(p->mu);
  return p->done ? 0 : p->cmd->Pid();  // an ended client's id may belong to anyone by now
}

std::string Manager::LastError() {
  std::lock_guard lock(mu_);
  return lastError_;
}

std::string Manager::PublicURL() {
  std::lock_guard lock(mu_);
  return publicURL_;
}

std::string Manager::Mode() {
  std::lock_guard lock(mu_);
  return mode_;
}

std::string Manager::findInBinDir(std::string_view program) const {
  const std::string name = std::string(program) + std::string(platform::ExecutableSuffix());
  for (const auto& candidate : {platform::Join(binDir_, name), platform::Join(binDir_, "bin", name)}) {
    auto st = platform::Stat(candidate);
    if (st && !st->isDir) return candidate;
  }
  return "";
}

std::string Manager::cloudflaredBin() const {
  std::string found = findInBinDir("cloudflared");
  if (!found.empty()) return found;
  auto onPath = platform::LookPath("cloudflared" + std::string(platform::ExecutableSuffix()));
  return onPath ? *onPath : std::string();
}

std::vector<std::string> Manager::cleanEnv() {
  std::vector<std::string> out;
  for (auto& entry : platform::Environ()) {
    std::string name = entry.substr(0, entry.find('='));
    // Upper-cased for the comparison only, so https_proxy is dropped too, and other entries are
    // kept as written. The cast is needed because toupper is undefined for negative values.
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // An inherited token is dropped as well, so the client sees just the one startLocked adds in
    // custom mode.
    if (name == "HTTP_PROXY" || name == "HTTPS_PROXY" || name == "ALL_PROXY" || name == "TUNNEL_TOKEN" ||
        name == "TUNNEL_TOKEN_FILE") {
      continue;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// ---- one client process -----------------------------------------------------------

Manager::Process::~Process() = default;

void Manager::Process::MarkDone() {
  std::lock_guard lock(mu);
  done = true;
  cv.notify_all();
}

void Manager::Process::WaitDone() {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
}

}  // namespace tunnel
