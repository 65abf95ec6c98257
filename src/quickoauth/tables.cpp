// The tables' upkeep: pruning what expired or belongs to another resource,
// and making room fairly when a table is full.
#include "quickoauth/server.h"

#include <algorithm>
#include <set>

#include "net/url.h"
#include "quickoauth/internal.h"

namespace quickoauth {

namespace json = base::json;
using namespace std::chrono_literals;

void Server::prune(const std::string& resource) {
  SysTime now = now_();
  if (!pruneAll_ && resource == prunedFor_ && now < nextExpiry_) return;
  SysTime next = SysTime::max();
  auto keep = [&](const std::string& res, SysTime expires) {
    if (res != resource || now >= expires) return false;
    next = std::min(next, expires);
    return true;
  };
  std::erase_if(grants_, [&](const auto& kv) { return !keep(kv.second.Resource, kv.second.Expires); });
  std::erase_if(codes_, [&](const auto& kv) { return !keep(kv.second.Grant.Resource, kv.second.Expires); });
  // A registration lives at least as long as a request or code of its own:
  // the owner may approve a request made just before a new client's time
  // runs out, and the client must still be there to collect the tokens.
  std::map<std::string, SysTime> busy;
  auto hold = [&](const std::string& id, SysTime until) {
    auto [it, fresh] = busy.emplace(id, until);
    if (!fresh) it->second = std::max(it->second, until);
  };
  for (const auto& [id, g] : grants_) hold(g.Client, g.Expires);
  for (const auto& [d, c] : codes_) hold(c.Grant.Client, c.Expires);
  std::erase_if(clients_, [&](const auto& kv) {
    SysTime until = kv.second.Expires;
    if (auto it = busy.find(kv.first); it != busy.end()) until = std::max(until, it->second);
    return !keep(kv.second.Resource, until);
  });
  std::erase_if(access_, [&](const auto& kv) { return !keep(kv.second.Resource, kv.second.Expires); });
  std::erase_if(refresh_, [&](const auto& kv) { return !keep(kv.second.Resource, kv.second.Expires); });
  // A family's redeemed tokens matter only while it has one it may redeem.
  std::set<std::string> live;
  for (const auto& [d, c] : refresh_) live.insert(c.Family);
  std::erase_if(retired_, [&](const auto& kv) { return !live.contains(kv.first); });
  std::erase_if(revoked_, [&](const auto& kv) {
    if (now >= kv.second) return true;
    next = std::min(next, kv.second);
    return false;
  });
  nextExpiry_ = next;
  prunedFor_ = resource;
  pruneAll_ = false;
}

bool Server::makeRoomForClient(const std::string& source) {
  const std::string key = net::SourceKey(source);
  auto fresh = std::count_if(clients_.begin(), clients_.end(), [&](const auto& kv) {
    return !kv.second.Approved && net::SourceKey(kv.second.RemoteAddr) == key;
  });
  if (static_cast<std::size_t>(fresh) >= kMaxClientsPerAddress) return false;
  if (clients_.size() < kMaxClients) return true;
  // Full: the oldest registration never given tokens goes (its time runs
  // from registration), one without a request or code of its own first, so
  // that a flood of registrations costs a newcomer at most a retry.
  std::set<std::string> busy;
  for (const auto& [id, g] : grants_) busy.insert(g.Client);
  for (const auto& [d, c] : codes_) busy.insert(c.Grant.Client);
  auto oldest = clients_.end(), oldestIdle = clients_.end();
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (it->second.Approved) continue;
    if (oldest == clients_.end() || it->second.Expires < oldest->second.Expires) oldest = it;
    if (!busy.contains(it->first) &&
        (oldestIdle == clients_.end() || it->second.Expires < oldestIdle->second.Expires)) {
      oldestIdle = it;
    }
  }
  auto victim = oldestIdle != clients_.end() ? oldestIdle : oldest;
  if (victim == clients_.end()) return false;
  const std::string id = victim->first;
  clients_.erase(victim);
  std::erase_if(grants_, [&](const auto& kv) { return kv.second.Client == id; });
  std::erase_if(codes_, [&](const auto& kv) { return kv.second.Grant.Client == id; });
  return true;
}

bool Server::makeRoomForRequest(const std::string& clientId, const std::string& source) {
  if (codes_.size() >= kMaxCodes) return false;
  // Only requests still waiting for the owner count: a denied one is done
  // with, an allowed one is collected within a second by its page.
  const std::string key = net::SourceKey(source);
  std::size_t ofClient = 0, ofSource = 0;
  for (const auto& [id, g] : grants_) {
    if (!g.Decision.empty()) continue;
    if (g.Client == clientId) ++ofClient;
    if (net::SourceKey(g.RemoteAddr) == key) ++ofSource;
  }
  if (ofClient >= kMaxGrantsPerClient || ofSource >= kMaxGrantsPerAddress) return false;
  if (grants_.size() < kMaxGrants) return true;
  // Full: a denied request gives way first (its page then reads as expired),
  // else the oldest one still waiting.
  auto pick = [&](std::string_view decision) {
    auto best = grants_.end();
    for (auto it = grants_.begin(); it != grants_.end(); ++it) {
      if (it->second.Decision == decision && (best == grants_.end() || it->second.Expires < best->second.Expires)) {
        best = it;
      }
    }
    return best;
  };
  auto victim = pick("deny");
  if (victim == grants_.end()) victim = pick("");
  if (victim == grants_.end()) return false;
  grants_.erase(victim);
  return true;
}

}  // namespace quickoauth
