#pragma once
// The connection service: the life of the MCP endpoint that remote AI clients
// reach. Each start makes a fresh tool server, picks how clients are
// authorised (built-in OAuth, an external verifier or the fixed bearer),
// listens on a loopback address, mounts the MCP transport at the secret path
// behind that authorisation, and has the tunnel manager publish it. A stop
// undoes all of that; the tunnel manager itself lives as long as the service.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "access/verifier.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "guard/manager.h"
#include "net/http.h"
#include "tunnel/manager.h"

namespace net {
class Server;
}
namespace quickoauth {
class Server;
struct NewRequest;
}
namespace tools {
class Server;
}

namespace desktop {

using LogFunc = std::function<void(std::string_view)>;

// What tests change; the program uses the defaults.
struct ServiceOptions {
  // Where the tunnel clients are looked for; the program's own folder when empty.
  std::string tunnelBinDir;
  // The tunnel manager's pause before a client that ended is started again.
  std::chrono::milliseconds tunnelRestartDelay{3000};
  // Handed to the external verifier of each run.
  extaccess::VerifierOptions verifier;
};

// The endpoint handler: sets "Cache-Control: no-store"; when publicURL is
// given (a tunnel with the built-in OAuth server) refuses with 421 a request
// whose Host is not the host of the tunnel's current public URL; answers 404
// for any path but endpointPath; hands the rest to mcp.
net::Handler endpointHandler(std::function<std::string()> publicURL, std::string endpointPath, net::Handler mcp);
// The fixed-bearer check: lets through only "Bearer <token>" (scheme in any
// case, the token compared in constant time); 401 otherwise.
net::Handler fixedBearerOnly(std::string token, net::Handler next);
// Origins whose pages may call the MCP endpoint: this computer's own
// ("http://127.0.0.1", "http://localhost" or "http://[::1]", any port) and the
// origin of the tunnel's public URL (none when publicURL is "").
bool loopbackOrigin(std::string_view origin);
bool originAllowed(std::string_view origin, std::string_view publicURL);
// Whether a listen address may serve the MCP endpoint: "localhost" or a
// loopback IP literal, with a port.
bool mcpLoopbackOnly(std::string_view address);

class Service {
 public:
  // Makes the tunnel manager (mode "quick") and a first tool server; starts nothing.
  static std::unique_ptr<Service> New(guard::Manager& guard, std::string address, bool noTunnel, LogFunc log,
                                      ServiceOptions options = {});
  ~Service();  // Quit, then waits for the service's own tasks
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts a run; starting a running service does nothing and succeeds.
  base::Result<void> Start();
  // Stops the current run, if any; the last error and mode stay as they were.
  void Stop();
  // Marks the service as quitting (Start refuses from then on) and stops it.
  void Quit();
  // Stop and Start when a run is active; nothing otherwise.
  base::Result<void> RestartIfRunning();

  // The status dictionary the control panel shows (keys in ascending order).
  base::json::Value Snapshot();
  // The owner's decision on a request waiting at the built-in OAuth server.
  base::Result<void> DecideQuickOAuth(std::string_view id, bool allow);
  // The clients the owner has let in at the built-in OAuth server, each with
  // its open MCP sessions and its calls today, as the panel lists them.
  base::Result<base::json::Value> ConnectedApps();
  // The owner cuts a client off (every client when clientId is empty): its
  // tokens and registration go, and so do its MCP sessions and the process
  // sessions and commands its calls started.
  base::Result<void> RevokeQuickOAuth(std::string_view clientId);
  // Told of each new request at the built-in OAuth server of every later
  // run, on the thread that answers it: it must return quickly.
  void OnOAuthRequest(std::function<void(const quickoauth::NewRequest&)> announce);

  // Writes one line of the program's log (the log function it was made with).
  void Log(std::string_view message) const { log_(message); }
  // Started with -no-tunnel: no run starts a tunnel, whatever the mode.
  bool TunnelDisabled() const { return noTunnel_; }

  // The address the current run listens on ("127.0.0.1:41234"); empty when
  // stopped. Differs from the configured one when that asked for port 0.
  std::string BoundAddr();

  // Called by a run's serving task when serving ends with an error other than
  // "server closed"; stops that run if it is still the current one. Public so
  // tests can play a listener that broke.
  void handleServeError(const net::Server* server, const base::Error& err);

  // The objects of the current run, for tests that check a start kept them.
  struct RunObjects {
    const net::Server* http = nullptr;
    const tools::Server* tools = nullptr;
    const quickoauth::Server* quickAuth = nullptr;
  };
  RunObjects runObjects();

  struct Run;

 private:
  Service(guard::Manager& guard, std::string address, bool noTunnel, LogFunc log, ServiceOptions options);
  base::Result<void> startLocked();
  void stopLocked();
  // "127.0.0.1:" + the configured port, unless an address was given.
  std::string listenAddress(const guard::Config& cfg) const;
  // The slow half of ending a run already taken out of the service (under
  // mu_): closes its server (listener and open connections) and transport,
  // stops the tunnel and closes the tool server.
  void endRun(std::shared_ptr<Run> run, const std::shared_ptr<tools::Server>& tools);
  // Runs fn on a task the destructor waits for.
  void spawn(std::function<void()> fn);

  // Lock order: lifecycle_ before mu_.
  std::mutex lifecycle_;  // serialises Start, Stop, Quit and the handling of a serving failure
  std::mutex mu_;         // guards quitting_, run_ (the server), quickAuth_, bearerOnly_, announceRequest_, lastError_, tools_
  bool quitting_ = false;
  guard::Manager& guard_;
  const LogFunc log_;  // the program's log; also the tunnel manager's and the HTTP server's
  std::shared_ptr<tools::Server> tools_;
  std::unique_ptr<tunnel::Manager> tunnel_;
  std::shared_ptr<Run> run_;  // present exactly while the service runs
  const std::string address_;
  const bool noTunnel_;
  std::string lastError_;
  std::shared_ptr<quickoauth::Server> quickAuth_;
  bool bearerOnly_ = false;
  std::function<void(const quickoauth::NewRequest&)> announceRequest_;
  const ServiceOptions options_;

  std::mutex tasksMu_;
  std::vector<std::jthread> tasks_;
};

}  // namespace desktop
