#pragma once
// One run of the connection service: what it made when it started, ended
// together when it stops. Shared by the service and the owner's views of it.
#include <memory>
#include <string>
#include <thread>

#include "access/verifier.h"
#include "desktop/service.h"
#include "mcp/http.h"
#include "net/server.h"
#include "quickoauth/server.h"
#include "tools/server.h"

namespace desktop {

struct Service::Run {
  std::shared_ptr<tools::Server> tools;
  std::shared_ptr<quickoauth::Server> quickAuth;
  std::unique_ptr<extaccess::Verifier> verifier;
  std::unique_ptr<mcp::HTTPTransport> transport;
  std::unique_ptr<net::Server> server;
  std::string addr;      // the bound listen address
  std::jthread serving;  // serves `server`; ends once it is closed

  ~Run() {
    if (server) server->Close();
    if (serving.joinable()) serving.join();
    server.reset();
    transport.reset();
  }
};

}  // namespace desktop
