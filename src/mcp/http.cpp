/*
 * Serves both protocol eras at one path and passes the parsed messages to Server::Dispatch. Post
 * picks the route: a stateless request gets a Session that lives for one call, initialize mints an
 * HTTPSession that Admit enters in the table, and other messages look theirs up by id and
 * principal. Both eras meet in Run, which ties the call to its client and owner, makes tool calls
 * wait in Slots, and lets Answer become an event stream when a message must go out first. The
 * table and its use counts share mu_, and a successful Find must be paired with Done.
 */
#include "mcp/http.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/encoding.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"

namespace mcp {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kVersionHeader = "MCP-Protocol-Version";
constexpr std::string_view kMethodHeader = "Mcp-Method";
constexpr std::string_view kNameHeader = "Mcp-Name";
// Assumed for a session-era request that names no version.
constexpr std::string_view kDefaultSessionVersion = "2025-03-26";

// Header values are compared without surrounding blanks.
std::string_view TrimHeader(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// A header that is present but blank gives an empty view, not nullopt, so callers that test for
// absence still go on to compare or look up the empty text.
std::optional<std::string_view> HeaderValue(const net::Request& r, std::string_view name) {
  auto v = r.Header().Get(name);
  if (!v) return std::nullopt;
  return TrimHeader(*v);
}

// Standard base64 with padding, one decoding per text.
std::optional<std::string> DecodeBase64Std(std::string_view s) {
  // The length must include the padding: "YWI=" passes, loses its '=' below and decodes as "YWI"
  // to "ab". An empty text is refused, not decoded to an empty string.
  if (s.empty() || s.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && !s.empty() && s[s.size() - 1 - pad] == '=') ++pad;
  std::string url(s.substr(0, s.size() - pad));
  // The decoder takes the URL alphabet, so '+' and '/' are translated first. A '-' or '_' already
  // present is refused, or two spellings would decode alike. A '=' still here stood before the
  // padding, as in "A===", of which two are stripped and "A=" is left.
  for (char& c : url) {
    if (c == '+') {
      c = '-';
    } else if (c == '/') {
      c = '_';
    } else if (c == '-' || c == '_' || c == '=') {
      return std::nullopt;
    }
  }
  auto out = base::Base64URLDecode(url, base::Base64Mode::kStrict);
  if (!out) return std::nullopt;
  return *out;
}

// A header that may carry its value as "=?base64?<text>?=": the decoded text,
// or nothing when the wrapped text is not valid base64. Anything not wrapped
// on both ends is taken literally.
std::optional<std::string> HeaderText(std::string_view v) {
  constexpr std::string_view kOpen = "=?base64?", kClose = "?=";
  // The size test keeps the two marks from sharing a '?': "=?base64?=" has 10 characters, fewer
  // than 9 + 2, and is taken literally; without the test the length below would wrap around.
  // "=?base64?YWJj?=" has 15, so the 4 in the middle are decoded, giving "abc".
  if (v.size() >= kOpen.size() + kClose.size() && v.starts_with(kOpen) && v.ends_with(kClose)) {
    return DecodeBase64Std(v.substr(kOpen.size(), v.size() - kOpen.size() - kClose.size()));
  }
  return std::string(v);
}

const Json* Member(const Json& obj, std::string_view key) { return obj.IsObject() ? obj.Find(key) : nullptr; }

// The request's params._meta, if any.
const Json* MetaOf(const Json& msg) {
  const Json* params = Member(msg, "params");
  return params ? Member(*params, "_meta") : nullptr;
}

// An id of another type, null included, counts as absent; errors written with the resulting null
// pointer carry a null id.
const Json* ReadableId(const Json& msg) {
  const Json* id = Member(msg, "id");
  return id && (id->IsString() || id->IsNumber()) ? id : nullptr;
}

void WriteJSON(net::ResponseWriter& w, int status, std::string_view body) {
  // Headers must be set before WriteHeader sends the status. A failed body write is ignored, since
  // the status can no longer be changed.
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);
}

void WriteError(net::ResponseWriter& w, int status, const Json* id, int code, std::string_view message) {
  WriteJSON(w, status, Server::ErrorResponse(id, code, message));
}

void Accepted(net::ResponseWriter& w) { w.WriteHeader(202); }

void NotAllowed(net::ResponseWriter& w, std::string_view allow) {
  w.Header().Set("Allow", allow);
  net::Error(w, "Method Not Allowed", 405);
}

// Counts the tool calls running at once; a call waits for a turn as long as
// its context lives.
class Slots {
 public:
  explicit Slots(size_t n) : free_(n) {}
  bool Acquire(const base::Context& ctx) {
    std::unique_lock l(mu_);
    // The wait ends on a free slot or on a stop request, so free_ is looked at again to tell
    // which. A cancelled context still gets a slot if one is free at that moment.
    cv_.wait(l, ctx.StopToken(), [&] { return free_ > 0; });
    if (free_ == 0) return false;
    --free_;
    return true;
  }
  void Release() {
    {
      std::lock_guard l(mu_);
      ++free_;
    }
    // One slot came free, so one waiter is woken, and after the lock is dropped so that it does
    // not wake into a held mutex.
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  size_t free_;
};

// The answer to one request: JSON, or an event stream once a message tied to
// the request has to go out before the answer.
class Answer {
 public:
  explicit Answer(net::ResponseWriter& w) : w_(w) {}

  bool Related(std::string_view message) {
    std::lock_guard l(mu_);
    if (failed_) return false;
    // The first related message commits the response to status 200 and an event stream; a status
    // given to Final later has no effect.
    if (!streaming_) {
      w_.Header().Set("Content-Type", "text/event-stream");
      w_.Header().Set("Cache-Control", "no-cache");
      w_.Header().Set("X-Accel-Buffering", "no");
      w_.WriteHeader(200);
      streaming_ = true;
    }
    // A failed write is remembered, so later messages and the final answer are not tried on a
    // broken stream. The false returned here reaches the tool through CallToolRequest::Progress.
    if (!Event(message)) failed_ = true;
    return !failed_;
  }

  void Final(int status, std::string_view body) {
    std::lock_guard l(mu_);
    if (streaming_) {
      if (!failed_) (void)Event(body);
      return;
    }
    WriteJSON(w_, status, body);
  }

 private:
  bool Event(std::string_view message) {
    std::string e;
    // The framing adds 23 bytes (21 before the message, 2 after), so 24 spare bytes avoid a second
    // allocation. The message must be a single line, because a line break ends the data field.
    e.reserve(message.size() + 24);
    e.append("event: message\ndata: ").append(message).append("\n\n");
    return w_.Write(e) && w_.Flush();
  }

  net::ResponseWriter& w_;
  std::mutex mu_;
  bool streaming_ = false;
  bool failed_ = false;
};

// A client of the session era, from its initialize to its DELETE (or until it
// has been idle too long, or pushed out by newer ones).
class HTTPSession : public Session {
 public:
  HTTPSession(std::string id, std::string principal, const base::Context& parent) : id_(std::move(id)) {
    SetPrincipal(std::move(principal));
    // The context descends from the transport's, not from the initialize request's, so the session
    // outlives that request and still ends when the transport closes.
    std::tie(ctx_, cancel_) = base::WithCancel(parent);
  }
  // Covers sessions that were never admitted, or were dropped without End; cancelling again after
  // End is expected.
  ~HTTPSession() override { cancel_(); }
  const std::string& Id() const { return id_; }
  const base::Context& Context() const { return ctx_; }
  void End() { cancel_(); }

  // Guarded by the transport's table lock.
  Clock::time_point lastUsed = Clock::now();
  // Calls now between Find and Done. Above zero it shields the session from idle expiry and from
  // eviction by Admit, but not from DELETE, EndPrincipal or Close.
  int active = 0;

 private:
  std::string id_;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

}  // namespace

class HTTPTransport::Impl {
 public:
  // The slot count reads opts_, not the moved-from parameter, which works because opts_ is
  // declared before slots_. Zero workers is raised to one, or a tool call would wait for a slot
  // that cannot come free.
  Impl(Server& server, HTTPOptions opts) : server_(server), opts_(std::move(opts)), slots_(std::max<size_t>(opts_.workers, 1)) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  }

  void Serve(net::ResponseWriter& w, net::Request& r) {
    if (r.Path() != opts_.endpointPath) {
      net::NotFound(w, r);
      return;
    }
    if (ctx_.Done()) {
      net::Error(w, "Service Unavailable", 503);
      return;
    }
    const std::string& method = r.Method();
    if (method == "POST") {
      Post(w, r);
    } else if (method == "DELETE") {
      Delete(w, r);
    } else {
      // No standalone stream for server messages: nothing of ours needs one.
      NotAllowed(w, "POST, DELETE");
    }
  }

  void Close() {
    // Cancelling comes before the table is emptied: Admit checks ctx_ under mu_, so a session
    // either got in before the swap and is ended below, or is refused. A second Close finds an
    // empty table.
    cancel_();
    std::map<std::string, std::shared_ptr<HTTPSession>> sessions;
    {
      std::lock_guard l(mu_);
      sessions.swap(sessions_);
    }
    for (auto& [id, s] : sessions) s->End();
  }

  size_t Sessions() {
    std::lock_guard l(mu_);
    return sessions_.size();
  }

  size_t SessionsOf(const std::string& principal) {
    std::lock_guard l(mu_);
    // Unlike Sessions, which counts the table as it stands, this first drops sessions past their
    // idle limit.
    Expire(Clock::now());
    return static_cast<size_t>(std::count_if(sessions_.begin(), sessions_.end(),
                                             [&](const auto& kv) { return kv.second->Principal() == principal; }));
  }

  void EndPrincipal(const std::string& principal) {
    std::vector<std::shared_ptr<HTTPSession>> ended;
    {
      std::lock_guard l(mu_);
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (it->second->Principal() == principal) {
          // The copy keeps the session alive past its erasure, so End can run after the lock is
          // gone.
          ended.push_back(it->second);
          it = sessions_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& s : ended) s->End();  // outside the lock, as DELETE does
  }

 private:
  // A version outside the session-era list counts as stateless even if nobody knows it; Stateless
  // can then name the supported versions. A missing header does not count.
  static bool StatelessHeader(const net::Request& r) {
    auto v = HeaderValue(r, kVersionHeader);
    return v && !IsSessionVersion(*v);
  }

  void Delete(net::ResponseWriter& w, net::Request& r) {
    auto id = HeaderValue(r, kSessionHeader);
    if (StatelessHeader(r) || !id) {
      NotAllowed(w, "POST");
      return;
    }
    std::shared_ptr<HTTPSession> s;
    {
      std::lock_guard l(mu_);
      auto it = sessions_.find(std::string(*id));
      // A session of another principal is treated like an unknown id, so the 404 does not reveal
      // that it exists.
      if (it != sessions_.end() && it->second->Principal() == r.Principal()) {
        s = it->second;
        sessions_.erase(it);
      }
    }
    if (!s) {
      WriteError(w, 404, nullptr, kInvalidRequest, "Session not found");
      return;
    }
    s->End();  // its calls in progress end with it
    w.WriteHeader(200);
  }

  void Post(net::ResponseWriter& w, net::Request& r) {
    auto body = r.ReadBody(opts_.maxBody);
    if (!body) {
      if (body.error().Is(net::kBodyTooLarge)) {
        WriteError(w, 413, nullptr, kInvalidRequest, "Invalid Request: message too large");
      } else {
        WriteError(w, 400, nullptr, kParseError, "Parse error");
      }
      return;
    }
    auto parsed = base::json::Parse(*body);
    if (!parsed) {
      WriteError(w, 400, nullptr, kParseError, "Parse error");
      return;
    }
    const Json& msg = *parsed;
    if (msg.IsArray()) {
      WriteError(w, 400, nullptr, kInvalidRequest, "Invalid Request: batches are not supported");
      return;
    }
    if (!msg.IsObject()) {
      WriteError(w, 400, nullptr, kInvalidRequest, "Invalid Request");
      return;
    }
    const Json* meta = MetaOf(msg);
    // Version metadata in the body is enough to choose this route without the header; Stateless
    // then reports the missing header instead of asking for a session id.
    if (StatelessHeader(r) || (meta && Member(*meta, kMetaProtocolVersion))) {
      Stateless(w, r, msg);
      return;
    }
    const Json* method = Member(msg, "method");
    // Must come before the session lookup, as a client that is only now initializing has no id to
    // send.
    if (method && method->IsString() && method->AsString() == "initialize") {
      Initialize(w, r, msg);
      return;
    }
    auto id = HeaderValue(r, kSessionHeader);
    if (!id) {
      WriteError(w, 400, ReadableId(msg), kInvalidRequest, "Bad Request: Mcp-Session-Id header is required");
      return;
    }
    auto s = Find(std::string(*id), r.Principal());
    if (!s) {
      WriteError(w, 404, ReadableId(msg), kInvalidRequest, "Session not found");
      return;
    }
    // Find has counted this call in active, and s keeps the session alive even if DELETE takes it
    // out of the table meanwhile. Done must follow, or the session could no longer expire.
    Run(w, r, *s, msg, s->Context(), false);
    Done(*s);
  }

  void Initialize(net::ResponseWriter& w, net::Request& r, const Json& msg) {
    auto id = base::RandomHex(16);
    if (!id) {
      WriteError(w, 500, ReadableId(msg), kInternalError, "Internal error");
      return;
    }
    auto s = std::make_shared<HTTPSession>(*id, r.Principal(), ctx_);
    auto reply = server_.Dispatch(*s, msg, r.Context());
    if (!reply) {  // initialize sent as a notification
      Accepted(w);
      return;
    }
    // The session enters the table only after a successful handshake. A failed one is answered
    // with 200 and the error in the body, gets no session header, and its session dies on return.
    if (reply->error == 0) {
      if (!Admit(s)) {
        WriteError(w, 503, ReadableId(msg), kInternalError, "Server busy: too many sessions");
        return;
      }
      w.Header().Set(kSessionHeader, s->Id());
    }
    WriteJSON(w, 200, reply->body);
  }

  void Stateless(net::ResponseWriter& w, net::Request& r, const Json& msg) {
    const Json* id = ReadableId(msg);
    const Json* method = Member(msg, "method");
    // An id that is null or of another type lands here too. A notifications/cancelled is accepted
    // without reaching Dispatch; a stateless call is cancelled by the client dropping its request.
    if (!id || !method) {  // notifications and responses: nothing to answer
      Accepted(w);
      return;
    }
    auto header = HeaderValue(r, kVersionHeader);
    if (!header) {
      WriteError(w, 400, id, kHeaderMismatch, "Missing MCP-Protocol-Version header");
      return;
    }
    const Json* params = Member(msg, "params");
    const Json* meta = MetaOf(msg);
    const Json* version = meta ? Member(*meta, kMetaProtocolVersion) : nullptr;
    const Json* caps = meta ? Member(*meta, kMetaClientCapabilities) : nullptr;
    if (!version || !version->IsString() || !caps || !caps->IsObject()) {
      WriteError(w, 400, id, kInvalidParams,
                 "Invalid params: _meta must carry the protocol version and the client capabilities");
      return;
    }
    if (*header != version->AsString()) {
      WriteError(w, 400, id, kHeaderMismatch,
                 "Header mismatch: MCP-Protocol-Version header value '" + std::string(*header) +
                     "' does not match body value '" + version->AsString() + "'");
      return;
    }
    // Tested after header and body agree, so "requested" is the version both of them named.
    if (!IsStatelessVersion(version->AsString())) {
      Json supported = Json::Array();
      for (std::string_view v : kAllVersions) supported.Items().push_back(Json::String(std::string(v)));
      Json data = Json::Object();
      data.Add("supported", std::move(supported));
      data.Add("requested", *version);
      WriteJSON(w, 400, ErrorResponseWithData(id, kUnsupportedVersion, "Unsupported protocol version", data));
      return;
    }
    if (!method->IsString()) {
      WriteError(w, 400, id, kInvalidRequest, "Invalid Request");
      return;
    }
    const std::string& name = method->AsString();
    if (auto bad = HeaderMismatch(r, name, params)) {
      WriteError(w, 400, id, kHeaderMismatch, *bad);
      return;
    }
    if (!Server::StatelessMethod(name)) {
      WriteError(w, 404, id, kMethodNotFound, "Method not found: " + name);
      return;
    }
    // Lives on the stack for this one call. The protocol version set here makes Session::Stateless
    // true, which selects Dispatch's stateless branch.
    Session s;
    s.SetPrincipal(r.Principal());
    s.SetProtocolVersion(version->AsString());
    s.MarkInitialized();
    // meta cannot be null here, since version was found in it.
    if (const Json* info = Member(*meta, kMetaClientInfo); info && info->IsObject()) {
      ClientInfo ci;
      if (const Json* n = info->Find("name"); n && n->IsString()) ci.name = n->AsString();
      if (const Json* v = info->Find("version"); v && v->IsString()) ci.version = v->AsString();
      s.SetClient(std::move(ci));
    }
    Run(w, r, s, msg, ctx_, true);
  }

  // What the routing headers of a stateless request get wrong, if anything.
  static std::optional<std::string> HeaderMismatch(const net::Request& r, const std::string& method,
                                                   const Json* params) {
    auto sent = HeaderValue(r, kMethodHeader);
    if (!sent) return "Header mismatch: missing Mcp-Method header";
    if (*sent != method) {
      return "Header mismatch: Mcp-Method header value '" + std::string(*sent) + "' does not match body value '" +
             method + "'";
    }
    // Where params keep the value that Mcp-Name must repeat: a tools/call with the name "search"
    // needs Mcp-Name "search", and resources/read repeats its uri. Other methods need no name
    // header.
    const char* nameKey = method == "tools/call" || method == "prompts/get" ? "name"
                          : method == "resources/read"                    ? "uri"
                                                                          : nullptr;
    if (!nameKey) return std::nullopt;
    const Json* want = params ? Member(*params, nameKey) : nullptr;
    auto given = HeaderValue(r, kNameHeader);
    if (!given) return "Header mismatch: missing Mcp-Name header";
    // HeaderValue strips outer blanks, so a name that begins with one matches only in wrapped
    // form: " a" has to travel as "=?base64?IGE=?=".
    auto text = HeaderText(*given);
    if (!text) return "Header mismatch: Mcp-Name header value is not valid base64";
    if (!want || !want->IsString() || *text != want->AsString()) {
      return "Header mismatch: Mcp-Name header value '" + *text + "' does not match body value '" +
             (want && want->IsString() ? want->AsString() : std::string()) + "'";
    }
    return std::nullopt;
  }

  // Answers one message of a known client: notifications get 202, requests
  // their answer; a tool call first waits for a turn.
  void Run(net::ResponseWriter& w, net::Request& r, Session& s, const Json& msg, const base::Context& owner,
           bool stateless) {
    const Json* method = Member(msg, "method");
    const bool request = ReadableId(msg) != nullptr && method != nullptr;
    // The call ends when the client leaves, when its session ends, or when
    // the transport closes.
    auto [ctx, cancel] = base::WithCancel(r.Context());
    auto ownerGone = owner.OnDone(cancel);
    const bool call = request && method->IsString() && method->AsString() == "tools/call";
    // Just tool calls take a slot, so tools/list and ping are still answered while all workers are
    // busy.
    if (call && !slots_.Acquire(ctx)) {
      cancel();
      // Without a slot, either the client has left and there is nobody to answer, or the session
      // or transport has ended and the waiting client gets 503.
      if (!r.Context().Done()) net::Error(w, "Service Unavailable", 503);
      return;
    }
    Answer answer(w);
    // Refers to the local answer, so Dispatch and the tool may use it only until Dispatch returns.
    RelatedSender related = [&answer](std::string_view m) { return answer.Related(m); };
    auto reply = server_.Dispatch(s, msg, ctx, &related);
    // The slot is given back before the answer is written, so a slow reader does not hold up the
    // next tool call.
    if (call) slots_.Release();
    cancel();
    if (!reply) {
      Accepted(w);
      return;
    }
    // A JSON-RPC error in a proper request mostly stays a 200: an unknown tool is reported in the
    // body with kInvalidParams, not by the HTTP status.
    int status = 200;
    if (stateless && reply->error == kMethodNotFound) status = 404;
    // A message that is neither a request nor a notification is refused.
    if (!request && reply->error != 0) status = 400;
    answer.Final(status, reply->body);
  }

  // A session serves only the principal that opened it: another credential
  // presenting its id (leaked, or guessed) finds nothing.
  std::shared_ptr<HTTPSession> Find(const std::string& id, const std::string& principal) {
    std::lock_guard l(mu_);
    const auto now = Clock::now();
    // The whole table is swept at most once a second, not on every request
    // (a pass over hundreds of sessions under the lock every call serialises
    // the event loops); the session asked for is judged now.
    if (now - lastSweep_ >= kSweepEvery) {
      Expire(now);
      lastSweep_ = now;
    }
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second->Principal() != principal) return nullptr;
    // The sweep may be up to a second old, so the session's own age is tested here. With the
    // default of 30 minutes, one last used exactly 30 minutes ago is already gone.
    if (it->second->active == 0 && now - it->second->lastUsed >= opts_.sessionIdle) {
      it->second->End();
      sessions_.erase(it);
      return nullptr;
    }
    it->second->lastUsed = now;
    // Counted under the same lock as the lookup, so no sweep or eviction can slip in before the
    // call starts.
    ++it->second->active;
    return it->second;
  }

  void Done(HTTPSession& s) {
    std::lock_guard l(mu_);
    // Idle time runs from the end of a call: after one that took 40 minutes the session still has
    // its full 30.
    s.lastUsed = Clock::now();
    --s.active;
  }

  // Ends the sessions idle for too long; caller holds mu_.
  void Expire(Clock::time_point now) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second->active == 0 && now - it->second->lastUsed >= opts_.sessionIdle) {
        // End runs under mu_ here, unlike in Delete; with active at zero no Run is tied to this
        // context that the cancel would have to stop.
        it->second->End();
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Enters a new session. A principal at its share gives up its own session
  // idle longest; a full table takes the asker's own first, so one client
  // opening sessions ends its own, not another's. False when no session that
  // may go is idle.
  bool Admit(const std::shared_ptr<HTTPSession>& s) {
    std::lock_guard l(mu_);
    if (ctx_.Done()) return false;
    Expire(Clock::now());
    auto longestIdle = [&](bool ownOnly) {
      auto oldest = sessions_.end();
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->second->active != 0 || (ownOnly && it->second->Principal() != s->Principal())) continue;
        // The strict comparison keeps the first in id order when two were last used at the same
        // moment.
        if (oldest == sessions_.end() || it->second->lastUsed < oldest->second->lastUsed) oldest = it;
      }
      return oldest;
    };
    auto end = [&](std::map<std::string, std::shared_ptr<HTTPSession>>::iterator it) {
      it->second->End();
      sessions_.erase(it);
    };
    std::size_t own = 0;
    for (const auto& [id, other] : sessions_) {
      if (other->Principal() == s->Principal()) ++own;
    }
    // With a share of 64, the 64th session still enters, as own is 63; the next one replaces an
    // old one. That swap leaves the table's size unchanged, so the full-table case can be an else.
    if (own >= std::max<size_t>(opts_.maxSessionsPerPrincipal, 1)) {
      auto victim = longestIdle(true);
      if (victim == sessions_.end()) return false;
      end(victim);
    } else if (sessions_.size() >= std::max<size_t>(opts_.maxSessions, 1)) {
      auto victim = longestIdle(true);
      // Another principal's session is considered only when the asker has no idle one of its own.
      if (victim == sessions_.end()) victim = longestIdle(false);
      if (victim == sessions_.end()) return false;
      end(victim);
    }
    sessions_[s->Id()] = s;
    return true;
  }

  Server& server_;
  HTTPOptions opts_;
  Slots slots_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<HTTPSession>> sessions_;  // under mu_
  static constexpr std::chrono::seconds kSweepEvery{1};
  Clock::time_point lastSweep_{};  // under mu_: the last pass of Expire from Find
};

HTTPTransport::HTTPTransport(Server& server, HTTPOptions opts)
    : impl_(std::make_shared<Impl>(server, std::move(opts))) {}

// Closing cancels calls but does not wait for them, and copies of Handler keep the Impl alive. The
// Server, held by reference, must therefore outlive any call still running.
HTTPTransport::~HTTPTransport() { Close(); }

void HTTPTransport::ServeHTTP(net::ResponseWriter& w, net::Request& r) { impl_->Serve(w, r); }

net::Handler HTTPTransport::Handler() {
  return [impl = impl_](net::ResponseWriter& w, net::Request& r) { impl->Serve(w, r); };
}

void HTTPTransport::Close() { impl_->Close(); }

std::size_t HTTPTransport::Sessions() const { return impl_->Sessions(); }

std::size_t HTTPTransport::SessionsOf(const std::string& principal) const { return impl_->SessionsOf(principal); }

void HTTPTransport::EndPrincipal(const std::string& principal) { impl_->EndPrincipal(principal); }

}  // namespace mcp
