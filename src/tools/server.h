#pragma once
// The tool server: the MCP server object AI clients talk to, with the tool
// registry, the visibility filter, the policy gate in front of every tool, the
// activity records around every call, and the table of processes the tools
// started (so that all of them end when the server closes).
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/time.h"
#include "guard/manager.h"
#include "mcp/server.h"
#include "process/process.h"

namespace tools {

using Json = base::json::Value;
using Clock = std::chrono::steady_clock;

// A handler behind the gate: the call's context and its argument object.
using GatedHandler = std::function<base::Result<mcp::CallToolResult>(const base::Context&, const Json& args)>;

class Server {
 public:
  static std::unique_ptr<Server> NewServer(guard::Manager& guard);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  mcp::Server& MCP() { return *mcp_; }

  // How long one start_search may take. Tests on slow (sanitizer) builds raise it.
  std::chrono::milliseconds searchTimeLimit{5000};
  guard::Manager& Guard() { return guard_; }

  // Registers a tool whose handler runs only once the gate lets the call pass.
  void add(const std::string& name, GatedHandler handler, mcp::Tool tool);
  // Registers a tool that checks the gate itself.
  void addSelfGated(mcp::Tool tool, mcp::ToolHandler handler);

  // A result to return instead of running the tool, or nothing to proceed.
  std::optional<mcp::CallToolResult> checkGate(const std::string& name, const Json& args);
  // RootFor of a path, not decided again when the gate of this call has just
  // allowed it.
  base::Result<guard::Manager::Rooted> rootFor(const std::string& path) const;
  // The refusal for a destructive command while blocking is on, or nothing.
  std::optional<mcp::CallToolResult> checkDangerous(const std::string& name, const std::string& command,
                                                    Clock::time_point started);
  // Starts the command, keeps it in the table while it runs and waits for it.
  base::Result<void> runCommand(process::Cmd& cmd, base::CancelFunc cancel);
  // Ends every process the tools started and waits for them. The server takes
  // no new command afterwards.
  void Close();

  // Ends the process sessions and commands started by calls of this principal
  // (a client whose access the owner has revoked) and waits for them.
  void EndPrincipal(const std::string& principal);
  // Tool calls of this principal since local midnight.
  int64_t CallsToday(const std::string& principal);

  // The principal of the call running on this thread ("" outside a call).
  static const std::string& CallPrincipal();

  static mcp::CallToolResult textJSON(const Json& value);
  static std::string activityTarget(const Json& args);
  static const Json& argsMap(const mcp::CallToolRequest& req);
  static mcp::Tool applyAnnotations(mcp::Tool tool);

  // A command or error text for a record: masked, then cut to 200 bytes.
  std::string auditCut(const std::string& text) const;
  // Writes an "ERROR" tools/call record whose reason is the text, and returns
  // the text as an error result.
  mcp::CallToolResult auditedError(const std::string& tool, const std::string& target, std::string text,
                                   Clock::time_point started);
  // Writes one "tools/call" audit record.
  void audit(const std::string& tool, const std::string& target, const std::string& verdict, const std::string& reason,
             Clock::time_point started);

 private:
  explicit Server(guard::Manager& guard);
  // An activity record of the call with its client, target and tool; the
  // caller sets phase and verdict.
  guard::AuditEntry activityEntry(const mcp::CallToolRequest& req);
  // The record of a call answered as an unknown tool (`filtered`: one the
  // owner's switches hide).
  void recordUnknownCall(const mcp::CallToolRequest& req, bool filtered);
  base::Result<mcp::CallToolResult> activityMiddleware(const base::Context& ctx, const mcp::CallToolRequest& req,
                                                       const mcp::ToolHandler& next);
  void registerCoreTools();
  void registerFileTools();
  void registerSessionTools();

  struct Completion {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    void Signal();
    void Await();
  };
  struct OwnedCommand {
    process::Cmd* cmd;
    base::CancelFunc cancel;
    std::shared_ptr<Completion> done;
    std::string principal;  // whose call started it
  };
  // An interactive command session: it outlives the call that started it.
  struct Session {
    std::mutex mu;  // err (input writes take turns inside the command, with a time limit)
    std::unique_ptr<process::Cmd> cmd;
    std::shared_ptr<process::Buffer> output;
    base::CancelFunc cancel;
    std::shared_ptr<Completion> done = std::make_shared<Completion>();
    std::optional<std::string> err;  // the wait's error, stored before done
    base::SysTime started;
    // Whose call started it: only that principal may read, feed, list or end it.
    std::string principal;
    bool Finished();
  };
  base::Result<std::shared_ptr<Session>> findSession(const std::string& id);

  guard::Manager& guard_;
  std::unique_ptr<mcp::Server> mcp_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<process::Cmd*, OwnedCommand> commands_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  // Calls per principal on the local day callsDay_ (days since the epoch).
  std::map<std::string, int64_t> callsToday_;
  int64_t callsDay_ = 0;
};

// Formats a JSON value the way the audit summaries show values: texts as they
// are, numbers in shortest form ("2500", "1e+06"), lists as "[a b]".
std::string DefaultText(const Json& v);

}  // namespace tools
