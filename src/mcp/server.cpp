/*
 * Turns one JSON-RPC message into at most one reply, whatever the transport. Dispatch checks the
 * envelope, drops notifications after acting on a cancellation, and then follows the era that the
 * session's protocol version implies: the stateless one goes straight to its methods, the other
 * demands initialize first. Replies are built through Envelope, and a Reply carries the error code
 * beside the body so that a transport can choose its status. Session state sits behind the
 * session's own mutex, while inflight_ links a running tool call to the notification that may
 * cancel it.
 */
#include "mcp/server.h"

#include <algorithm>

namespace mcp {

using base::json::Writer;

// Returns a copy taken under mu_, as the other getters do, so a setter on another thread cannot
// change what the caller is reading.
std::optional<ClientInfo> Session::Client() const {
  std::lock_guard l(mu_);
  return client_;
}

void Session::SetClient(ClientInfo info) {
  std::lock_guard l(mu_);
  client_ = std::move(info);
}

bool Session::Initialized() const {
  std::lock_guard l(mu_);
  return initialized_;
}

void Session::MarkInitialized() {
  std::lock_guard l(mu_);
  initialized_ = true;
}

std::string Session::ProtocolVersion() const {
  std::lock_guard l(mu_);
  return protocolVersion_;
}

void Session::SetProtocolVersion(std::string version) {
  std::lock_guard l(mu_);
  protocolVersion_ = std::move(version);
}

Server::Server(std::string name, std::string version, ServerOptions opts)
    : name_(std::move(name)), version_(std::move(version)), opts_(std::move(opts)) {}

// The list is read without a lock and callTool keeps a reference into it while a handler runs, so
// tools have to be added before serving starts. Of two tools with one name both are listed, but
// calls reach the first.
void Server::AddTool(Tool tool, ToolHandler handler) { tools_.push_back({std::move(tool), std::move(handler)}); }

namespace {

// The callback writes the result or error member into the open object and must close whatever it
// opens itself, as EndObject here closes the envelope alone.
std::string Envelope(const Json& id, const std::function<void(Writer&)>& body) {
  Writer w;
  w.BeginObject();
  w.Key("jsonrpc").String("2.0");
  w.Key("id").Write(id);
  body(w);
  w.EndObject();
  return w.Take();
}

std::string ResultResponse(const Json& id, const Json& result) {
  return Envelope(id, [&](Writer& w) { w.Key("result").Write(result); });
}

const Json* Member(const Json& obj, std::string_view key) { return obj.IsObject() ? obj.Find(key) : nullptr; }

}  // namespace

std::string Server::ErrorResponse(const Json* id, int code, std::string_view message) {
  Json null;
  // A null pointer means the request's id was missing or unreadable; the reply then has a null id,
  // as JSON-RPC asks.
  return Envelope(id ? *id : null, [&](Writer& w) {
    w.Key("error").BeginObject();
    w.Key("code").Int(code);
    w.Key("message").String(message);
    w.EndObject();
  });
}

std::string ErrorResponseWithData(const Json* id, int code, std::string_view message, const Json& data) {
  Json null;
  return Envelope(id ? *id : null, [&](Writer& w) {
    w.Key("error").BeginObject();
    w.Key("code").Int(code);
    w.Key("message").String(message);
    w.Key("data").Write(data);
    w.EndObject();
  });
}

void WriteTool(Writer& w, const Tool& tool) {
  w.BeginObject();
  w.Key("name").String(tool.name);
  w.Key("description").String(tool.description);
  w.Key("inputSchema").Write(tool.inputSchema);
  if (tool.annotations) {
    const ToolAnnotations& a = *tool.annotations;
    w.Key("annotations").BeginObject();
    // An unset hint is left out instead of written as false, so a client can tell "not stated"
    // from "no".
    if (a.readOnlyHint) w.Key("readOnlyHint").Bool(*a.readOnlyHint);
    if (a.destructiveHint) w.Key("destructiveHint").Bool(*a.destructiveHint);
    if (a.idempotentHint) w.Key("idempotentHint").Bool(*a.idempotentHint);
    if (a.openWorldHint) w.Key("openWorldHint").Bool(*a.openWorldHint);
    w.EndObject();
  }
  w.EndObject();
}

std::optional<std::string> Server::Handle(Session& session, std::string_view message, const base::Context& ctx) {
  auto parsed = base::json::Parse(message);
  if (!parsed) return ErrorResponse(nullptr, kParseError, "Parse error");
  return Handle(session, *parsed, ctx);
}

// Drops the error code and keeps the body. A caller that needs the code, as the HTTP transport
// does for its status, uses Dispatch.
std::optional<std::string> Server::Handle(Session& session, const Json& msg, const base::Context& ctx) {
  auto reply = Dispatch(session, msg, ctx);
  if (!reply) return std::nullopt;
  return std::move(reply->body);
}

bool IsSessionVersion(std::string_view v) {
  return std::find(std::begin(kProtocolVersions), std::end(kProtocolVersions), v) != std::end(kProtocolVersions);
}

bool IsStatelessVersion(std::string_view v) {
  return std::find(std::begin(kStatelessVersions), std::end(kStatelessVersions), v) != std::end(kStatelessVersions);
}

// Derived from the version each time, not stored, so the era cannot disagree with the version that
// was set.
bool Session::Stateless() const { return IsStatelessVersion(ProtocolVersion()); }

std::string Session::Principal() const {
  std::lock_guard l(mu_);
  return principal_;
}

void Session::SetPrincipal(std::string principal) {
  std::lock_guard l(mu_);
  principal_ = std::move(principal);
}

// Consulted by the HTTP transport before it dispatches and again in Dispatch. A new stateless
// method has to be added here as well as handled there, or it is refused as not found.
bool Server::StatelessMethod(std::string_view method) {
  return method == "server/discover" || method == "tools/list" || method == "tools/call";
}

namespace {

// Puts the code both in the body and beside it, which spares the transport from parsing the reply
// again.
Server::Reply Failure(const Json* id, int code, std::string_view message) {
  return {Server::ErrorResponse(id, code, message), code};
}

}  // namespace

// An empty return means that nothing is to be answered. Otherwise error is 0 for a result, which
// includes a tool that failed, and the JSON-RPC code for a refusal.
std::optional<Server::Reply> Server::Dispatch(Session& session, const Json& msg, const base::Context& ctx,
                                              const RelatedSender* related) {
  if (!msg.IsObject()) return Failure(nullptr, kInvalidRequest, "Invalid Request");
  const Json* id = msg.Find("id");
  const bool hasValidId = id && (id->IsString() || id->IsNumber());
  const Json* version = msg.Find("jsonrpc");
  const Json* method = msg.Find("method");
  if (!version || !version->IsString() || version->AsString() != "2.0") {
    return Failure(hasValidId ? id : nullptr, kInvalidRequest, "Invalid Request");
  }
  if (!method) {
    // A response to a request of ours; this server sends none, so it is dropped.
    if (hasValidId && (msg.Find("result") || msg.Find("error"))) return std::nullopt;
    return Failure(hasValidId ? id : nullptr, kInvalidRequest, "Invalid Request");
  }
  if (!method->IsString()) return Failure(hasValidId ? id : nullptr, kInvalidRequest, "Invalid Request");
  // An id that is present but null, or of another type, makes the message invalid; it is not taken
  // for a notification, which has no id at all.
  if (id && !hasValidId) return Failure(nullptr, kInvalidRequest, "Invalid Request");

  static const Json kNoParams = Json::Object();
  const Json* paramsPtr = msg.Find("params");
  // Absent and null params both become an empty object, so the methods below can look up members
  // without testing for them.
  const Json& params = paramsPtr && !paramsPtr->IsNull() ? *paramsPtr : kNoParams;
  const std::string& name = method->AsString();

  if (!id) {  // notification: never answered
    // The object check comes later, so params may be an array here; cancelled reads it through
    // Member, which finds nothing in a non-object.
    if (name == "notifications/cancelled") cancelled(session, params);
    return std::nullopt;
  }
  if (!params.IsObject()) return Failure(id, kInvalidParams, "Invalid params");

  if (session.Stateless()) {
    // No handshake in this era: the request itself said who it is.
    if (!StatelessMethod(name)) return Failure(id, kMethodNotFound, "Method not found: " + name);
    if (name == "server/discover") return discover(*id);
  } else {
    if (name == "initialize") {
      auto result = initialize(session, params);
      if (!result) return Failure(id, kInvalidParams, result.error().Text());
      std::string response = ResultResponse(*id, *result);
      // The session is marked before the hook runs, so afterInitialize sees a finished handshake.
      // A failed initialize returns earlier and leaves the mark unset.
      session.MarkInitialized();
      if (opts_.afterInitialize) opts_.afterInitialize(session, params);
      return Reply{std::move(response), 0};
    }
    if (name == "ping") return Reply{ResultResponse(*id, Json::Object()), 0};
    // Nothing but the handshake and ping before the handshake: a client that has
    // not said who it is gets no tool run in its name.
    if (!session.Initialized()) {
      return Failure(id, kInvalidRequest, "method \"" + name + "\" is invalid during session initialization");
    }
  }
  if (name == "tools/list") return listTools(session, *id);
  if (name == "tools/call") return callTool(session, *id, params, ctx, related);
  return Failure(id, kMethodNotFound, "Method not found: " + name);
}

// Adds its members to a result object the caller has opened and will close. Discovery and the tool
// list are marked cacheable; a tool's outcome is not.
void Server::statelessResultMeta(Writer& w, bool cacheable) const {
  w.Key("resultType").String("complete");
  if (cacheable) {
    // The list depends on the owner's switches, which may change at any time:
    // a client may reuse it only briefly and only for itself.
    w.Key("ttlMs").Int(opts_.listTtlMs);
    w.Key("cacheScope").String("private");
  }
  // The chain opens two objects, _meta and the server information in it, and the two EndObject
  // calls at the end close them.
  w.Key("_meta").BeginObject().Key(kMetaServerInfo).BeginObject();
  w.Key("name").String(name_);
  w.Key("version").String(version_);
  w.EndObject().EndObject();
}

Server::Reply Server::discover(const Json& id) {
  return {Envelope(id,
                   [&](Writer& w) {
                     w.Key("result").BeginObject();
                     w.Key("supportedVersions").BeginArray();
                     // Names the versions of both eras, so a client can also learn from here that
                     // it may fall back to a handshake.
                     for (std::string_view v : kAllVersions) w.String(v);
                     w.EndArray();
                     w.Key("capabilities").BeginObject().Key("tools").BeginObject();
                     w.Key("listChanged").Bool(false);
                     w.EndObject().EndObject();
                     statelessResultMeta(w, true);
                     w.EndObject();
                   }),
          0};
}

Server::Reply Server::listTools(Session& session, const Json& id) {
  return {Envelope(id,
                   [&](Writer& w) {
                     w.Key("result").BeginObject().Key("tools").BeginArray();
                     for (const Registered& r : tools_) {
                       // callTool applies the same filter, so a tool hidden here cannot be called
                       // by name either. Without a filter the whole list is shown.
                       if (!opts_.toolFilter || opts_.toolFilter(r.tool.name, session)) WriteTool(w, r.tool);
                     }
                     w.EndArray();
                     if (session.Stateless()) statelessResultMeta(w, true);
                     w.EndObject();
                   }),
          0};
}

base::Result<Json> Server::initialize(Session& session, const Json& params) {
  // The fallback when the client names no version or one not in the list. With a list of A and B,
  // a client asking for B gets B, and one asking for C is offered A and has to decide whether to
  // go on.
  std::string_view chosen = kProtocolVersions[0];
  if (const Json* v = params.Find("protocolVersion"); v && v->IsString()) {
    for (std::string_view known : kProtocolVersions) {
      if (v->AsString() == known) chosen = known;
    }
  }
  ClientInfo info;
  if (const Json* ci = params.Find("clientInfo"); ci && ci->IsObject()) {
    if (const Json* n = ci->Find("name"); n && n->IsString()) info.name = n->AsString();
    if (const Json* v = ci->Find("version"); v && v->IsString()) info.version = v->AsString();
  }
  session.SetClient(info);
  session.SetProtocolVersion(std::string(chosen));

  Json tools = Json::Object();
  // Promised only where it can be kept: a session without a channel for the
  // server's own messages would never hear of a change.
  tools.Add("listChanged", Json::Bool(opts_.toolsListChanged && session.CanSend()));
  Json caps = Json::Object();
  caps.Add("tools", std::move(tools));
  Json server = Json::Object();
  server.Add("name", Json::String(name_));
  server.Add("version", Json::String(version_));
  Json result = Json::Object();
  result.Add("protocolVersion", Json::String(std::string(chosen)));
  result.Add("capabilities", std::move(caps));
  result.Add("serverInfo", std::move(server));
  return result;
}

bool CallToolRequest::Progress(double progress, std::optional<double> total, std::string_view message) const {
  // False means that nothing was sent: the client gave no token, or the transport offers no way to
  // send before the answer. A failed send gives false as well.
  if (!progressToken || !related || !*related) return false;
  Writer w;
  w.BeginObject();
  w.Key("jsonrpc").String("2.0");
  w.Key("method").String("notifications/progress");
  w.Key("params").BeginObject();
  // Written back as the JSON value it came as, so a numeric token stays a number and the client
  // can match it.
  w.Key("progressToken").Write(*progressToken);
  w.Key("progress").Double(progress);
  if (total) w.Key("total").Double(*total);
  if (!message.empty()) w.Key("message").String(message);
  w.EndObject();
  w.EndObject();
  return (*related)(w.str());
}

bool Server::Notify(Session& session, std::string_view method, const Json& params) {
  Writer w;
  w.BeginObject();
  w.Key("jsonrpc").String("2.0");
  w.Key("method").String(method);
  w.Key("params").Write(params);
  w.EndObject();
  // The message has no id, so no answer will come; the result is just what the session's channel
  // reports.
  return session.Send(w.str());
}

Server::Reply Server::callTool(Session& session, const Json& id, const Json& params, const base::Context& ctx,
                               const RelatedSender* related) {
  const Json* name = params.Find("name");
  if (!name || !name->IsString()) return Failure(&id, kInvalidParams, "Invalid params: missing tool name");
  auto it = std::find_if(tools_.begin(), tools_.end(), [&](const Registered& r) { return r.tool.name == name->AsString(); });
  // A filtered tool is indistinguishable from one that does not exist.
  if (it == tools_.end() || (opts_.toolFilter && !opts_.toolFilter(it->tool.name, session))) {
    if (opts_.unknownTool) {
      // The flag tells the hook what the client is not told: true for a tool that exists but is
      // filtered, false for an unknown name.
      opts_.unknownTool(CallToolRequest{name->AsString(), params.Find("arguments"), &session}, it != tools_.end());
    }
    return Failure(&id, kInvalidParams, "Unknown tool: " + name->AsString());
  }

  auto [callCtx, cancel] = base::WithCancel(ctx);
  // The session's address keeps equal ids of different clients apart, and the id is kept as JSON
  // text, so 1 and "1" are different calls. Within a session, the ids of running calls must
  // differ, or they would share an entry.
  const std::pair<const Session*, std::string> key{&session, base::json::Write(id)};
  {
    std::lock_guard l(inflightMu_);
    inflight_[key] = cancel;
  }
  // The request points into params and at the session, both owned by the caller, so a handler must
  // not keep it after returning. The arguments pointer is null when the client sent none.
  CallToolRequest req{name->AsString(), params.Find("arguments"), &session};
  if (const Json* meta = Member(params, "_meta")) req.progressToken = Member(*meta, "progressToken");
  req.related = related;
  const ToolHandler& handler = it->handler;
  // Middleware receives the handler and decides whether and how to run it; the call blocks here
  // until there is an outcome.
  auto outcome = opts_.middleware ? opts_.middleware(callCtx, req, handler) : handler(callCtx, req);
  {
    std::lock_guard l(inflightMu_);
    // Taken out before the context is released, so a cancellation that arrives late finds no entry
    // and does nothing.
    inflight_.erase(key);
  }
  cancel();
  // A failed handler becomes an ordinary result with isError set, not a JSON-RPC error.
  // Reply.error stays 0, and the client reads the reason as text.
  CallToolResult result = outcome ? *outcome : CallToolResult::Error(outcome.error().Text());

  return {Envelope(id,
                   [&](Writer& w) {
                     w.Key("result").BeginObject();
                     w.Key("content").BeginArray().BeginObject();
                     w.Key("type").String("text");
                     w.Key("text").String(result.text);
                     w.EndObject().EndArray();
                     w.Key("isError").Bool(result.isError);
                     if (session.Stateless()) statelessResultMeta(w, false);
                     w.EndObject();
                   }),
          0};
}

void Server::cancelled(const Session& session, const Json& params) {
  const Json* requestId = Member(params, "requestId");
  if (!requestId) return;
  base::CancelFunc cancel;
  {
    std::lock_guard l(inflightMu_);
    // The key is built as in callTool, so a client reaches just the calls of its own session. An
    // unknown or finished id is ignored.
    auto it = inflight_.find({&session, base::json::Write(*requestId)});
    if (it == inflight_.end()) return;
    cancel = it->second;
  }
  // Called on a copy after the lock is dropped: cancelling may run callbacks, and callTool needs
  // the same lock to remove its entry. The call is merely asked to stop, and callTool still builds
  // its reply.
  cancel();
}

}  // namespace mcp
