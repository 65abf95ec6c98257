#pragma once
// The program's own OAuth 2.1 authorisation server for remote MCP clients:
// metadata, dynamic registration, the authorisation-code flow with PKCE in
// which every request waits for the owner's decision, tokens with rotation and
// reuse detection, revocation, and the bearer check in front of the MCP
// endpoint. All state sits in small bounded tables bound to the current public
// resource URL and is saved, encrypted for this user, before any answer that
// changed it leaves.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "net/http.h"

namespace quickoauth {

using SysTime = base::SysTime;
using ResourceFunc = std::function<std::string()>;
using NowFunc = std::function<SysTime()>;

struct client {
  std::string Name, Method, SecretHash, Resource;
  std::vector<std::string> Redirects;
  SysTime Expires{};
  // Who registered it (requesterAddress), and whether it has ever been given
  // tokens: only registrations that never were count against their source.
  std::string RemoteAddr{};
  bool Approved = false;
  // When it was first given tokens (the owner's approval taking effect), and
  // when its credential last opened the MCP endpoint or got tokens (zero: never).
  SysTime ApprovedAt{}, LastUsed{};
};

struct grant {
  std::string ID, Client, Redirect, State, Challenge, Resource, Decision;
  SysTime Expires{};
  // What lets the owner tell this request from a look-alike: the code its
  // waiting page shows, and who asked (Local: from this computer, not
  // through the tunnel).
  std::string MatchCode{}, RemoteAddr{}, UserAgent{};
  bool Local = false;
};

struct code {
  grant Grant;
  SysTime Expires{};
  // Set once the code is exchanged: the family that exchange began. The spent
  // code stays until it expires, so that a replay can end that family.
  std::string Family{};
};

struct credential {
  std::string Client, Resource, Family;
  SysTime Expires{};
  bool Used = false;
};

// The refresh tokens a family has already redeemed (digests, oldest first):
// one coming back means the family has leaked.
struct retired {
  std::string Client;
  std::vector<std::string> Digests;
};

// One request waiting for the owner, as the control panel lists it.
struct Pending {
  std::string id, client_name, redirect_uri, resource, expires;
  std::string match_code, remote_addr, user_agent;
  bool requester_local = false;
  // Its client name or redirect URI equals that of another waiting or an
  // approved client: one of them may be an impostor.
  bool look_alike = false;
  // The callback is a native app on the requesting computer (a loopback
  // listener or a private-use scheme), not a web address.
  bool native = false;
};

// A request that has just begun to wait for the owner, as a desktop notice
// names it.
struct NewRequest {
  std::string id, client_name, match_code;
};
using NewRequestFunc = std::function<void(const NewRequest&)>;

// The request as the control panel's status lists it, keys in declared order.
base::json::Value ToJSON(const Pending& p);

// A client the owner has let in, as the list of connected apps shows it.
struct ConnectedApp {
  std::string client_id, client_name;
  std::vector<std::string> redirect_uris;
  bool native = false;  // every callback is a native app's
  std::string approved_at, last_used_at;  // RFC 3339; "" when never
};

// Table limits (checked after pruning).
inline constexpr std::size_t kMaxClients = 128, kMaxGrants = 32, kMaxCodes = 64, kMaxAccess = 512,
                             kMaxRefresh = 512;
inline constexpr std::size_t kMaxStateFile = 8388608;
// Tighter bounds per requester, so that a flood from one address or through
// one registration leaves room for everybody else; every registration or
// request that came without a known address counts as from one source.
inline constexpr std::size_t kMaxClientsPerAddress = 16, kMaxGrantsPerAddress = 8, kMaxGrantsPerClient = 4;
// Per client and family, so that one client's tokens cannot fill the tables.
inline constexpr std::size_t kMaxFamiliesPerClient = 8, kMaxAccessPerFamily = 2, kMaxRetiredPerFamily = 32;
// A registration never given tokens lives this long (longer only while a
// request or code of its own is still open); one given tokens lives this
// long after its last successful token request.
inline constexpr std::chrono::minutes kNewClientLife{10};
inline constexpr std::chrono::hours kClientIdleLife{30 * 24};

// Locks. mu_ guards every table, legacyToken_, the pruning marks and
// stateGen_; it is held only for work in memory (pruning, a lookup, an
// endpoint's decision written into a held-back answer, a snapshot), never
// across network input, a file write or a call of the resource function.
// saveMu_ serialises state saves and guards savedGen_; it is taken without
// mu_ held, and mu_ may be taken under it (never the other way round).
class Server {
 public:
  // A server without a state file.
  Server(ResourceFunc resource, std::string provider, NowFunc now = {});

  // The server of a tunnel provider ("quick", "cpolar", "natapp") with its
  // state file "oauth-state-<provider>.json" in dataDir, loaded if present.
  static base::Result<std::unique_ptr<Server>> NewPersistentForProvider(ResourceFunc resource,
                                                                         std::string provider,
                                                                         const std::string& dataDir, NowFunc now = {});

  // Answers the OAuth paths; false when the path is not one of them.
  bool Handle(net::ResponseWriter& w, net::Request& r);
  // The bearer check in front of the MCP endpoint.
  net::Handler Wrap(net::Handler next);

  void SetLegacyToken(std::string token);
  // Called for each new authorisation request once it is saved, outside the
  // locks, on the thread that answers the request: it must return quickly.
  void OnNewRequest(NewRequestFunc announce);
  std::vector<quickoauth::Pending> Pending();
  base::Result<void> Decide(std::string_view id, bool allow);
  // Every client the owner has let in, oldest approval first.
  std::vector<ConnectedApp> Connected();
  // The owner cuts a client off: its registration, requests, codes and every
  // token of its families go at once and for good (saved before the answer),
  // so it must ask the owner again. Returns the ids revoked; fails for an
  // unknown id. RevokeAll does the same for every client let in.
  base::Result<std::vector<std::string>> Revoke(std::string_view clientId);
  base::Result<std::vector<std::string>> RevokeAll();

  struct Current {
    std::string resource, origin;
    bool ok = false;
  };
  Current current() const;
  bool allowedOrigin(std::string_view origin) const;
  const std::string& statePath() const { return statePath_; }

  // The state as saved (the inner document), and its reverse. Each takes mu_.
  std::string snapshot() const;
  base::Result<void> restore(std::string_view doc);
  // Writes the state as it is now.
  base::Result<void> saveState();

 private:
  // A change of state that an answer waits for: the snapshots around it and
  // its number in the order of changes.
  struct Change {
    std::uint64_t gen = 0;
    std::string before, after;
  };

  // Caller holds mu_.
  void prune(const std::string& resource);
  void dispatch(net::ResponseWriter& w, net::Request& r, const base::Result<std::string>& body, const Current& cur);
  void metadata(net::ResponseWriter& w, net::Request& r, const Current& cur, bool resourceDoc);
  void registerClient(net::ResponseWriter& w, net::Request& r, const base::Result<std::string>& body,
                      const std::string& resource);
  void authorize(net::ResponseWriter& w, net::Request& r, const std::string& resource);
  void token(net::ResponseWriter& w, net::Request& r, const base::Result<std::string>& body,
             const std::string& resource);
  void issue(net::ResponseWriter& w, const std::string& clientId, const std::string& resource,
             const std::string& family);
  bool authenticate(net::Request& r, const std::vector<std::pair<std::string, std::string>>& form,
                    std::string& clientId);
  void revokeFamily(const std::string& family);
  // Removes the clients and all that is theirs, saved like any change.
  base::Result<std::vector<std::string>> revokeClients(const std::vector<std::string>& ids);
  void forgetFamily(const std::string& family);
  // Room for one more registration from `source`: false when that source
  // has its share of unapproved ones; a full table frees the slot of the
  // oldest unapproved registration. False when every registration is approved.
  bool makeRoomForClient(const std::string& source);
  // The same for an authorisation request: per client and per source shares
  // of undecided requests; a full table frees the oldest denied, else the
  // oldest undecided request. False when none of that makes room.
  bool makeRoomForRequest(const std::string& clientId, const std::string& source);
  std::string waitingPage(const grant& g) const;
  std::string snapshotLocked() const;
  base::Result<void> restoreLocked(std::string_view doc);
  void noteExpiry(SysTime t) {
    if (t < nextExpiry_) nextExpiry_ = t;
  }
  // Caller holds neither lock: seals and writes change.after unless a later
  // change is on disk already. False when the file could not be written.
  bool persist(const Change& change);
  base::Result<void> writeState(const std::string& inner);
  // Under saveMu_: writes the change's snapshot unless a later one is written already.
  base::Result<void> writeNewerLocked(const Change& change);

  mutable std::mutex mu_;
  ResourceFunc resource_;
  std::string provider_;
  NowFunc now_;
  std::map<std::string, client> clients_;
  std::map<std::string, grant> grants_;
  std::map<std::string, code> codes_;
  std::map<std::string, credential> access_;
  std::map<std::string, credential> refresh_;
  std::map<std::string, SysTime> revoked_;
  std::map<std::string, retired> retired_;  // by family
  std::string statePath_;                   // set at construction; read-only afterwards
  std::string legacyToken_;
  NewRequestFunc announce_;
  // The request the endpoint answer under way has just made, for announce_.
  std::optional<NewRequest> announced_;
  std::uint64_t stateGen_ = 0;  // changes made in memory so far

  std::mutex saveMu_;
  std::uint64_t savedGen_ = 0;  // the latest change whose state reached the file

  // Pruning is skipped while nothing can have expired and the resource is the
  // one the tables were last pruned for: the outcome is the same, and the
  // bearer check stays cheap with full tables.
  std::string prunedFor_;
  SysTime nextExpiry_ = SysTime::max();
  bool pruneAll_ = true;
};

// Who sent a request: the address cloudflared reports in "Cf-Connecting-Ip",
// believed only on a connection from the program's own tunnel client;
// otherwise the connection's own address.
std::string requesterAddress(const net::Request& r);
// Whether the request reached the program from this computer rather than
// through the tunnel.
bool requesterLocal(const net::Request& r);

// SHA-256 of the text as unpadded base64url (also the PKCE S256 transform).
std::string digest(std::string_view text);
// Public https URLs without port, user information or fragment: a web app's
// callback.
bool publicCallback(std::string_view uri);
// Redirect URIs a client may register: a web app's public https callback, or
// a native app's (RFC 8252): loopback http on 127.0.0.1, [::1] or localhost
// with any port, or a private-use scheme (one with a dot, or an editor's own:
// cursor, vscode, vscode-insiders, windsurf). Everything else is refused.
enum class CallbackKind { kRefused, kWeb, kLoopback, kPrivateScheme };
CallbackKind callbackKind(std::string_view uri);
inline bool nativeCallback(std::string_view uri) {
  const CallbackKind k = callbackKind(uri);
  return k == CallbackKind::kLoopback || k == CallbackKind::kPrivateScheme;
}
// Whether a redirect URI given at authorisation is the registered one: the
// same text, or for a loopback callback the same but for the port.
bool redirectMatches(std::string_view registered, std::string_view given);
// JSON answers: the four headers, the status, the object with ascending keys
// and a line feed.
void jsonResponse(net::ResponseWriter& w, int status, const base::json::Value& v);
void oauthError(net::ResponseWriter& w, int status, std::string_view code);

}  // namespace quickoauth
