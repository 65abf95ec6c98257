#pragma once
// A small MCP server: JSON-RPC 2.0 requests and notifications, the initialize
// handshake, ping, tools/list and tools/call, with a tool filter, a tool
// middleware and an after-initialise hook. Transports feed it one message at a
// time (see stdio.h).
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

// Protocol versions this server speaks, newest first.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

struct ClientInfo {
  std::string name;
  std::string version;
};

// One client connection (stdio has exactly one).
class Session {
 public:
  virtual ~Session() = default;
  std::optional<ClientInfo> Client() const;
  void SetClient(ClientInfo info);
  // Whether initialize has succeeded; until then only initialize and ping are
  // served. A transport whose requests carry everything themselves (no
  // handshake) marks its sessions initialised from the start.
  bool Initialized() const;
  void MarkInitialized();
  // The protocol version agreed at initialize; empty before.
  std::string ProtocolVersion() const;
  void SetProtocolVersion(std::string version);

 private:
  mutable std::mutex mu_;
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

struct CallToolRequest {
  std::string name;
  const Json* arguments = nullptr;  // as sent; null when absent
  Session* session = nullptr;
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
  bool toolsListChanged = true;
  // Decides per request which tools exist for the client: listing shows only
  // these, and calling any other is answered as an unknown tool.
  std::function<bool(const std::string& name)> toolFilter;
};

class Server {
 public:
  Server(std::string name, std::string version, ServerOptions opts);

  void AddTool(Tool tool, ToolHandler handler);

  // Handles one message. Returns the response line (without line break) for a
  // request or a message that deserves an error; nothing for notifications.
  // ctx ends with the transport; a tools/call gets a child context that
  // notifications/cancelled can end.
  std::optional<std::string> Handle(Session& session, std::string_view message, const base::Context& ctx);
  std::optional<std::string> Handle(Session& session, const Json& message, const base::Context& ctx);

  // A JSON-RPC error response (id null when unknown).
  static std::string ErrorResponse(const Json* id, int code, std::string_view message);

 private:
  struct Registered {
    Tool tool;
    ToolHandler handler;
  };
  base::Result<Json> initialize(Session& session, const Json& params);
  std::optional<std::string> callTool(Session& session, const Json& id, const Json& params, const base::Context& ctx);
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

// Writes a tool definition as MCP lists it.
void WriteTool(base::json::Writer& w, const Tool& tool);

}  // namespace mcp
