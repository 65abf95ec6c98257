#pragma once
// A small MCP server: JSON-RPC 2.0 requests and notifications, the initialize
// handshake, ping, tools/list and tools/call, with a tool filter, a tool
// middleware and an after-initialise hook. Transports feed it one message at a
// time (see stdio.h).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace mcp {

using Json = base::json::Value;

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// Codes of the protocol itself.
inline constexpr int kHeaderMismatch = -32020;
inline constexpr int kUnsupportedVersion = -32022;

// Protocol versions agreed through initialize, newest first.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
// Protocol versions without a handshake: every request carries its version,
// capabilities and client in its own metadata.
inline constexpr std::string_view kStatelessVersions[] = {"2026-07-28"};
// Every version, newest first, as server/discover lists them.
inline constexpr std::string_view kAllVersions[] = {"2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26",
                                                    "2024-11-05"};
bool IsSessionVersion(std::string_view v);
bool IsStatelessVersion(std::string_view v);

// The metadata keys of stateless requests.
inline constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kMetaClientInfo = "io.modelcontextprotocol/clientInfo";
inline constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";

struct ClientInfo {
  std::string name;
  std::string version;
};

// One client connection (stdio has exactly one; over HTTP, one per
// initialize, or one per request in the stateless era).
class Session {
 public:
  virtual ~Session() = default;
  // Sends a message of the server's own (a notification) to the client; false
  // when this session has no channel for them.
  virtual bool Send(std::string_view message) {
    (void)message;
    return false;
  }
  virtual bool CanSend() const { return false; }
  std::optional<ClientInfo> Client() const;
  void SetClient(ClientInfo info);
  // Whether initialize has succeeded; until then only initialize and ping are
  // served. A transport whose requests carry everything themselves (no
  // handshake) marks its sessions initialised from the start.
  bool Initialized() const;
  void MarkInitialized();
  // The protocol version agreed at initialize (or carried by a stateless
  // request); empty before.
  std::string ProtocolVersion() const;
  bool Stateless() const;
  void SetProtocolVersion(std::string version);
  // Who the transport's credential names ("stdio" for the one local client);
  // set before the first message and never by the client.
  std::string Principal() const;
  void SetPrincipal(std::string principal);

 private:
  mutable std::mutex mu_;
  std::string principal_;
  std::optional<ClientInfo> client_;
  bool initialized_ = false;
  std::string protocolVersion_;
};

struct ToolAnnotations {
  std::optional<bool> readOnlyHint;
  std::optional<bool> destructiveHint;
  std::optional<bool> idempotentHint;
  std::optional<bool> openWorldHint;
};

struct Tool {
  std::string name;
  std::string description;
  Json inputSchema;  // a JSON Schema object
  std::optional<ToolAnnotations> annotations;
};

// Sends a message tied to the request being answered (a progress or log
// notification before its answer); false when it cannot be carried.
using RelatedSender = std::function<bool(std::string_view message)>;

struct CallToolRequest {
  std::string name;
  const Json* arguments = nullptr;  // as sent; null when absent
  Session* session = nullptr;
  const Json* progressToken = nullptr;  // params._meta.progressToken, if sent
  const RelatedSender* related = nullptr;
  // Sends notifications/progress for this call when the client asked for it
  // (sent a progress token) and the transport can carry it.
  bool Progress(double progress, std::optional<double> total = std::nullopt, std::string_view message = {}) const;
};

// One text item and the error flag.
struct CallToolResult {
  std::string text;
  bool isError = false;
  static CallToolResult Text(std::string t) { return {std::move(t), false}; }
  static CallToolResult Error(std::string t) { return {std::move(t), true}; }
};

// A handler's error becomes an error result carrying its message.
using ToolHandler = std::function<base::Result<CallToolResult>(const base::Context&, const CallToolRequest&)>;
using ToolMiddleware =
    std::function<base::Result<CallToolResult>(const base::Context&, const CallToolRequest&, const ToolHandler& next)>;

struct ServerOptions {
  // Runs after each successful initialize, with the request's params.
  std::function<void(Session&, const Json& params)> afterInitialize;
  // Wraps every tool handler.
  ToolMiddleware middleware;
  // Advertised only to sessions that can be sent notifications.
  bool toolsListChanged = false;
  // Decides per request which tools exist for the client: listing shows only
  // these, and calling any other is answered as an unknown tool.
  std::function<bool(const std::string& name, const Session& session)> toolFilter;
  // Told of every tools/call answered as an unknown tool, before the answer
  // (which stays the same); `filtered` when the tool exists but the filter
  // hides it.
  std::function<void(const CallToolRequest&, bool filtered)> unknownTool;
  // Stateless-era caching hints on tools/list and server/discover.
  int64_t listTtlMs = 0;
};

class Server {
 public:
  Server(std::string name, std::string version, ServerOptions opts);

  void AddTool(Tool tool, ToolHandler handler);

  // The answer to one message: the response text, and the JSON-RPC error code
  // when it is an error (0 otherwise), which an HTTP transport maps to a status.
  struct Reply {
    std::string body;
    int error = 0;
  };

  // Handles one message. Returns the response line (without line break) for a
  // request or a message that deserves an error; nothing for notifications.
  // ctx ends with the transport; a tools/call gets a child context that
  // notifications/cancelled can end. `related` carries messages tied to the
  // request before its answer.
  std::optional<std::string> Handle(Session& session, std::string_view message, const base::Context& ctx);
  std::optional<std::string> Handle(Session& session, const Json& message, const base::Context& ctx);
  std::optional<Reply> Dispatch(Session& session, const Json& message, const base::Context& ctx,
                                const RelatedSender* related = nullptr);

  // Sends a notification on a session; false when it has no channel for it.
  static bool Notify(Session& session, std::string_view method, const Json& params);

  // Every method this server answers in the stateless era.
  static bool StatelessMethod(std::string_view method);

  // A JSON-RPC error response (id null when unknown).
  static std::string ErrorResponse(const Json* id, int code, std::string_view message);

 private:
  struct Registered {
    Tool tool;
    ToolHandler handler;
  };
  base::Result<Json> initialize(Session& session, const Json& params);
  Reply discover(const Json& id);
  Reply listTools(Session& session, const Json& id);
  Reply callTool(Session& session, const Json& id, const Json& params, const base::Context& ctx,
                 const RelatedSender* related);
  // Writes the members every stateless-era result carries.
  void statelessResultMeta(base::json::Writer& w, bool cacheable) const;
  void cancelled(const Session& session, const Json& params);

  std::string name_;
  std::string version_;
  ServerOptions opts_;
  std::vector<Registered> tools_;  // registration order

  // Calls in progress, by session and request id (as JSON text): ids are only
  // unique within one client's session, and one client may never cancel
  // another's call.
  std::mutex inflightMu_;
  std::map<std::pair<const Session*, std::string>, base::CancelFunc> inflight_;
};

// A JSON-RPC error response with a data member.
std::string ErrorResponseWithData(const Json* id, int code, std::string_view message, const Json& data);

// Writes a tool definition as MCP lists it.
void WriteTool(base::json::Writer& w, const Tool& tool);

}  // namespace mcp
