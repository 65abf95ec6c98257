// What the control panel shows of the connection service, and the owner's
// answer to a client waiting at the built-in OAuth server.
#include "desktop/service.h"

#include "desktop/service_run.h"

#include "base/strings.h"
#include "quickoauth/server.h"

namespace desktop {

namespace {

namespace json = base::json;

// Also the answer while a run is active with the fixed bearer or an external verifier, since
// neither sets quickAuth_.
constexpr std::string_view kQuickOAuthNotRunning = "Quick OAuth 服务未运行";

}  // namespace

// Takes mu_ but not lifecycle_: it waits out a start, yet can answer during the slow part of a
// stop, when running is already false. Settings are read live while oauth_mode describes the run,
// so the two can differ until a restart.
json::Value Service::Snapshot() {
  // Held throughout, so a snapshot never shows a start half done.
  std::lock_guard lock(mu_);
  const guard::Config cfg = guard_.Get();  // the live settings, not the run's copy
  const std::string listenAddr = listenAddress(cfg);
  const std::string publicURL = tunnel_->PublicURL();
  const bool connected = tunnel_->Connected();
  const bool running = run_ != nullptr;
  const std::string localURL = "http://" + listenAddr + "/" + cfg.SecretPath;

  std::string candidate;
  if (!publicURL.empty()) {
    candidate = std::string(base::TrimRight(publicURL, '/')) + "/" + cfg.SecretPath;
  } else if (cfg.TunnelMode == "custom" && !cfg.CustomDomain.empty()) {
    std::string domain = cfg.CustomDomain;
    if (!domain.starts_with("http://") && !domain.starts_with("https://")) domain = "https://" + domain;
    candidate = std::string(base::TrimRight(domain, '/')) + "/" + cfg.SecretPath;
  } else {
    candidate = localURL;
  }
  std::string connectionURL = running ? candidate : std::string();
  // These providers' addresses are only known (and only reachable) once connected.
  if ((cfg.TunnelMode == "cpolar" || cfg.TunnelMode == "natapp") && !connected) connectionURL.clear();

  // bearerOnly_ keeps its value after a stop, so it counts only while running. A stopped service
  // therefore reports "external", whatever its last run used.
  std::string oauthMode = quickAuth_ ? "quick_local" : (running && bearerOnly_) ? "bearer_only" : "external";

  std::vector<json::Value> pending;
  // Without the built-in OAuth server the list stays empty, and the key is still present.
  if (quickAuth_) {
    for (const quickoauth::Pending& p : quickAuth_->Pending()) {
      pending.push_back(quickoauth::ToJSON(p));
    }
  }

  // A free-form dictionary: keys in ascending order.
  return json::Value::Object({
      {"connection_url", json::Value::String(connectionURL)},
      {"last_error", json::Value::String(lastError_)},
      {"local_url", json::Value::String(localURL)},
      {"oauth_mode", json::Value::String(oauthMode)},
      {"oauth_pending", json::Value::Array(std::move(pending))},
      {"running", json::Value::Bool(running)},
      {"tunnel_connected", json::Value::Bool(connected)},
      {"tunnel_disabled", json::Value::Bool(noTunnel_)},
      {"tunnel_error", json::Value::String(tunnel_->LastError())},
      {"tunnel_mode", json::Value::String(tunnel_->Mode())},
      {"tunnel_url", json::Value::String(publicURL)},
  });
}

// The copied pointer keeps the OAuth server alive if the run stops meanwhile, and Decide is called
// without mu_, so it does not hold up status queries or a stop.
base::Result<void> Service::DecideQuickOAuth(std::string_view id, bool allow) {
  std::shared_ptr<quickoauth::Server> quick;
  {
    std::lock_guard lock(mu_);
    quick = quickAuth_;
  }
  if (!quick) return base::Fail(std::string(kQuickOAuthNotRunning));
  return quick->Decide(id, allow);
}

// Both pointers are copied under one lock, so the clients and their counts come from the same run
// even if a restart follows.
base::Result<json::Value> Service::ConnectedApps() {
  std::shared_ptr<quickoauth::Server> quick;
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    quick = quickAuth_;
    run = run_;
  }
  if (!quick) return base::Fail(std::string(kQuickOAuthNotRunning));
  std::vector<json::Value> list;
  for (const auto& app : quick->Connected()) {
    // Sessions and calls are looked up by this principal, not by the bare client id: client "c1"
    // is counted as "oauth:c1". RevokeQuickOAuth must build the same string to end them.
    const std::string principal = "oauth:" + app.client_id;
    std::vector<json::Value> uris;
    for (const auto& u : app.redirect_uris) uris.push_back(json::Value::String(u));
    // A missing transport counts as no sessions, so the client is still listed.
    const int64_t sessions = run && run->transport ? static_cast<int64_t>(run->transport->SessionsOf(principal)) : 0;
    const int64_t calls = run && run->tools ? run->tools->CallsToday(principal) : 0;
    list.push_back(json::Value::Object({{"client_id", json::Value::String(app.client_id)},
                                        {"client_name", json::Value::String(app.client_name)},
                                        {"redirect_uris", json::Value::Array(std::move(uris))},
                                        {"native", json::Value::Bool(app.native)},
                                        {"approved_at", json::Value::String(app.approved_at)},
                                        {"last_used_at", json::Value::String(app.last_used_at)},
                                        {"sessions", json::Value::Int(sessions)},
                                        {"calls_today", json::Value::Int(calls)}}));
  }
  return json::Value::Array(std::move(list));
}

// The registration and tokens go first and the live work after: in the other order a client could
// open a new session with its old token after its sessions were ended.
base::Result<void> Service::RevokeQuickOAuth(std::string_view clientId) {
  std::shared_ptr<quickoauth::Server> quick;
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    quick = quickAuth_;
    run = run_;
  }
  if (!quick) return base::Fail(std::string(kQuickOAuthNotRunning));
  auto revoked = clientId.empty() ? quick->RevokeAll() : quick->Revoke(clientId);
  // When revoking fails, no session or command is ended and the owner gets the error.
  if (!revoked) return base::Fail(revoked.error());
  // The loop follows the ids the OAuth server returned, so one path serves a single client and all
  // of them; an empty list ends nothing and still succeeds.
  for (const std::string& id : *revoked) {
    const std::string principal = "oauth:" + id;
    // The sessions end before the tool server's work for the same principal, which closes the
    // client's way in before what it started is cleared up.
    if (run && run->transport) run->transport->EndPrincipal(principal);
    if (run && run->tools) run->tools->EndPrincipal(principal);
    if (log_) log_("[oauth] client_revoked client_id=" + id);
  }
  return {};
}

}  // namespace desktop
