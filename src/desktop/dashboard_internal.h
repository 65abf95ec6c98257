#pragma once
// What the control panel's request handler holds: fixed for the server's life.
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "desktop/log_buffer.h"
#include "desktop/page_template.h"
#include "desktop/service.h"
#include "guard/manager.h"
#include "net/http.h"

namespace desktop {

struct Panel {
  Panel(guard::Manager& m, Service& s, LogBuffer* l, std::vector<std::function<void()>> q, PageTemplate p)
      : manager(m), service(s), logs(l), quits(std::move(q)), page_(std::move(p)) {}

  void Handle(net::ResponseWriter& w, net::Request& r);
  void ServePage(net::ResponseWriter& w);
  // The token-checked API (dashboard_api.cpp).
  void HandleAPI(net::ResponseWriter& w, net::Request& r);

  guard::Manager& manager;
  Service& service;
  LogBuffer* const logs;
  const std::vector<std::function<void()>> quits;
  std::string token;      // 48 hex characters, new at every start
  std::string localAddr;  // our end of every connection
  std::string ownUser;
  std::array<std::string, 3> allowedHosts;
  net::Handler assets;

 private:
  const PageTemplate page_;
};

}  // namespace desktop
