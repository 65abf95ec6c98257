#include "guard/manager.h"

#include <condition_variable>
#include <mutex>

#include "base/random.h"
#include "base/strings.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "secretstore/secretstore.h"

namespace guard {

// What a settings save names its temporary file: prefix and random suffix.
constexpr std::string_view kConfigTempPrefix = ".config-";

namespace {

// Texts handed back through base::Fail. Some spell out limits that saveLocked tests separately
// (65535, 24, 63), so text and test must change together.
constexpr std::string_view kPortRange = "端口必须在 1–65535 之间";
constexpr std::string_view kSamePort = "控制面板与连接服务不能使用同一端口";
constexpr std::string_view kBadSecretPath = "连接路径至少 24 位，不能包含空格或路径分隔符";
constexpr std::string_view kWhitelistNotAbsolute = "白名单目录必须为绝对路径";
constexpr std::string_view kWhitelistMissing = "白名单目录不存在: ";
constexpr std::string_view kBadTunnelMode = "不支持的隧道服务商";
constexpr std::string_view kTokenControlChars = "隧道 Token 不能包含换行或制表符";
constexpr std::string_view kBadCpolarSubdomain = "cpolar 保留名称只能包含小写字母、数字与连字符，最多 63 位";
constexpr std::string_view kBadCpolarRegion = "cpolar 地区参数只能包含小写字母、数字与下划线，例如 cn_top、cn、us";
constexpr std::string_view kTunnelProtectFailed = "隧道凭据安全保存失败";
constexpr std::string_view kCpolarProtectFailed = "cpolar 凭据安全保存失败";
constexpr std::string_view kNatappProtectFailed = "NATAPP 凭据安全保存失败";

constexpr size_t kMinSecretPath = 24;
// Far beyond any real settings file; a longer one is cut, fails to parse and is
// ignored like any other broken edit.
constexpr size_t kMaxConfigBytes = 16 << 20;

// An empty string passes, which lets the subdomain and region stay unset. With "-" as extra,
// "my-app1" passes and "My-app" fails on the capital.
bool OnlyChars(std::string_view s, std::string_view extra) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || extra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Empty after trimming means "keep what is stored"; the clear flag erases.
std::string MergeToken(const std::string& given, bool clear, const std::string& current) {
  // Tested first, so the flag erases the token even when a new one is given along with it.
  if (clear) return "";
  std::string_view trimmed = base::TrimSpace(given);
  return std::string(trimmed.empty() ? base::TrimSpace(current) : trimmed);
}

}  // namespace

// The reload thread works through a raw pointer to this object, so it must have ended before the
// members go. The stop request also wakes it from its wait; a reload already running is waited
// for.
Manager::~Manager() {
  reloader_.request_stop();
  if (reloader_.joinable()) reloader_.join();
}

Config Manager::Get() const {
  std::shared_lock l(mu_);
  Config c = cfg_;
  // Only the copy is emptied. cfg_ keeps the pending list, and saveLocked puts it back when such a
  // copy is saved.
  if (!c.WorkspaceConfirmed) c.WorkspaceWhitelist.clear();
  return c;
}

base::Result<void> Manager::Save(const Config& cfg) {
  std::unique_lock l(mu_);
  return saveLocked(cfg);
}

base::Result<void> Manager::saveLocked(const Config& given) {
  Config next = given;
  const Config& cur = cfg_;

  if (next.Port < 1 || next.Port > 65535 || next.DashboardPort < 1 || next.DashboardPort > 65535) {
    return base::Fail(std::string(kPortRange));
  }
  if (next.Port == next.DashboardPort) return base::Fail(std::string(kSamePort));

  const bool keptPath = !next.SecretPath.empty() && next.SecretPath == cur.SecretPath;
  if ((!keptPath && next.SecretPath.size() < kMinSecretPath) ||
      next.SecretPath.find_first_of("/\\ ?#\t\n") != std::string::npos) {
    return base::Fail(std::string(kBadSecretPath));
  }

  // Records taken from Get carry an empty list while the workspace is pending;
  // saving one must not lose the pending list.
  if (!next.WorkspaceConfirmed && !cur.WorkspaceConfirmed && next.WorkspaceWhitelist.empty()) {
    next.WorkspaceWhitelist = cur.WorkspaceWhitelist;
  }

  std::vector<std::string> whitelist;
  for (const std::string& raw : next.WorkspaceWhitelist) {
    std::string entry(base::TrimSpace(raw));
    if (entry.empty()) continue;
    if (!platform::IsAbs(entry)) return base::Fail(std::string(kWhitelistNotAbsolute));
    auto st = platform::Stat(entry);
    if (!st || !st->isDir) return base::Fail(std::string(kWhitelistMissing) + entry);
    whitelist.push_back(platform::Clean(entry));
  }
  next.WorkspaceWhitelist = std::move(whitelist);

  if (next.TunnelMode.empty()) next.TunnelMode = "quick";
  if (next.TunnelMode != "none" && next.TunnelMode != "quick" && next.TunnelMode != "cpolar" &&
      next.TunnelMode != "custom" && next.TunnelMode != "natapp") {
    return base::Fail(std::string(kBadTunnelMode));
  }

  next.CpolarToken = MergeToken(next.CpolarToken, next.ClearCpolarToken, cur.CpolarToken);
  if (next.CpolarToken.find_first_of("\r\n\t") != std::string::npos) return base::Fail(std::string(kTokenControlChars));
  next.NatappToken = MergeToken(next.NatappToken, next.ClearNatappToken, cur.NatappToken);
  if (next.NatappToken.find_first_of("\r\n\t") != std::string::npos) return base::Fail(std::string(kTokenControlChars));
  next.ClearCpolarToken = false;
  next.ClearNatappToken = false;

  next.CpolarSubdomain = std::string(base::TrimSpace(next.CpolarSubdomain));
  if (next.CpolarSubdomain.size() > 63 || !OnlyChars(next.CpolarSubdomain, "-")) {
    return base::Fail(std::string(kBadCpolarSubdomain));
  }
  next.CpolarRegion = std::string(base::TrimSpace(next.CpolarRegion));
  if (next.CpolarRegion.size() > 32 || !OnlyChars(next.CpolarRegion, "_")) {
    return base::Fail(std::string(kBadCpolarRegion));
  }

  next.TunnelToken = MergeToken(next.TunnelToken, next.ClearTunnelToken, cur.TunnelToken);
  next.ClearTunnelToken = false;
  next.CustomDomain = std::string(base::TrimSpace(next.CustomDomain));

  ProtectedTokens sealed;
  auto tunnel = secretstore::Protect(next.TunnelToken);
  if (!tunnel) return base::Fail(kTunnelProtectFailed, tunnel.error());
  auto cpolar = secretstore::Protect(next.CpolarToken);
  if (!cpolar) return base::Fail(kCpolarProtectFailed, cpolar.error());
  auto natapp = secretstore::Protect(next.NatappToken);
  if (!natapp) return base::Fail(kNatappProtectFailed, natapp.error());
  sealed.TunnelTokenDPAPI = *tunnel;
  sealed.CpolarTokenDPAPI = *cpolar;
  sealed.NatappTokenDPAPI = *natapp;

  Config onDisk = next;
  onDisk.TunnelToken.clear();
  onDisk.CpolarToken.clear();
  onDisk.NatappToken.clear();
  // Through the held folder: the file stays where the program keeps it even if
  // a folder above has been renamed meanwhile.
  const std::string encoded = encodeStoredConfig(onDisk, sealed);
  auto written = configDirHandle_ ? configDirHandle_->WriteFileAtomic(configName_, encoded, kConfigTempPrefix)
                                  : platform::WriteFileAtomic(configFile_, encoded, kConfigTempPrefix);
  if (!written) return written;

  cfg_ = std::move(next);
  holdWorkspaceLocked(false);
  return {};
}

void Manager::reload() {
  Config loaded;
  bool needsProtecting = false;
  {
    // Held from the read to the replacement, so no Save can slip in between
    // and be undone by an older file content.
    std::unique_lock l(mu_);
    auto text = configDirHandle_ ? configDirHandle_->ReadFileUpTo(configName_, kMaxConfigBytes)
                                 : platform::ReadFileUpTo(configFile_, kMaxConfigBytes);
    if (!text) return;

    loaded = defaultConfig();
    ProtectedTokens sealed;
    if (!decodeStoredConfig(*text, loaded, sealed)) return;

    if (!sealed.CpolarTokenDPAPI.empty()) loaded.CpolarToken = secretstore::Unprotect(sealed.CpolarTokenDPAPI).value_or("");
    if (!sealed.NatappTokenDPAPI.empty()) loaded.NatappToken = secretstore::Unprotect(sealed.NatappTokenDPAPI).value_or("");
    needsProtecting = (!loaded.TunnelToken.empty() && sealed.TunnelTokenDPAPI.empty()) ||
                      (!loaded.CpolarToken.empty() && sealed.CpolarTokenDPAPI.empty()) ||
                      (!loaded.NatappToken.empty() && sealed.NatappTokenDPAPI.empty());
    if (!sealed.TunnelTokenDPAPI.empty()) loaded.TunnelToken = secretstore::Unprotect(sealed.TunnelTokenDPAPI).value_or("");

    // While these variables are set they win over whatever was saved.
    if (legacyTokenEnvSet()) loaded.AllowLegacyToken = true;
    if (auto v = platform::Getenv("CLOUDFLARE_TUNNEL_MODE"); !v.empty()) loaded.TunnelMode = v;
    if (auto v = platform::Getenv("CLOUDFLARE_TUNNEL_TOKEN"); !v.empty()) loaded.TunnelToken = v;
    if (auto v = platform::Getenv("CLOUDFLARE_CUSTOM_DOMAIN"); !v.empty()) loaded.CustomDomain = v;

    cfg_ = loaded;
    holdWorkspaceLocked(false);
  }
  if (!needsProtecting) return;
  if (!Save(loaded)) {
    // A token that cannot be stored protected is not kept in force either.
    std::unique_lock l(mu_);
    cfg_.TunnelToken.clear();
    cfg_.CpolarToken.clear();
    cfg_.NatappToken.clear();
  }
}

base::Result<std::unique_ptr<Manager>> NewManager(Manager::Options opts) {
  std::unique_ptr<Manager> m(new Manager());
  auto exe = platform::ExecutablePath();
  std::string programDir = exe ? platform::Dir(*exe) : "";

  std::string dataDir = resolveDataDir();
  // Made absolute so that a later change of working directory does not move it.
  if (auto abs = platform::Abs(dataDir)) dataDir = *abs;
  // A failure here shows up as a failed first save instead.
  (void)platform::MkdirAll(dataDir, 0700);
  m->dataDir_ = dataDir;

  // Set before the first reload, which returns early when there is no file yet and would otherwise
  // leave the environment's values out.
  m->cfg_ = defaultConfig();
  const auto system = platform::SystemName();
  m->configFile_ = resolveStateFile(dataDir, programDir, "config.json", system);
  m->auditFile_ = resolveStateFile(dataDir, programDir, "audit.log", system);
  m->fixProtectedLocations();
  // A save cut short by a kill leaves its temporary file behind.
  (void)platform::RemoveStaleTempFiles(platform::Dir(m->configFile_), kConfigTempPrefix, platform::kAbandonedTempAge);

  m->reload();

  Config cur;
  {
    // Read directly and not through Get, so a pending whitelist stays in the copy.
    std::shared_lock l(m->mu_);
    cur = m->cfg_;
  }
  // An empty path or the value "mcp" is replaced by a random one, and saving it also creates the
  // file on a first start. The new path must reach kMinSecretPath characters, or Save refuses it.
  if (cur.SecretPath.empty() || cur.SecretPath == "mcp") {
    auto secret = base::RandomHex(24);
    if (!secret) return base::Fail(secret.error());
    cur.SecretPath = *secret;
    if (auto r = m->Save(cur); !r) return base::Fail("save config", r.error());
  }

  // Started last, once set-up no longer touches the members. The raw pointer stays good when the
  // unique_ptr is moved, and the destructor joins the thread before the object goes.
  Manager* raw = m.get();
  m->reloader_ = std::jthread([raw, period = opts.reloadPeriod](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    for (;;) {
      std::unique_lock l(mu);
      // The predicate is always false, so a spurious wake-up does not cut the wait short: it ends
      // when the period is over or a stop is requested. The local mutex serves only this wait, so
      // mu_ stays free meanwhile.
      cv.wait_for(l, stop, period, [] { return false; });
      if (stop.stop_requested()) return;
      l.unlock();
      raw->reload();
    }
  });
  return m;
}

}  // namespace guard
