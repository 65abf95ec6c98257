// The OAuth server's state file, the held-back answers that wait for it, and
// the owner's side of the approval flow.
#include <algorithm>
#include <map>
#include <set>

#include "base/time.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "quickoauth/server.h"
#include "secretstore/secretstore.h"

namespace quickoauth {

// What a state save names its temporary file: prefix and random suffix.
constexpr std::string_view kStateTempPrefix = ".oauth-state-";

namespace json = base::json;

namespace {

constexpr std::string_view kUnsupported = "不支持的 OAuth 通道";
constexpr std::string_view kCannotOpen = "无法读取本机 OAuth 授权状态";
constexpr std::string_view kTooLarge = "本机 OAuth 状态文件无法读取或过大";
constexpr std::string_view kBadOuter = "本机 OAuth 状态文件格式无效";
constexpr std::string_view kCannotDecrypt = "无法解密本机 OAuth 状态，请在原设备上使用原系统用户运行程序";
constexpr std::string_view kBadInner = "本机 OAuth 状态内容无效";
constexpr std::string_view kTunnelDown = "当前隧道不可用";
constexpr std::string_view kNoSuchRequest = "连接请求已过期或已处理";
constexpr std::string_view kSaveFailed = "保存 OAuth 授权失败，请检查本机数据目录权限";

// The offset is the one asked for t itself, not for the time of saving.
std::string Time(SysTime t) { return base::FormatRFC3339Nano(t, platform::LocalOffset(t)); }

// Serves both the grants table and the grant nested in each code. ReadGrant looks members up by
// these names, so a rename on one side alone would silently restore an empty field.
void WriteGrant(json::Writer& w, const grant& g) {
  w.BeginObject();
  w.Key("ID").String(g.ID);
  w.Key("Client").String(g.Client);
  w.Key("Redirect").String(g.Redirect);
  w.Key("State").String(g.State);
  w.Key("Challenge").String(g.Challenge);
  w.Key("Resource").String(g.Resource);
  w.Key("Decision").String(g.Decision);
  w.Key("Expires").String(Time(g.Expires));
  w.Key("MatchCode").String(g.MatchCode);
  w.Key("RemoteAddr").String(g.RemoteAddr);
  w.Key("UserAgent").String(g.UserAgent);
  w.Key("Local").Bool(g.Local);
  w.EndObject();
}

// Keys are token digests, as Wrap looks them up, so the tokens themselves do not enter the
// document.
void WriteCredentials(json::Writer& w, const std::map<std::string, credential>& table) {
  w.BeginObject();
  for (const auto& [k, c] : table) {
    w.Key(k).BeginObject();
    w.Key("Client").String(c.Client);
    w.Key("Resource").String(c.Resource);
    w.Key("Family").String(c.Family);
    w.Key("Expires").String(Time(c.Expires));
    w.Key("Used").Bool(c.Used);
    w.EndObject();
  }
  w.EndObject();
}

// Records decode leniently (json::DecodeString and friends): names match
// ignoring case, absent or null members keep their zero value, any other type
// mismatch fails.
using json::DecodeBool;
using json::DecodeString;

// An absent member succeeds and leaves out untouched. That is how a client saved without
// ApprovedAt or LastUsed comes back with zero times; text that does not parse is a failure, not a
// zero.
bool Stamp(const json::Value& obj, std::string_view name, SysTime& out) {
  const json::Value* v = obj.FindFold(name);
  if (!v) return true;
  if (!v->IsString()) return false;
  auto t = base::ParseRFC3339(v->AsString());
  if (!t) return false;
  out = *t;
  return true;
}

// The chain stops at the first bad member and can leave g half filled, so a caller must drop the
// record on false, as ReadTable does.
bool ReadGrant(const json::Value& v, grant& g) {
  return v.IsObject() && DecodeString(v, "ID", g.ID) && DecodeString(v, "Client", g.Client) &&
         DecodeString(v, "Redirect", g.Redirect) && DecodeString(v, "State", g.State) &&
         DecodeString(v, "Challenge", g.Challenge) && DecodeString(v, "Resource", g.Resource) &&
         DecodeString(v, "Decision", g.Decision) && Stamp(v, "Expires", g.Expires) &&
         DecodeString(v, "MatchCode", g.MatchCode) && DecodeString(v, "RemoteAddr", g.RemoteAddr) &&
         DecodeString(v, "UserAgent", g.UserAgent) && DecodeBool(v, "Local", g.Local);
}

bool ReadClient(const json::Value& v, client& c) {
  return v.IsObject() && DecodeString(v, "Name", c.Name) && DecodeString(v, "Method", c.Method) &&
         DecodeString(v, "SecretHash", c.SecretHash) && DecodeString(v, "Resource", c.Resource) &&
         json::DecodeStrings(v, "Redirects", c.Redirects) && Stamp(v, "Expires", c.Expires) &&
         DecodeString(v, "RemoteAddr", c.RemoteAddr) && DecodeBool(v, "Approved", c.Approved) &&
         Stamp(v, "ApprovedAt", c.ApprovedAt) && Stamp(v, "LastUsed", c.LastUsed);
}

bool ReadCode(const json::Value& v, code& c) {
  if (!v.IsObject() || !Stamp(v, "Expires", c.Expires) || !DecodeString(v, "Family", c.Family)) return false;
  const json::Value* g = v.FindFold("Grant");
  // A code without a Grant member is accepted with an empty grant; one that is present must
  // decode.
  return !g || ReadGrant(*g, c.Grant);
}

bool ReadCredential(const json::Value& v, credential& c) {
  return v.IsObject() && DecodeString(v, "Client", c.Client) && DecodeString(v, "Resource", c.Resource) &&
         DecodeString(v, "Family", c.Family) && Stamp(v, "Expires", c.Expires) && DecodeBool(v, "Used", c.Used);
}

// A list over the per-family limit fails the whole restore instead of being cut down.
bool ReadRetired(const json::Value& v, retired& r) {
  return v.IsObject() && DecodeString(v, "Client", r.Client) && json::DecodeStrings(v, "Digests", r.Digests) &&
         r.Digests.size() <= kMaxRetiredPerFamily;
}

// A table object: present, an object, every entry decoded. Later duplicates win.
template <class T, class F>
bool ReadTable(const json::Value& doc, std::string_view name, std::map<std::string, T>& out, F read) {
  const json::Value* t = doc.FindFold(name);
  if (!t || !t->IsObject()) return false;
  for (const auto& [k, v] : t->Members()) {
    T rec{};
    // A null entry still counts: its key is kept with a default record.
    if (v.IsNull()) {
      out[k] = rec;
      continue;
    }
    // One bad entry fails the table, with earlier entries already in out. Callers therefore pass a
    // local map, never a live one.
    if (!read(v, rec)) return false;
    out[k] = std::move(rec);
  }
  return true;
}

}  // namespace

// Builds the server and loads its saved state in layers: file, outer JSON, unsealed text, then
// restore. Only a missing file yields an empty server. Any other failure returns an error, because
// a server that started empty would replace the existing file at its next save.
base::Result<std::unique_ptr<Server>> Server::NewPersistentForProvider(ResourceFunc resource, std::string provider,
                                                                       const std::string& dataDir, NowFunc now) {
  // The name becomes part of the file name below, so only these three fixed words may get that
  // far.
  if (provider != "quick" && provider != "cpolar" && provider != "natapp") {
    return base::Fail(std::string(kUnsupported));
  }
  auto s = std::make_unique<Server>(std::move(resource), provider, std::move(now));
  s->statePath_ = platform::Join(dataDir, "oauth-state-" + provider + ".json");
  // A save cut short by a kill leaves its temporary file behind.
  (void)platform::RemoveStaleTempFiles(dataDir, kStateTempPrefix, platform::kAbandonedTempAge);
  // Asking for one byte beyond the limit lets the size check below tell a file of exactly
  // kMaxStateFile bytes, which is accepted, from a longer one.
  auto data = platform::ReadFileUpTo(s->statePath_, kMaxStateFile + 1);
  if (!data) {
    if (data.error().Is(platform::kFileNotExist)) return s;
    // An open that fails for another reason and a failed read look alike here;
    // both mean the file is there but cannot be used.
    if (data.error().Text().starts_with("open ")) return base::Fail(std::string(kCannotOpen));
    return base::Fail(std::string(kTooLarge));
  }
  if (data->size() > kMaxStateFile) return base::Fail(std::string(kTooLarge));
  auto outer = json::Parse(*data);
  if (!outer || !outer->IsObject()) return base::Fail(std::string(kBadOuter));
  const json::Value* version = outer->FindFold("version");
  const json::Value* sealed = outer->FindFold("dpapi");
  // The outer object is only an envelope, with its own version number; the inner document carries
  // another, which restoreLocked checks.
  if (!version || version->AsInt64() != 1 || (sealed && !sealed->IsString()) || !sealed || sealed->AsString().empty()) {
    return base::Fail(std::string(kBadOuter));
  }
  auto inner = secretstore::Unprotect(sealed->AsString());
  if (!inner) return base::Fail(std::string(kCannotDecrypt));
  if (auto r = s->restore(*inner); !r) return base::Fail(r.error());
  return s;
}

std::string Server::snapshot() const {
  std::lock_guard lock(mu_);
  return snapshotLocked();
}

// The caller must hold mu_, so that all tables come from the same moment. The result is both what
// gets sealed into the file and what persist feeds back to restoreLocked to undo a change, so a
// field left out here is lost in both cases.
std::string Server::snapshotLocked() const {
  json::WriteOptions o;
  o.escapeLineSeparators = true;
  json::Writer w(o);
  w.BeginObject();
  w.Key("version").Int(1);
  w.Key("provider").String(provider_);
  w.Key("clients").BeginObject();
  for (const auto& [id, c] : clients_) {
    w.Key(id).BeginObject();
    w.Key("Name").String(c.Name);
    w.Key("Method").String(c.Method);
    w.Key("SecretHash").String(c.SecretHash);
    w.Key("Resource").String(c.Resource);
    w.Key("Redirects").BeginArray();
    for (const auto& r : c.Redirects) w.String(r);
    w.EndArray();
    w.Key("Expires").String(Time(c.Expires));
    w.Key("RemoteAddr").String(c.RemoteAddr);
    w.Key("Approved").Bool(c.Approved);
    // The two optional times are left out when unset, and Stamp then leaves them zero on reading.
    if (c.ApprovedAt != SysTime{}) w.Key("ApprovedAt").String(Time(c.ApprovedAt));
    if (c.LastUsed != SysTime{}) w.Key("LastUsed").String(Time(c.LastUsed));
    w.EndObject();
  }
  w.EndObject();
  w.Key("grants").BeginObject();
  for (const auto& [id, g] : grants_) {
    w.Key(id);
    WriteGrant(w, g);
  }
  w.EndObject();
  w.Key("codes").BeginObject();
  for (const auto& [d, c] : codes_) {
    w.Key(d).BeginObject();
    w.Key("Grant");
    WriteGrant(w, c.Grant);
    w.Key("Expires").String(Time(c.Expires));
    w.Key("Family").String(c.Family);
    w.EndObject();
  }
  w.EndObject();
  w.Key("access");
  WriteCredentials(w, access_);
  w.Key("refresh");
  WriteCredentials(w, refresh_);
  w.Key("revoked").BeginObject();
  for (const auto& [family, until] : revoked_) w.Key(family).String(Time(until));
  w.EndObject();
  w.Key("retired").BeginObject();
  for (const auto& [family, r] : retired_) {
    w.Key(family).BeginObject();
    w.Key("Client").String(r.Client);
    w.Key("Digests").BeginArray();
    for (const auto& d : r.Digests) w.String(d);
    w.EndArray();
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  return w.Take();
}

base::Result<void> Server::restore(std::string_view doc) {
  std::lock_guard lock(mu_);
  return restoreLocked(doc);
}

// Replaces all tables or none: everything is decoded into local maps first, and any failure
// returns before a member is touched. The caller must hold mu_. It serves the load at start as
// well as the undo in persist.
base::Result<void> Server::restoreLocked(std::string_view doc) {
  auto bad = [] { return base::Fail(std::string(kBadInner)); };
  auto v = json::Parse(doc);
  if (!v || !v->IsObject()) return bad();
  const json::Value* version = v->FindFold("version");
  const json::Value* provider = v->FindFold("provider");
  // A document saved for another provider is refused even if it lies under this provider's file
  // name.
  if (!version || version->AsInt64() != 1 || !provider || !provider->IsString() || provider->AsString() != provider_) {
    return bad();
  }
  std::map<std::string, client> clients;
  std::map<std::string, grant> grants;
  std::map<std::string, code> codes;
  std::map<std::string, credential> access, refresh;
  std::map<std::string, SysTime> revoked;
  std::map<std::string, retired> retiredTable;
  // These five tables must be present, even if empty; snapshotLocked writes each of them every
  // time.
  if (!ReadTable(*v, "clients", clients, ReadClient) || !ReadTable(*v, "grants", grants, ReadGrant) ||
      !ReadTable(*v, "codes", codes, ReadCode) || !ReadTable(*v, "access", access, ReadCredential) ||
      !ReadTable(*v, "refresh", refresh, ReadCredential)) {
    return bad();
  }
  const json::Value* rv = v->FindFold("revoked");
  if (!rv || !rv->IsObject()) return bad();
  for (const auto& [family, until] : rv->Members()) {
    if (until.IsNull()) {
      revoked[family] = SysTime{};
      continue;
    }
    if (!until.IsString()) return bad();
    auto t = base::ParseRFC3339(until.AsString());
    if (!t) return bad();
    revoked[family] = *t;
  }
  // Absent in files from before redeemed refresh tokens were kept apart.
  if (v->FindFold("retired") && !ReadTable(*v, "retired", retiredTable, ReadRetired)) return bad();
  // The limits apply to the tables as read, before the move below, so refresh records marked Used
  // still count towards kMaxRefresh here.
  if (clients.size() > kMaxClients || grants.size() > kMaxGrants || codes.size() > kMaxCodes ||
      access.size() > kMaxAccess || refresh.size() > kMaxRefresh || retiredTable.size() > kMaxRefresh) {
    return bad();
  }
  // Such files kept a redeemed token as a whole record marked Used: it moves
  // to its family's list, oldest first.
  std::vector<std::pair<std::string, credential>> used;
  // Each record is copied to used before the predicate returns true, since erase_if destroys it
  // afterwards. What stays in refresh are the tokens not yet redeemed.
  std::erase_if(refresh, [&](const auto& kv) {
    if (kv.second.Used) used.emplace_back(kv.first, kv.second);
    return kv.second.Used;
  });
  // Expiry stands in for age, so each family's digests are appended in ascending order of expiry.
  std::sort(used.begin(), used.end(), [](const auto& a, const auto& b) { return a.second.Expires < b.second.Expires; });
  for (const auto& [d, c] : used) {
    retired& past = retiredTable[c.Family];
    past.Client = c.Client;
    past.Digests.push_back(d);
    // The front is the oldest entry, so the newest digests survive. With a limit of 2, digests
    // expiring at 1, 2 and 3 would leave those of 2 and 3.
    if (past.Digests.size() > kMaxRetiredPerFamily) past.Digests.erase(past.Digests.begin());
  }
  // All checks are behind us; from here on there are only moves, so no half-restored state can be
  // returned as an error.
  clients_ = std::move(clients);
  grants_ = std::move(grants);
  codes_ = std::move(codes);
  access_ = std::move(access);
  refresh_ = std::move(refresh);
  revoked_ = std::move(revoked);
  retired_ = std::move(retiredTable);
  pruneAll_ = true;  // what came from outside is checked in full next time
  return {};
}

// Saves memory as it stands, under a generation of its own. There is no before copy, so a failed
// write is reported and nothing is undone.
base::Result<void> Server::saveState() {
  Change change;
  {
    std::lock_guard lock(mu_);
    change.gen = ++stateGen_;
    change.after = snapshotLocked();
  }
  if (statePath_.empty()) return {};
  // mu_ is already released, so other requests go on during the write. A later change may reach
  // the file first, which writeNewerLocked allows for.
  std::lock_guard save(saveMu_);
  return writeNewerLocked(change);
}

// The caller must hold saveMu_, which guards savedGen_ and the file. If changes 5 and 6 are made
// and 6 is written first, savedGen_ is 6 and the save of 5 returns success without writing:
// snapshot 6 was taken later from the same memory.
base::Result<void> Server::writeNewerLocked(const Change& change) {
  if (savedGen_ >= change.gen) return {};
  if (auto written = writeState(change.after); !written) return written;
  // Raised only after a successful write; otherwise a failed generation would pass for saved.
  savedGen_ = change.gen;
  return {};
}

// Seals the inner document and wraps it in the envelope that NewPersistentForProvider opens. If
// sealing fails, the existing file is left as it was.
base::Result<void> Server::writeState(const std::string& inner) {
  auto sealed = secretstore::Protect(inner);
  if (!sealed) return base::Fail(sealed.error());
  json::Writer w;
  w.BeginObject();
  w.Key("version").Int(1);
  w.Key("dpapi").String(*sealed);
  w.EndObject();
  if (auto r = platform::MkdirAll(platform::Dir(statePath_), 0700); !r) return r;
  // The prefix must be the one given to RemoveStaleTempFiles at start, or leftovers of interrupted
  // saves would not be found.
  return platform::WriteFileAtomic(statePath_, w.str(), kStateTempPrefix);
}

// Saves run one at a time, each with its own snapshot, so the file always holds
// a state that was whole in memory; one that finds a later change already
// written has nothing to add, and an earlier snapshot never follows a later one.
bool Server::persist(const Change& change) {
  // saveMu_ is taken before mu_, here and in Decide. Code that waited for saveMu_ while holding
  // mu_ could deadlock with either.
  std::lock_guard save(saveMu_);
  if (writeNewerLocked(change)) return true;
  // Undo the change unless another has been made on top of it since; that
  // one's own save then decides what the file holds.
  std::lock_guard lock(mu_);
  // If this change is 7 and stateGen_ is still 7, the before copy is put back. If it is already 8,
  // restoring that copy would also wipe out change 8.
  if (stateGen_ == change.gen) {
    (void)restoreLocked(change.before);
    // The undo is a change too, so it gets a number of its own and the failed one no longer counts
    // as current.
    ++stateGen_;
  }
  return false;
}

json::Value ToJSON(const quickoauth::Pending& p) {
  return json::Value::Object({{"id", json::Value::String(p.id)},
                              {"client_name", json::Value::String(p.client_name)},
                              {"redirect_uri", json::Value::String(p.redirect_uri)},
                              {"resource", json::Value::String(p.resource)},
                              {"expires", json::Value::String(p.expires)},
                              {"match_code", json::Value::String(p.match_code)},
                              {"remote_addr", json::Value::String(p.remote_addr)},
                              {"user_agent", json::Value::String(p.user_agent)},
                              {"requester_local", json::Value::Bool(p.requester_local)},
                              {"look_alike", json::Value::Bool(p.look_alike)},
                              {"native", json::Value::Bool(p.native)}});
}

// Lists the requests that still await the owner, each with a look_alike flag when another client
// could be mistaken for this one. Without a usable tunnel the list is empty.
std::vector<quickoauth::Pending> Server::Pending() {
  std::vector<quickoauth::Pending> out;
  Current cur = current();
  if (!cur.ok) return out;
  std::lock_guard lock(mu_);
  prune(cur.resource);
  // An unknown client gives an empty name, which alike must not treat as a match between two
  // nameless clients.
  auto nameOf = [&](const std::string& clientId) {
    auto c = clients_.find(clientId);
    return c == clients_.end() ? std::string() : c->second.Name;
  };
  // Clients the owner has let in before, and requests allowed but not yet collected.
  std::set<std::string> approved;
  for (const auto& [id, c] : clients_) {
    if (c.Approved) approved.insert(id);
  }
  for (const auto& [id, g] : grants_) {
    if (g.Decision == "allow") approved.insert(g.Client);
  }
  for (const auto& [id, g] : grants_) {
    // A decided request stays in grants_ until the waiting page collects it, but there is nothing
    // left for the owner to do.
    if (!g.Decision.empty()) continue;
    quickoauth::Pending p{g.ID,         nameOf(g.Client), g.Redirect,  g.Resource, base::FormatRFC3339(g.Expires),
                          g.MatchCode, g.RemoteAddr,       g.UserAgent, g.Local};
    p.native = nativeCallback(g.Redirect);
    // True when a different client shares the shown name or the callback. An empty otherRedirect
    // means there is no particular request to compare, so all callbacks registered by that client
    // are searched instead. A second request from the same client is never alike.
    auto alike = [&](const std::string& otherClient, const std::string& otherRedirect) {
      if (otherClient == g.Client) return false;
      if (!p.client_name.empty() && nameOf(otherClient) == p.client_name) return true;
      if (otherRedirect == g.Redirect) return true;
      auto c = clients_.find(otherClient);
      return otherRedirect.empty() && c != clients_.end() &&
             std::find(c->second.Redirects.begin(), c->second.Redirects.end(), g.Redirect) != c->second.Redirects.end();
    };
    for (const auto& [otherId, other] : grants_) {
      // Denied requests do not count; undecided and allowed ones do.
      if (otherId != id && (other.Decision.empty() || other.Decision == "allow") && alike(other.Client, other.Redirect)) {
        p.look_alike = true;
      }
    }
    for (const auto& client : approved) {
      // Covers approved clients even when they have no request open at the moment.
      if (alike(client, "")) p.look_alike = true;
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Records the owner's answer and saves it. The redirect itself is left to authorize, which reads
// Decision when the waiting page next reloads, within about a second, and then erases the grant.
base::Result<void> Server::Decide(std::string_view id, bool allow) {
  Current cur = current();
  if (!cur.ok) return base::Fail(std::string(kTunnelDown));
  const std::string decision = allow ? "allow" : "deny";
  Change change;
  {
    std::lock_guard lock(mu_);
    prune(cur.resource);
    auto it = grants_.find(std::string(id));
    // A decision is final: a second call for the same id fails here, with the same answer as an id
    // that is gone.
    if (it == grants_.end() || !it->second.Decision.empty()) return base::Fail(std::string(kNoSuchRequest));
    if (!statePath_.empty()) change.before = snapshotLocked();
    it->second.Decision = decision;
    if (!statePath_.empty()) {
      change.after = snapshotLocked();
      // Number and snapshot are taken in the same hold of mu_ that set the decision, so no other
      // change can slip in between.
      change.gen = ++stateGen_;
    }
  }
  if (change.gen == 0) return {};
  std::lock_guard save(saveMu_);
  if (writeNewerLocked(change)) return {};
  // Only this decision is undone: other changes made meanwhile stay.
  std::lock_guard lock(mu_);
  // The grant is looked up again because mu_ was free during the write: it may have been erased,
  // or the whole table replaced by an undo in persist, and the earlier iterator would be invalid.
  if (auto it = grants_.find(std::string(id)); it != grants_.end() && it->second.Decision == decision) {
    it->second.Decision.clear();
    // Clearing the decision alters the state again, so an older change that fails must not take
    // itself for the latest and restore its before copy over this.
    ++stateGen_;
  }
  return base::Fail(std::string(kSaveFailed));
}

}  // namespace quickoauth
