// Any message line: the MCP server answers with one JSON object or nothing,
// and never crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "mcp/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and never freed; the session below is static too, so an input can
  // meet state left by earlier ones.
  static mcp::Server* server = [] {
    mcp::ServerOptions opts;
    // Both tools get registered below, but this turns "hidden" down, so an input can name a tool
    // that exists yet is filtered out.
    opts.toolFilter = [](const std::string& name, const mcp::Session&) { return name != "hidden"; };
    auto* s = new mcp::Server("fuzz", "0", opts);
    for (const char* name : {"echo", "hidden"}) {
      s->AddTool(mcp::Tool{name, "", base::json::Value::Object(), std::nullopt},
                 [](const base::Context&, const mcp::CallToolRequest& req) -> base::Result<mcp::CallToolResult> {
                   if (!req.arguments) return base::Fail("no arguments");
                   return mcp::CallToolResult::Text(base::json::Write(*req.arguments));
                 });
    }
    return s;
  }();
  static mcp::Session session;
  // Past the handshake, so every method is reached.
  static const bool initialised = (session.MarkInitialized(), true);
  (void)initialised;
  auto out = server->Handle(session, std::string_view(reinterpret_cast<const char*>(data), size), base::Context());
  if (out) {
    auto parsed = base::json::Parse(*out);
    // No answer at all passes. A newline within a JSON string is written as an escape, so a raw
    // one here would split the message in two for a line-based reader.
    if (!parsed || !parsed->IsObject() || out->find('\n') != std::string::npos) std::abort();
  }
  return 0;
}
