#include "guard/path_policy.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "guard/manager.h"
#include "guard/rules.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/secret.h"

namespace guard {

namespace {

constexpr std::string_view kNotAllowed = "路径不在白名单内或受到保护";

// Whether platform::EvalSymlinks tells the identities of a path's folders.
#ifdef _WIN32
constexpr bool kIdentityChains = false;
#else
constexpr bool kIdentityChains = true;
#endif
constexpr std::string_view kNoWorkspace = "请先设置工作目录";
constexpr std::string_view kCannotOpen = "无法打开白名单目录";
constexpr std::string_view kWorkspaceReplaced = "白名单目录已被移动或替换，请在控制面板重新确认工作目录";

constexpr std::array<std::string_view, 8> kPathKeys = {
    "path", "file_path", "directory", "target", "source", "destination", "outputPath", "sourcePdfPath"};

constexpr std::array<const char*, 13> kSensitivePatterns = {
    R"((?i)[\\\/]\.ssh([\\\/]|$))",
    R"((?i)[\\\/]\.aws([\\\/]|$))",
    R"((?i)[\\\/]\.gnupg([\\\/]|$))",
    R"((?i)[\\\/]\.kube([\\\/]|$))",
    R"((?i)[\\\/]\.(bash|zsh)_history)",
    R"((?i)[\\\/](id_rsa|id_ed25519|id_ecdsa|id_dsa)(\.pub)?)",
    // Any number of suffixes: .env.production.local holds the same secrets.
    R"((?i)[\\\/]\.env(\.[a-zA-Z0-9_-]+)*$)",
    R"((?i)[\\\/]Keychains([\\\/]|$))",
    // Backups of .env files (.env~, #.env#, .env.swp, .env.local.bak~) hold
    // the same secrets. ".env." too: Windows opens .env for it.
    R"((?i)[\\\/]#?\.env[.~#][^\\\/]*$)",
    // Other shells' and REPLs' histories: typed passwords and tokens end up there.
    R"((?i)[\\\/](\.(sh|ash|python|psql|mysql|node_repl|sqlite)_history|\.histfile|fish_history))",
    // Files other programs keep passwords and tokens in, and their backups.
    R"((?i)[\\\/](\.git-credentials|[._]netrc|\.pgpass|\.npmrc|\.pypirc)([.~#][^\\\/]*)?$)",
    R"((?i)[\\\/]\.docker[\\\/]config\.json([.~#][^\\\/]*)?$)",
    R"((?i)[\\\/]gh[\\\/]hosts\.ya?ml([.~#][^\\\/]*)?$)",
};

// Compiled once, before first use, and never changed.
const RuleList& SensitiveRules() {
  static const RuleList rules({kSensitivePatterns.begin(), kSensitivePatterns.end()});
  return rules;
}

bool Sensitive(std::string_view path) { return IsSensitiveFile(path).has_value(); }

// ".." or "../..." (or the platform's own separator after ".."): outside.
bool Climbs(std::string_view rel) {
  return rel == ".." || (rel.size() > 2 && rel.substr(0, 2) == ".." && rel[2] == platform::kPathSeparator);
}

}  // namespace

std::vector<std::string> ExtractPaths(const base::json::Value* arguments) {
  std::vector<std::string> out;
  if (!arguments || !arguments->IsObject()) return out;
  for (std::string_view key : kPathKeys) {
    const base::json::Value* v = arguments->Find(key);
    if (v && v->IsString() && !v->AsString().empty()) out.push_back(v->AsString());
  }
  if (const base::json::Value* list = arguments->Find("paths"); list && list->IsArray()) {
    for (const auto& item : list->Items()) {
      if (item.IsString() && !item.AsString().empty()) out.push_back(item.AsString());
    }
  }
  return out;
}

std::optional<std::string_view> IsSensitiveFile(std::string_view path) {
  if (path.empty()) return std::nullopt;
  auto hit = SensitiveRules().FirstMatch(path);
  if (!hit) return std::nullopt;
  return kSensitivePatterns[*hit];
}

std::string resolvePhysical(const std::string& path, std::vector<platform::FileId>* chain) {
  if (auto r = platform::EvalSymlinks(path, chain)) return *r;
  // Present but unresolvable (a dangling link, an unreadable component).
  if (platform::Lexists(path)) return "";
  std::string current = path;
  std::vector<std::string> missing;
  for (;;) {
    std::string parent = platform::Dir(current);
    if (parent == current) return "";
    missing.insert(missing.begin(), platform::Base(current));
    if (platform::Lexists(parent)) {
      auto resolved = platform::EvalSymlinks(parent, chain);
      if (!resolved) return "";
      std::string out = *resolved;
      for (const auto& m : missing) out = platform::Join(out, m);
      return out;
    }
    current = parent;
  }
}

bool pathWithin(std::string_view base, std::string_view target) { return platform::Within(base, target); }

namespace {
bool OnChain(const std::vector<platform::FileId>& chain, const platform::FileId& id) {
  return std::find(chain.begin(), chain.end(), id) != chain.end();
}
}  // namespace

void Manager::fixProtectedLocations() {
  auto addBoth = [](std::vector<std::string>& list, const std::string& path) {
    if (path.empty()) return;
    list.push_back(path);
    std::string physical = resolvePhysical(path);
    if (!physical.empty() && physical != path) list.push_back(physical);
  };
  addBoth(protectedFiles_, configFile_);
  addBoth(protectedFiles_, auditFile_);
  addBoth(protectedDirs_, dataDir_);
  // Held open from now on; a folder that cannot be opened is protected by its
  // names alone (and the data directory's absence fails the first save).
  auto hold = [](const std::string& dir) -> std::shared_ptr<platform::DirHandle> {
    auto h = platform::DirHandle::Open(dir);
    return h ? *h : nullptr;
  };
  dataDirHandle_ = hold(dataDir_);
  const std::string configDir = platform::Dir(configFile_), auditDir = platform::Dir(auditFile_);
  configDirHandle_ = configDir == dataDir_ ? dataDirHandle_ : hold(configDir);
  auditDirHandle_ = auditDir == dataDir_ ? dataDirHandle_ : hold(auditDir);
  configName_ = platform::Base(configFile_);
  auditName_ = platform::Base(auditFile_);

  auto fence = std::make_shared<platform::Fence>();
  if (dataDirHandle_) fence->dirs.push_back(dataDirHandle_);
  if (configDirHandle_) fence->files.emplace_back(configDirHandle_, configName_);
  if (auditDirHandle_) fence->files.emplace_back(auditDirHandle_, auditName_);
  // The secret store's key (and its folder) would unlock every stored token.
  // Without a known place for it, every path counts as protected; where the
  // system keeps the key itself there is nothing of ours to guard.
  auto key = platform::SecretKeyPath();
  keyPlaceKnown_ = key.has_value();
  if (key && *key) {
    const std::string keyDir = platform::Dir(**key);
    addBoth(protectedDirs_, keyDir);
    // Made now (as the secret store would on first use) so it can be held.
    (void)platform::MkdirAll(keyDir, 0700);
    keyDirHandle_ = hold(keyDir);
    if (keyDirHandle_) {
      fence->dirs.push_back(keyDirHandle_);
      fence->files.emplace_back(keyDirHandle_, platform::Base(**key));
    } else {
      keyPlaceKnown_ = false;
    }
  }
  // The start-up lock's folder: a lock file replaced by a folder (or a folder
  // put in its place) would make every later start fail. Held when a start has
  // made it; not made here, so a mode that takes no lock leaves no folder.
  if (auto lockDir = platform::StartupLockDir()) {
    addBoth(protectedDirs_, *lockDir);
    lockDirHandle_ = hold(*lockDir);
    if (lockDirHandle_) fence->dirs.push_back(lockDirHandle_);
  }
  // Where what was opened really is must not carry a sensitive name either.
  fence->hiddenName = [](std::string_view path) { return Sensitive(path); };
  ownFence_ = std::move(fence);
  fence_ = ownFence_;
}

std::shared_ptr<const platform::Fence> Manager::Fence() const {
  std::shared_lock l(mu_);
  return fence_;
}

// Windows keeps the name of a folder that is removed while a handle to it is
// open (it is only marked for deletion), so holding the owner's folders would
// keep a removed workspace folder in the whitelist there; they are held, and
// pinned, where removing a held folder removes its name.
#ifdef _WIN32
constexpr bool kHoldWorkspace = false;
#else
constexpr bool kHoldWorkspace = true;
#endif

void Manager::holdWorkspaceLocked(bool fresh) {
  std::vector<std::string> entries;
  if (cfg_.WorkspaceConfirmed && kHoldWorkspace) entries = cfg_.WorkspaceWhitelist;
  decltype(workspaceHeld_) held;
  for (const std::string& entry : entries) {
    std::shared_ptr<platform::DirHandle> dir;
    if (!fresh) {
      for (const auto& [path, h] : workspaceHeld_) {
        if (path == entry) dir = h;
      }
    }
    if (!dir) {
      auto opened = platform::DirHandle::Open(entry);
      if (opened) dir = *opened;
    }
    held.emplace_back(entry, std::move(dir));
  }
  bool same = held.size() == workspaceHeld_.size();
  for (size_t i = 0; same && i < held.size(); ++i) same = held[i] == workspaceHeld_[i];
  if (same && fence_) return;
  workspaceHeld_ = std::move(held);
  auto fence = std::make_shared<platform::Fence>(*ownFence_);
  for (const auto& [path, h] : workspaceHeld_) {
    if (h) fence->pinned.push_back(h);
  }
  fence_ = std::move(fence);
}

bool Manager::heldOnChain(const std::string& entry, const std::vector<platform::FileId>& chain) const {
  std::shared_lock l(mu_);
  for (const auto& [path, h] : workspaceHeld_) {
    if (path == entry && h && OnChain(chain, h->Id())) return true;
  }
  return false;
}

bool Manager::confirmedFolder(const std::string& entry, const platform::FileId& opened) const {
  if (!kHoldWorkspace) return true;
  {
    std::shared_lock l(mu_);
    for (const auto& [path, h] : workspaceHeld_) {
      if (path == entry && h && h->Id() == opened) return true;
    }
  }
  std::unique_lock l(mu_);
  for (auto& [path, h] : workspaceHeld_) {
    if (path != entry) continue;
    if (h && h->Id() == opened) return true;
    // Gone (removed, or not there when the whitelist came into force): the
    // folder now at the path is the one kept in place from now on. One that
    // still exists elsewhere has been moved, and what is at the path now is
    // not what the owner confirmed.
    if (h && h->CurrentPath()) return false;
    auto now = platform::DirHandle::Open(entry);
    if (!now || (*now)->Id() != opened) return false;
    h = *now;
    auto fence = std::make_shared<platform::Fence>(*ownFence_);
    for (const auto& held : workspaceHeld_) {
      if (held.second) fence->pinned.push_back(held.second);
    }
    fence_ = std::move(fence);
    return true;
  }
  return false;
}

Manager::ProtectedPlaces Manager::protectedNames() const {
  ProtectedPlaces p;
  p.files_ = protectedFiles_;
  p.dirs_ = protectedDirs_;
  p.all_ = !keyPlaceKnown_;
  return p;
}

bool Manager::protectedById(const std::vector<platform::FileId>& chain, const std::string& physical) const {
  for (const auto* dir : {&dataDirHandle_, &keyDirHandle_, &lockDirHandle_}) {
    if (*dir && OnChain(chain, (*dir)->Id())) return true;
  }
  // A state file: its folder's identity right above it, and its name.
  const std::string name = platform::Base(physical);
  const platform::FileId* above = chain.size() >= 2 ? &chain[chain.size() - 2] : nullptr;
  const platform::FileId* last = chain.empty() ? nullptr : &chain.back();
  for (const auto& [dir, file] : {std::pair{&configDirHandle_, &configName_}, std::pair{&auditDirHandle_, &auditName_}}) {
    if (!*dir || name != *file) continue;
    const platform::FileId id = (*dir)->Id();
    // The file may not exist yet: then the chain ends at its folder.
    if ((above && *above == id) || (last && *last == id)) return true;
  }
  return false;
}

Manager::ProtectedPlaces Manager::Protected() const {
  ProtectedPlaces p = protectedNames();
  // Where the held folders are now: renaming a folder above one of them must
  // not take it out of protection. (The state files' folder is usually the data
  // directory: it is asked once.)
  std::optional<std::string> dataNow = dataDirHandle_ ? dataDirHandle_->CurrentPath() : std::nullopt;
  auto now = [&](const std::shared_ptr<platform::DirHandle>& h) -> std::optional<std::string> {
    if (!h) return std::nullopt;
    return h == dataDirHandle_ ? dataNow : h->CurrentPath();
  };
  if (dataNow) p.dirs_.push_back(*dataNow);
  if (auto key = now(keyDirHandle_)) p.dirs_.push_back(*key);
  if (auto lock = now(lockDirHandle_)) p.dirs_.push_back(*lock);
  if (auto dir = now(configDirHandle_)) p.files_.push_back(platform::Join(*dir, configName_));
  if (auto dir = now(auditDirHandle_)) p.files_.push_back(platform::Join(*dir, auditName_));
  return p;
}

bool Manager::ProtectedPlaces::Contains(const std::string& path) const {
  // The system would read such a path only up to the NUL: refuse to guess.
  if (path.find('\0') != std::string::npos) return true;
  auto abs = platform::Abs(path);
  if (!abs) return true;
  for (const std::string& file : files_) {
    if (*abs == file) return true;
  }
  for (const std::string& dir : dirs_) {
    if (pathWithin(dir, *abs)) return true;
  }
  return all_;
}

bool Manager::ProtectedPath(const std::string& path) const { return Protected().Contains(path); }

bool Manager::IsPathAllowed(const std::string& path) const {
  // Where the system tells the identity of a path's folders, the held folders
  // are recognised by identity on the path's physical chain; elsewhere they
  // are asked where they are now.
  const ProtectedPlaces places = kIdentityChains ? protectedNames() : Protected();
  if (places.Contains(path)) return false;
  const Config cfg = Get();
  if (cfg.WorkspaceWhitelist.empty()) return false;
  if (path.empty() || Sensitive(path)) return false;
  auto abs = platform::Abs(path);
  if (!abs) return false;
  const std::string& clean = *abs;  // Abs cleans
  if (Sensitive(clean)) return false;
  std::vector<platform::FileId> chain;
  const std::string physical = resolvePhysical(clean, kIdentityChains ? &chain : nullptr);
  if (physical.empty() || places.Contains(physical) || Sensitive(physical)) return false;
  if (kIdentityChains && (chain.empty() || protectedById(chain, physical))) return false;
  if (!cfg.StrictWhitelistMode) return true;
  for (const std::string& entry : cfg.WorkspaceWhitelist) {
    auto entryAbs = platform::Abs(entry);
    if (!entryAbs) continue;
    if (!pathWithin(*entryAbs, clean)) continue;
    // The folder held for the entry on the path's physical chain: inside, with
    // no need to resolve the entry again. (Anything else is decided by the
    // entry's physical path, below.)
    if (kIdentityChains && heldOnChain(entry, chain)) return true;
    const std::string entryPhysical = resolvePhysical(*entryAbs);
    // The written path and its physical form must both be inside: a link in
    // the workspace that leads elsewhere fails the second test.
    if (pathWithin(*entryAbs, clean) && !entryPhysical.empty() && pathWithin(entryPhysical, physical)) return true;
  }
  return false;
}

base::Result<Manager::Rooted> Manager::RootFor(const std::string& path, PathDecision decided) const {
  if (decided == PathDecision::kDecide && !IsPathAllowed(path)) return base::Fail(std::string(kNotAllowed));
  auto abs = platform::Abs(path);
  if (!abs) return base::Fail(abs.error());
  const Config cfg = Get();
  std::vector<std::string> candidates;
  if (cfg.StrictWhitelistMode) {
    candidates = cfg.WorkspaceWhitelist;
  } else {
    candidates.push_back(std::string(1, platform::kPathSeparator));
  }
  if (candidates.empty()) return base::Fail(std::string(kNoWorkspace));
  for (const std::string& candidate : candidates) {
    auto rel = platform::Rel(candidate, *abs);
    if (!rel || Climbs(*rel)) continue;
    // A confirmed folder opens as a root only where it still is the folder the
    // owner confirmed: one moved away, with another folder or a link put in
    // its place, would carry the workspace elsewhere.
    auto root = platform::RootDir::Open(candidate, Fence());
    if (!root) continue;
    if (cfg.StrictWhitelistMode && !confirmedFolder(candidate, (*root)->Id())) {
      return base::Fail(std::string(kWorkspaceReplaced));
    }
    // "file.txt/" names a directory, as it does to the system: the separator
    // that making the path absolute dropped is put back.
    if (platform::IsPathSeparator(path.back()) && *rel != ".") return Rooted{std::move(*root), *rel + platform::kPathSeparator};
    return Rooted{std::move(*root), *rel};
  }
  return base::Fail(std::string(kCannotOpen));
}

std::vector<std::string> Manager::PendingWorkspaceWhitelist() const {
  std::shared_lock l(mu_);
  if (cfg_.WorkspaceConfirmed) return {};
  return cfg_.WorkspaceWhitelist;
}

base::Result<void> Manager::AuthorizeWorkspace(const std::vector<std::string>& dirs) {
  Config cfg = Get();
  const bool wasConfirmed = cfg.WorkspaceConfirmed;
  cfg.WorkspaceConfirmed = true;
  cfg.WorkspaceWhitelist = dirs;
  if (!wasConfirmed) cfg.StrictWhitelistMode = true;
  std::unique_lock l(mu_);
  auto saved = saveLocked(cfg);
  // The owner has confirmed these folders as they are now.
  if (saved) holdWorkspaceLocked(true);
  return saved;
}

}  // namespace guard
