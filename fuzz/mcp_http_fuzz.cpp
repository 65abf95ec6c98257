// One request to the streamable-HTTP endpoint, in memory: header lines
// ("Name: value") up to an empty line, then the body; a first line of "DELETE"
// makes it a DELETE, else it is a POST. "$SID" stands for the id of a session
// that has just been initialised (and is ended after the request). The
// transport never crashes, answers with a status it uses, an empty body for
// 202, one JSON object for a JSON answer, and events of JSON objects for a
// stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "mcp/http.h"
#include "mcp/server.h"
#include "net/http.h"

namespace {

constexpr const char* kPath = "/fuzz-endpoint";

mcp::HTTPTransport& Transport() {
  static mcp::HTTPTransport* transport = [] {
    auto* s = new mcp::Server("fuzz", "0", mcp::ServerOptions{});
    s->AddTool(mcp::Tool{"echo", "", base::json::Value::Object(), std::nullopt},
               [](const base::Context&, const mcp::CallToolRequest& req) -> base::Result<mcp::CallToolResult> {
                 if (!req.arguments) return base::Fail("no arguments");
                 return mcp::CallToolResult::Text(base::json::Write(*req.arguments));
               });
    s->AddTool(mcp::Tool{"progress", "", base::json::Value::Object(), std::nullopt},
               [](const base::Context&, const mcp::CallToolRequest& req) -> base::Result<mcp::CallToolResult> {
                 (void)req.Progress(1, 2, "half");  // a stream when the client asked for progress
                 return mcp::CallToolResult::Text("done");
               });
    mcp::HTTPOptions o;
    o.endpointPath = kPath;
    o.maxSessions = 8;
    o.maxBody = 4096;
    return new mcp::HTTPTransport(*s, o);
  }();
  return *transport;
}

bool JsonObject(std::string_view text) {
  auto v = base::json::Parse(text);
  return v && v->IsObject();
}

net::ResponseRecorder Serve(const std::string& method, const net::Headers& h, const std::string& body) {
  auto r = net::Request::Make(method, kPath, h, body);
  net::ResponseRecorder w;
  Transport().ServeHTTP(w, r);
  return w;
}

std::string Initialize() {
  net::Headers h;
  h.Set("Content-Type", "application/json");
  auto w = Serve("POST", h,
                 R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                 R"("capabilities":{},"clientInfo":{"name":"fuzz","version":"1"}}})");
  std::string id = w.Result().Value("Mcp-Session-Id");
  if (w.Status() != 200 || id.empty()) std::abort();
  return id;
}

void Check(const net::ResponseRecorder& w) {
  int s = w.Status();
  if (s != 200 && s != 202 && s != 400 && s != 404 && s != 405 && s != 413 && s != 503) std::abort();
  if (s == 202 && !w.Body().empty()) std::abort();
  std::string type = w.Result().Value("Content-Type");
  if (type == "application/json") {
    if (!JsonObject(w.Body())) std::abort();
  } else if (type == "text/event-stream") {
    std::string_view rest = w.Body();
    constexpr std::string_view kEvent = "event: message\ndata: ";
    while (!rest.empty()) {
      if (!rest.starts_with(kEvent)) std::abort();
      rest.remove_prefix(kEvent.size());
      auto end = rest.find("\n\n");
      if (end == std::string_view::npos || !JsonObject(rest.substr(0, end))) std::abort();
      rest.remove_prefix(end + 2);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string sid;
  if (in.find("$SID") != std::string::npos) {
    sid = Initialize();
    for (size_t at = in.find("$SID"); at != std::string::npos; at = in.find("$SID", at + sid.size())) {
      in.replace(at, 4, sid);
    }
  }
  std::string method = "POST";
  net::Headers h;
  std::string body = in;
  if (size_t blank = in.find("\n\n"); blank != std::string::npos) {  // else all of it is the body
    body = in.substr(blank + 2);
    std::string_view head(in.data(), blank);
    for (bool first = true; !head.empty(); first = false) {
      size_t nl = head.find('\n');
      std::string_view line = head.substr(0, nl);
      head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
      if (first && line == "DELETE") {
        method = "DELETE";
        continue;
      }
      auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      h.Add(line.substr(0, colon), value);
    }
  }
  if (!h.Has("Content-Type")) h.Set("Content-Type", "application/json");
  Check(Serve(method, h, body));
  if (!sid.empty()) {
    net::Headers end;
    end.Set("Mcp-Session-Id", sid);
    auto w = Serve("DELETE", end, "");
    if (w.Status() != 200 && w.Status() != 404) std::abort();  // 404: the input ended it already
  }
  return 0;
}
