#pragma once
// The configuration and policy manager: one per process, made at start-up and
// handed to everything that needs settings or policy.
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/result.h"
#include "guard/config.h"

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

  // Reads "config.json" again. The manager's own task runs it every period;
  // it is public so tests need not wait for one.
  void reload();

 private:
  friend base::Result<std::unique_ptr<Manager>> NewManager(Options opts);
  Manager() = default;
  base::Result<void> saveLocked(const Config& given);

  mutable std::shared_mutex mu_;
  Config cfg_;  // guarded by mu_; plain tokens
  std::string configFile_;
  std::string auditFile_;
  std::string dataDir_;
  std::jthread reloader_;
};

// Makes the data directory, loads or creates the configuration (with a fresh
// secret path on first start) and starts the periodic reload. Fails with
// "save config: ..." when the first save cannot be written.
base::Result<std::unique_ptr<Manager>> NewManager(Manager::Options opts = {});

}  // namespace guard
