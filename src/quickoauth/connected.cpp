// The owner's view of the clients let in, and cutting one off.
#include <algorithm>
#include <set>

#include "base/time.h"
#include "quickoauth/internal.h"
#include "quickoauth/server.h"

namespace quickoauth {

namespace {

constexpr std::string_view kNoSuchClient = "找不到该已连接的应用，可能已被撤销";
constexpr std::string_view kRevokeSaveFailed = "撤销授权未能保存，请检查本机数据目录权限";

// A zero time means the moment was never set; it becomes an empty string instead of a formatted
// zero date.
std::string Stamp(SysTime t) { return t == SysTime{} ? "" : base::FormatRFC3339(t); }

}  // namespace

// Rows are copied out while mu_ is held and returned oldest approval first. ConnectedApp carries
// its times only as text, so the raw approval times travel in a parallel vector that the sort
// reads.
std::vector<ConnectedApp> Server::Connected() {
  std::vector<ConnectedApp> out;
  std::vector<SysTime> order;
  std::lock_guard lock(mu_);
  for (const auto& [id, c] : clients_) {
    // A client that has merely registered is skipped. Either mark is enough, and Revoke and
    // RevokeAll use the same test, so whatever is listed here can also be cut off.
    if (!c.Approved && c.ApprovedAt == SysTime{}) continue;
    ConnectedApp app{id, c.Name, c.Redirects, !c.Redirects.empty(), Stamp(c.ApprovedAt), Stamp(c.LastUsed)};
    // One callback that is not native makes the whole app non-native, and an app without callbacks
    // starts out false.
    for (const auto& r : c.Redirects) app.native = app.native && nativeCallback(r);
    out.push_back(std::move(app));
    order.push_back(c.ApprovedAt);
  }
  std::vector<std::size_t> idx(out.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  // Positions are sorted, not rows, because out and order must keep matching indexes. Approval
  // times 30, 10, 20 give idx 1, 2, 0; equal times keep the order of clients_.
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return order[a] < order[b]; });
  std::vector<ConnectedApp> sorted;
  for (std::size_t i : idx) sorted.push_back(std::move(out[i]));
  return sorted;
}

// The check has its own scope so that mu_ is released before revokeClients takes it.
base::Result<std::vector<std::string>> Server::Revoke(std::string_view clientId) {
  {
    std::lock_guard lock(mu_);
    auto it = clients_.find(std::string(clientId));
    if (it == clients_.end() || (!it->second.Approved && it->second.ApprovedAt == SysTime{})) {
      return base::Fail(std::string(kNoSuchClient));
    }
  }
  return revokeClients({std::string(clientId)});
}

base::Result<std::vector<std::string>> Server::RevokeAll() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, c] : clients_) {
      if (c.Approved || c.ApprovedAt != SysTime{}) ids.push_back(id);
    }
  }
  return revokeClients(ids);
}

// Removes every trace of the given clients in one hold of mu_, then writes the result with mu_
// released. On success the ids come back as given.
base::Result<std::vector<std::string>> Server::revokeClients(const std::vector<std::string>& ids) {
  const std::set<std::string> gone(ids.begin(), ids.end());
  Change change;
  {
    std::lock_guard lock(mu_);
    if (!statePath_.empty()) change.before = snapshotLocked();
    std::set<std::string> families;
    auto erase = [&](auto& table, auto ofGone) {
      for (auto it = table.begin(); it != table.end();) {
        if (ofGone(it->second)) {
          it = table.erase(it);
        } else {
          ++it;
        }
      }
    };
    // Family names are gathered before the erasing below, since they are read from the very
    // records it removes.
    for (const auto& [d, cred] : access_) {
      if (gone.contains(cred.Client)) families.insert(cred.Family);
    }
    for (const auto& [d, cred] : refresh_) {
      if (gone.contains(cred.Client)) families.insert(cred.Family);
    }
    erase(access_, [&](const credential& c) { return gone.contains(c.Client); });
    erase(refresh_, [&](const credential& c) { return gone.contains(c.Client); });
    erase(retired_, [&](const retired& r) { return gone.contains(r.Client); });
    erase(grants_, [&](const grant& g) { return gone.contains(g.Client); });
    erase(codes_, [&](const code& c) { return gone.contains(c.Grant.Client); });
    for (const auto& id : ids) {
      clients_.erase(id);
      const SysTime until = now_() + std::chrono::hours(24);
      revoked_[std::string(kRevokedClient) + id] = until;
      noteExpiry(until);
    }
    // Their families are marked ended, as a family whose token leaked is.
    for (const auto& f : families) {
      const SysTime until = now_() + std::chrono::hours(24);
      revoked_[f] = until;
      noteExpiry(until);
    }
    if (!statePath_.empty()) {
      change.after = snapshotLocked();
      // The number is drawn under the same lock as the snapshot, so a higher gen always belongs to
      // a later state.
      change.gen = ++stateGen_;
    }
  }
  // gen stays 0 when there is no state path, and then memory is all there is to change.
  if (change.gen == 0) return ids;
  std::lock_guard save(saveMu_);
  if (writeNewerLocked(change)) return ids;
  // Unlike an approval, a revocation that could not be written stays in
  // force in memory: the client is cut off now, and told so after a restart
  // only if the next save succeeds.
  return base::Fail(std::string(kRevokeSaveFailed));
}

}  // namespace quickoauth
