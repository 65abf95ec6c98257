#pragma once
// The configuration and policy manager: one per process, made at start-up and
// handed to everything that needs settings or policy.
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/result.h"
#include "guard/audit.h"
#include "guard/audit_writer.h"
#include "guard/config.h"
#include "platform/dirhandle.h"
#include "platform/rootdir.h"

namespace guard {

class Manager {
 public:
  struct Options {
    // How often "config.json" is read again.
    std::chrono::milliseconds reloadPeriod = std::chrono::seconds(5);
  };

  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A copy of the configuration in force. While the workspace is unconfirmed
  // its whitelist is empty, whatever the file holds.
  Config Get() const;

  // Validates cfg, writes "config.json" and puts the record in force. On any
  // error neither the file nor the configuration in force changes.
  base::Result<void> Save(const Config& cfg);

  const std::string& DataDir() const { return dataDir_; }
  const std::string& AuditPath() const { return auditFile_; }
  const std::string& ConfigPath() const { return configFile_; }

  // ---- Path policy ----

  // May a tool touch this path? Refuses on any doubt.
  bool IsPathAllowed(const std::string& path) const;
  struct Rooted {
    std::unique_ptr<platform::RootDir> root;
    std::string rel;  // the path relative to the root; "." for the root itself
  };
  // The rooted directory that contains an allowed path, and the path within it.
  // kAllowedByGate: IsPathAllowed has just allowed this very path for the
  // call (the tool gate asks it first), so it is not asked again; the root is
  // still opened only where a confirmed folder holds the path, and the fence
  // still refuses what it must.
  enum class PathDecision { kDecide, kAllowedByGate };
  base::Result<Rooted> RootFor(const std::string& path, PathDecision decided = PathDecision::kDecide) const;
  // Is the path one of the program's own locations (data directory, state
  // files, the secret-store key, the start-up lock's folder)? They are known by the names they had at
  // start-up and by where they are now, should they have been moved since.
  bool ProtectedPath(const std::string& path) const;
  // The same question for many paths in a row (a search): the places are
  // looked up once.
  class ProtectedPlaces {
   public:
    bool Contains(const std::string& path) const;

   private:
    friend class Manager;
    std::vector<std::string> files_;
    std::vector<std::string> dirs_;
    bool all_ = false;
  };
  ProtectedPlaces Protected() const;
  // The protected places by identity, held open, and the confirmed workspace
  // folders pinned where they are: every rooted directory handed out by
  // RootFor refuses to reach the first and to move the second, whatever path
  // leads there.
  std::shared_ptr<const platform::Fence> Fence() const;
  // The stored whitelist while it awaits the owner's confirmation; empty after.
  std::vector<std::string> PendingWorkspaceWhitelist() const;
  // The owner confirms a whitelist; the first confirmation turns strict mode on.
  base::Result<void> AuthorizeWorkspace(const std::vector<std::string>& dirs);

  // ---- Tool policy ----

  // Is the tool in the tool list (and past the gate's first test)?
  bool ToolVisible(std::string_view name) const;
  // May a call with these arguments (an object, or null when absent) go on to
  // the path checks?
  bool ToolAllowed(std::string_view name, const base::json::Value* arguments) const;

  // ---- Audit log ----

  // Masks and appends one record; a record that cannot be written is lost.
  void LogAudit(const AuditEntry& entry, AuditWait wait = AuditWait::kWritten) const;
  // Removes the program's secrets, bearer tokens, credentials and URL passwords
  // from a text and cuts it to 800 characters.
  std::string RedactAuditText(std::string_view text) const;

  // Reads "config.json" again. The manager's own task runs it every period;
  // it is public so tests need not wait for one.
  void reload();

 private:
  friend base::Result<std::unique_ptr<Manager>> NewManager(Options opts);
  Manager() = default;
  base::Result<void> saveLocked(const Config& given);
  void fixProtectedLocations();
  // The protected places by the names known at start, without asking the
  // held folders where they are now.
  ProtectedPlaces protectedNames() const;
  // Does a physical path whose folders have these identities (top first, as
  // resolvePhysical tells them) lie in a held protected folder, or name a
  // state file in its folder?
  bool protectedById(const std::vector<platform::FileId>& chain, const std::string& physical) const;
  // Holds the folders of the whitelist in force (keeping those already held,
  // unless fresh) and pins them in the fence. Callers hold mu_ exclusively.
  void holdWorkspaceLocked(bool fresh);
  // Is the folder opened for a whitelist entry the one held for it? A held
  // folder that is gone gives way to what is at the path now.
  bool confirmedFolder(const std::string& entry, const platform::FileId& opened) const;
  // Is the folder held for this whitelist entry one of these (a physical
  // path's folders, as resolvePhysical tells them)?
  bool heldOnChain(const std::string& entry, const std::vector<platform::FileId>& chain) const;

  mutable std::shared_mutex mu_;
  Config cfg_;  // guarded by mu_; plain tokens
  std::string configFile_;
  std::string auditFile_;
  std::string dataDir_;
  // The program's own files and folders, as named and as they physically are
  // (a data directory reached through a link must be protected under both names).
  std::vector<std::string> protectedFiles_;
  std::vector<std::string> protectedDirs_;
  bool keyPlaceKnown_ = false;
  // The same folders held open: the settings and the audit log are read and
  // written through these, so they stay where they are if a folder above is
  // renamed, and the fence refuses every tool access to them by identity.
  std::shared_ptr<platform::DirHandle> dataDirHandle_;
  std::shared_ptr<platform::DirHandle> configDirHandle_;
  std::shared_ptr<platform::DirHandle> auditDirHandle_;
  std::shared_ptr<platform::DirHandle> keyDirHandle_;
  std::shared_ptr<platform::DirHandle> lockDirHandle_;  // the start-up lock's folder
  std::string configName_;
  std::string auditName_;
  // Every record goes through it, one append per batch (see audit_writer.h).
  mutable AuditWriter auditWriter_{[this](std::string_view data) { return appendAudit(data); }};
  base::Result<void> appendAudit(std::string_view data) const;
  std::shared_ptr<const platform::Fence> ownFence_;  // the program's own places
  // The whitelist's folders as they were when it came into force, by entry.
  mutable std::vector<std::pair<std::string, std::shared_ptr<platform::DirHandle>>> workspaceHeld_;  // guarded by mu_
  mutable std::shared_ptr<const platform::Fence> fence_;  // guarded by mu_; ownFence_ with the folders pinned
  std::jthread reloader_;
};

// Makes the data directory, loads or creates the configuration (with a fresh
// secret path on first start) and starts the periodic reload. Fails with
// "save config: ..." when the first save cannot be written.
base::Result<std::unique_ptr<Manager>> NewManager(Manager::Options opts = {});

}  // namespace guard
