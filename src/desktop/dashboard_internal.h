#pragma once
// What the control panel's request handler holds: fixed for the server's life.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/log_buffer.h"
#include "desktop/page_template.h"
#include "desktop/service.h"
#include "guard/manager.h"
#include "net/http.h"

namespace desktop {

// The API's body decoding (dashboard_api.cpp), apart so that it can be driven
// without a running service.
// The body's first JSON value as an object (null counts as an empty one);
// nothing when the body is empty, longer than 64 KiB, not JSON or not an object.
std::optional<base::json::Value> ReadObject(net::Request& r);
// The directories of a workspace authorisation: "workspace_whitelist" as an
// array of strings (null for none); nothing when it is missing or malformed.
std::optional<std::vector<std::string>> DecodeWorkspaceList(const base::json::Value& body);
// The owner's answer to a waiting OAuth request.
struct OAuthDecision {
  std::string requestId;
  bool allow = false;
};
std::optional<OAuthDecision> DecodeOAuthDecision(const base::json::Value& body);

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
