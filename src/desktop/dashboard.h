#pragma once
// The owner's control panel: a small HTTP server on a loopback port serving
// the page, its static files and the JSON API through which the page reads the
// status, logs and audit log, changes settings, confirms workspace directories,
// answers AI clients, starts and stops the connection service, opens the
// folder picker and quits the program.
//
// Every request must come from a socket of the user the program runs as (the
// page carries the API token, so another user of the machine must not even
// see it), name one of the panel's own hosts, carry no foreign Origin and,
// for the API, the per-start token.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "desktop/log_buffer.h"
#include "desktop/service.h"
#include "guard/manager.h"
#include "net/server.h"

namespace desktop {

struct DashboardServer {
  std::unique_ptr<net::Server> server;  // not yet serving
  net::Listener listener;               // bound to the panel's address
};

// Builds the panel for `address` (host:port; loopback only). `logs` may be
// null; the first of `quits`, if any, ends the program.
base::Result<DashboardServer> Dashboard(guard::Manager& manager, Service& service, const std::string& address,
                                        LogBuffer* logs, std::vector<std::function<void()>> quits);

}  // namespace desktop
