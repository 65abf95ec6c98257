#pragma once
// The tunnel manager publishes the loopback MCP endpoint on the internet by
// running one tunnel client at a time (cloudflared for quick and custom
// tunnels, the cpolar or NATAPP client), learns the public URL and the
// connected state from the client's output, starts the client again a few
// seconds after it ends for as long as the tunnel is wanted, and tells the
// owner in plain words what went wrong. Tokens reach the client only through
// its environment (cloudflared) or a private temporary file (cpolar, NATAPP).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace process {
class Cmd;
}

namespace tunnel {

inline constexpr std::string_view kDefaultLocalAddr = "http://127.0.0.1:8927";

struct ManagerOptions {
  // Where tunnel clients are looked for and run; the program's own folder when empty.
  std::string binDir;
  // Receives every line the manager has to say; never called twice at once
  // from the manager's own start path, and must not call the manager.
  std::function<void(std::string_view)> onLog;
  // The pause before a client that ended is started again.
  std::chrono::milliseconds restartDelay{3000};
};

class Manager {
 public:
  explicit Manager(ManagerOptions options = {});
  ~Manager();  // Stop, then waits for every task of the manager
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Up to five texts: mode, token, custom domain, local URL, region.
  base::Result<void> Start(const std::vector<std::string>& args);
  void Stop();

  bool Connected();
  // The process id of the tunnel client while one runs, else 0: the one local
  // peer whose word on the remote client is believed.
  int ClientPid();
  std::string LastError();
  std::string PublicURL();
  std::string Mode();

  std::string cloudflaredBin() const;
  std::string providerBin(std::string_view provider) const;
  static std::vector<std::string> cleanEnv();
  static std::string cpolarRegion(std::string_view subdomain, std::string_view region);
  static std::string providerOrigin(std::string_view provider, std::string_view line);
  static std::string providerFailure(std::string_view line);

  struct Process;

 private:
  base::Result<void> startLocked(const std::string& mode, const std::string& token, const std::string& customDomain,
                                 const std::string& localAddr);
  base::Result<void> startProviderLocked(const std::string& provider, const std::string& token,
                                         const std::string& subdomain, const std::string& localURL);
  base::Result<void> fail(std::string message);
  // The program's file in binDir or its "bin" folder, or "".
  std::string findInBinDir(std::string_view program) const;
  void reconnect(std::uint64_t generation);
  void log(std::string_view line) const { onLog_(line); }

  void cloudflaredLine(const std::shared_ptr<Process>& p, std::string_view line);
  void cloudflaredExited(const std::shared_ptr<Process>& p);
  void providerLine(const std::shared_ptr<Process>& p, std::string_view line);
  void providerExited(const std::shared_ptr<Process>& p);
  // Runs fn on a thread the destructor waits for.
  void spawn(std::function<void()> fn);

  const std::string binDir_;
  const std::function<void(std::string_view)> onLog_;
  const std::chrono::milliseconds restartDelay_;

  std::mutex mu_;
  std::shared_ptr<Process> cmd_;
  bool connected_ = false;
  bool wantRunning_ = false;
  std::shared_ptr<struct RestartTimer> reconnectT_;
  std::uint64_t generation_ = 0;
  std::string lastError_;
  std::string mode_ = "quick";
  std::string token_;
  std::string customDomain_;
  std::string localAddr_;
  std::string publicURL_;
  std::string providerRegion_;

  // Tasks still running (readers' watchers, restart timers).
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;
};

}  // namespace tunnel
