// cpolar and NATAPP: their clients take the account token from a file in a
// private temporary folder, print their public URL and their failures in their
// own words, and are watched like cloudflared.
#include <re2/re2.h>

#include <algorithm>

#include "base/strings.h"
#include "net/url.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "process/process.h"
#include "tunnel/domains.h"
#include "tunnel/manager.h"
#include "tunnel/manager_internal.h"

namespace tunnel {

namespace {

// Runs a cpolar or NATAPP client for the Manager and turns its output into tunnel state.
// startProviderLocked checks the input, writes the token file, starts the process and records it
// in cmd_. From then on, output lines go through providerLine, which uses providerOrigin and
// providerFailure to update publicURL_, connected_ and lastError_. providerExited waits for the
// end, removes the folder and asks for a reconnect if wantRunning_ still holds. Both callbacks
// take mu_ and compare cmd_ and the generation, so a replaced client cannot touch its successor's
// state.
bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The allowed characters include no quote, space or line break, so a token can neither close the
// quoted YAML value nor add a line to the ini file it is pasted into.
bool ValidToken(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
           c == '=' || c == '/' || c == '-';
  });
}

// Only the current user may open the folder. MakePrivateTempDir made it so;
// this checks it, since the token is about to be written into it.
base::Result<void> restrictDirectory(const std::string& path) {
  if (auto r = platform::Chmod(path, 0700); !r) return r;
  auto st = platform::Stat(path);
  if (!st) return base::Fail(st.error());
  if (!st->isDir) return base::Fail("directory permissions: not a directory");
  // Windows has no permission bits to check (Stat derives them from the
  // read-only flag): there the folder was made with an access list that admits
  // the current user alone.
  if (platform::SystemName() != "windows" && st->mode != 0700) return base::Fail("directory permissions: not private");
  return {};
}

// Reads the code back out of the error text: "exit status 3" gives 3. Any other failure, or a
// number stoi rejects, gives -1.
int ExitCode(const base::Result<void>& waited) {
  if (waited) return 0;
  const std::string& t = waited.error().Text();
  constexpr std::string_view prefix = "exit status ";
  if (t.starts_with(prefix)) {
    try {
      return std::stoi(t.substr(prefix.size()));
    } catch (...) {
    }
  }
  return -1;
}

}  // namespace

std::string Manager::providerBin(std::string_view provider) const { return findInBinDir(provider); }

// An explicit region wins once trimmed, so " us " gives "us". A blank one falls back to "cn" with
// a reserved subdomain and to "cn_top" without.
std::string Manager::cpolarRegion(std::string_view subdomain, std::string_view region) {
  auto trimmed = region;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  if (!trimmed.empty()) return std::string(trimmed);
  return subdomain.empty() ? "cn_top" : "cn";
}

std::string Manager::providerOrigin(std::string_view provider, std::string_view line) {
  static const RE2 kCandidate("(https?://[a-zA-Z0-9.-]+(?::[0-9]+)?)");
  re2::StringPiece input(line.data(), line.size());
  std::string candidate;
  const bool natappLine = Contains(base::ToLowerASCII(line), "tunnel") || Contains(line, "隧道");
  // Each match is consumed from input, so a line with several URLs is searched until one
  // qualifies; a service host earlier in the line does not hide the tunnel's address.
  while (RE2::FindAndConsume(&input, kCandidate, &candidate)) {
    if (!ValidPublicOrigin(candidate)) continue;
    std::string_view host = std::string_view(candidate).substr(8);
    if (provider == "cpolar") {
      bool suffix = std::any_of(cpolarDomainSuffixes.begin(), cpolarDomainSuffixes.end(),
                                [&](std::string_view s) { return host.ends_with(s); });
      bool service = std::any_of(cpolarServiceHosts.begin(), cpolarServiceHosts.end(),
                                 [&](std::string_view s) { return host == s; });
      if (suffix && !service) return candidate;
    } else if (provider == "natapp") {
      // NATAPP hosts are not matched against a suffix list; instead the line itself must mention a
      // tunnel.
      bool service = std::any_of(natappServiceHosts.begin(), natappServiceHosts.end(),
                                 [&](std::string_view s) { return host == s; });
      if (!service && natappLine) return candidate;
    }
  }
  return "";
}

// The checks run from specific to general and the first match wins: a "dial tcp" error that also
// names a subdomain is reported as a network problem. An empty result means the line is no
// recognised failure.
std::string Manager::providerFailure(std::string_view line) {
  std::string lower = base::ToLowerASCII(line);
  if (Contains(lower, "invalid authtoken") || Contains(lower, "authentication failed")) {
    return "隧道身份验证失败，请检查所选服务商的 Token";
  }
  if (Contains(lower, "dial tcp") || Contains(lower, "dial: error")) {
    return "无法连接服务商隧道节点，请检查网络或地区参数；账号认证通过不代表隧道已就绪";
  }
  bool failed = Contains(lower, "error") || Contains(lower, "fail") || Contains(lower, "err=") ||
                Contains(lower, "lvl=eror") || Contains(line, "失败");
  // The word alone is not enough: an INFO line that merely prints "subdomain=abc" must not count
  // as a failure.
  if (failed && (Contains(lower, "subdomain") || Contains(line, "子域名"))) {
    return "固定子域名申请失败，请核对预留名称、所属账号、地区及是否被其他隧道占用";
  }
  return "";
}

// The caller must hold mu_ throughout: the client may print before cmd_ and generation_ are set
// below, and providerLine would drop such a line if it could take the lock that early.
base::Result<void> Manager::startProviderLocked(const std::string& provider, const std::string& token,
                                                const std::string& subdomain, const std::string& localURL) {
  if (!ValidToken(token)) return fail("请填写所选服务商的有效 Authtoken");
  auto u = net::ParseURL(localURL);
  // Port 0 (or one past 65535) names no listener the tunnel could reach.
  bool portOk = !u || u->port.empty() || u->port.size() > 5 ? false : std::stoi(u->port) > 0 && std::stoi(u->port) <= 65535;
  if (!u || u->scheme != "http" || u->host != "127.0.0.1" || !portOk || !u->rawPath.empty() || u->hasUserInfo ||
      u->hasQuery || u->hasFragment) {
    return fail("隧道只能转发本机 MCP 回环端口");
  }
  const std::string hostPort = "127.0.0.1:" + u->port;
  const bool cpolar = provider == "cpolar";
  if (cpolar && !subdomain.empty() && !ValidDNSLabel(subdomain)) return fail("cpolar 保留名称格式无效");
  std::string bin = providerBin(provider);
  if (bin.empty()) {
    return fail("未找到 " + provider + " 客户端，请将官方 " + provider + ".exe 放到本程序目录或 bin 目录");
  }
  // The folder will hold the token, so every failing return after this point removes it; once the
  // client runs, providerExited does.
  auto dir = platform::MakePrivateTempDir("kestrune-" + provider + "-");
  if (!dir) return fail("无法准备隧道临时配置");
  if (!restrictDirectory(*dir)) {
    (void)platform::RemoveAll(*dir);
    return fail("无法保护隧道临时凭据目录");
  }
  std::string file = platform::Join(*dir, cpolar ? "config.yml" : "config.ini");
  std::string content = cpolar ? "authtoken: '" + token + "'\nconsole_ui: false\nweb_addr: false\nhttp_proxy: false\nupdate: false\n"
                               : "[default]\nauthtoken=" + token + "\nlog=stdout\nloglevel=INFO\nhttp_proxy=\n";
  auto written = platform::CreateFileExclusive(file, content, 0600);
  if (!written || !*written) {
    (void)platform::RemoveAll(*dir);
    return fail("无法写入隧道临时配置");
  }
  std::string region = cpolarRegion(subdomain, providerRegion_);
  std::vector<std::string> args;
  if (cpolar) {
    args = {"http", "-config=" + file, "-region=" + region, "-log=stdout", "-log-level=INFO",
            "-inspect-addr=false", "-daemon=off", "-dashboard=off"};
    if (!subdomain.empty()) args.push_back("-subdomain=" + subdomain);
    args.push_back(hostPort);
  } else {
    // NATAPP gets no local port here, which is why providerLine compares the target the client
    // prints with localPort.
    args = {"-config=" + file, "-log=stdout", "-loglevel=INFO"};
  }

  auto p = std::make_shared<Process>();
  // Takes the number generation_ will have after the increment below; a failed start returns
  // before that and leaves generation_ unchanged.
  p->generation = generation_ + 1;
  p->provider = provider;
  p->tempDir = *dir;
  p->localHostPort = hostPort;
  p->localPort = u->port;
  p->cmd = process::Program(base::Context::Background(), bin, args);
  p->cmd->Env = cleanEnv();  // the token travels only in the file
  p->cmd->Dir = binDir_;
  // The process owns its sinks and they own this callback, so a shared pointer here would form a
  // cycle and the Process would never be freed.
  std::weak_ptr<Process> weak = p;
  auto onLine = [this, weak](std::string_view line) {
    if (auto self = weak.lock()) providerLine(self, line);
  };
  p->stdoutSink = ClientLines(onLine);
  p->stderrSink = ClientLines(onLine);
  p->cmd->Stdout = p->stdoutSink;
  p->cmd->Stderr = p->stderrSink;
  if (auto r = process::start(*p->cmd); !r) {
    (void)platform::RemoveAll(*dir);
    return fail("无法启动 " + provider + " 客户端");
  }
  cmd_ = p;
  connected_ = false;
  wantRunning_ = true;
  ++generation_;
  std::string line = "正在连接 " + provider;
  if (cpolar) {
    line += " · 地区 " + region;
    if (!subdomain.empty()) line += " · 固定名称 " + subdomain;
  }
  line += " · 本机目标 " + hostPort + "；凭据不会写入日志";
  log(line);
  spawn([this, p] { providerExited(p); });
  return {};
}

void Manager::providerLine(const std::shared_ptr<Process>& p, std::string_view line) {
  static const RE2 kTarget("((?:127\\.0\\.0\\.1|localhost):([0-9]+))");
  std::string origin = providerOrigin(p->provider, line);
  std::string mismatch;
  if (p->provider == "natapp") {
    re2::StringPiece input(line.data(), line.size());
    std::string target, port;
    while (RE2::FindAndConsume(&input, kTarget, &target, &port)) {
      if (port != p->localPort) {
        mismatch = target;
        break;
      }
    }
  }
  // Messages are collected under the lock and logged after it is released, so onLog_ does not run
  // while mu_ is held here.
  std::vector<std::string> logs;
  bool stopNow = false;
  {
    std::lock_guard lock(mu_);
    // After a mismatch wantRunning_ is false, so later lines of that client cannot replace the
    // reported error.
    if (cmd_ != p || generation_ != p->generation || !wantRunning_) return;
    std::string previous = lastError_;
    if (p->provider == "cpolar" && !p->authenticated && Contains(line, "Authenticated with switch server")) {
      p->authenticated = true;
      logs.push_back("cpolar 账号认证通过，正在连接隧道节点");
    }
    if (!mismatch.empty()) {
      lastError_ = "NATAPP 后台指向 " + mismatch + "，请改为 " + p->localHostPort + " 后重连；本轮隧道已停止";
      connected_ = false;
      // Cleared before Terminate below, so providerExited sees that no reconnect is wanted.
      wantRunning_ = false;
      publicURL_.clear();
      stopNow = true;
    } else if (!origin.empty()) {
      // A client may print the same address repeatedly; only a new address or a regained
      // connection is announced.
      if (!(connected_ && publicURL_ == origin)) {
        logs.push_back(p->provider + " HTTPS 隧道已就绪 · 本机目标 " + p->localHostPort + "；可在 AI 连接页面复制接入地址");
      }
      publicURL_ = origin;
      connected_ = true;
      lastError_.clear();
    }
    // A plain HTTP address counts as an error only while no HTTPS origin is connected.
    if (p->provider == "natapp" && Contains(line, "http://") && origin.empty() && !connected_ && mismatch.empty()) {
      lastError_ = "NATAPP 已提供 HTTP 地址；ChatGPT 需要 HTTPS，请在支持 HTTPS 的套餐中开启后重连";
    }
    // Runs after the origin check, so a line carrying both an origin and a failure leaves the
    // tunnel disconnected. The client keeps running.
    if (std::string failure = providerFailure(line); !failure.empty()) {
      lastError_ = failure;
      connected_ = false;
      publicURL_.clear();
    }
    // Comparing with the earlier text keeps a repeated error from being logged for every line.
    if (!lastError_.empty() && lastError_ != previous) logs.push_back(p->provider + " 连接异常：" + lastError_);
  }
  for (const auto& l : logs) log(l);
  if (stopNow) (void)process::Terminate(p->cmd.get());
}

void Manager::providerExited(const std::shared_ptr<Process>& p) {
  // Wait returns once the process has ended and both streams are drained, so
  // no line is handled after the folder is gone.
  auto waited = process::Wait(*p->cmd);
  // Flushing must precede the reset of cmd_, since providerLine ignores lines once cmd_ is no
  // longer p.
  p->stdoutSink->Flush();
  p->stderrSink->Flush();
  (void)platform::RemoveAll(p->tempDir);
  // Comes before the check for a replaced client, so waiters are released in that case too.
  p->MarkDone();
  bool want = false;
  std::string lastError;
  {
    std::lock_guard lock(mu_);
    if (cmd_ != p || generation_ != p->generation) return;
    cmd_.reset();
    connected_ = false;
    publicURL_.clear();
    // A reason already found by providerLine is kept, being more precise than this general text.
    if (lastError_.empty()) lastError_ = p->provider + " 已断开，正在重连；请检查 Token、套餐或网络";
    want = wantRunning_;
    lastError = lastError_;
  }
  if (!want) return;
  log(p->provider + " 客户端已退出（退出码 " + std::to_string(ExitCode(waited)) + "），3 秒后尝试重新连接；" + lastError);
  reconnect(p->generation);
}

}  // namespace tunnel
