// Attacks on the MCP endpoint of a running connection service with the fixed
// bearer, sent byte for byte over a real loopback socket: bearer variants,
// header injection, oversized and hostile bodies, batches, and session and
// protocol headers that do not fit. Every refused row carries a tool call that
// would create a file, and must leave that file absent and the audit log as it
// was.
//
// Covered elsewhere and not repeated: the lower- and upper-case "bearer"
// scheme, "Bearer <secret> extra", "Basic <secret>", the bare secret and other
// paths before and after the check (service_test.cpp); the transport's own
// refusals driven in memory (tests/unit/mcp/http_test.cpp).
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "desktop/service.h"
#include "support/testsupport.h"
#include "unit/desktop/manager_fixture.h"
#include "unit/net/raw_conn.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::TempDir;
namespace json = base::json;

class EndpointAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = desktoptest::BearerManager([](guard::Config& c) { c.HighRiskToolsEnabled = true; });
    ASSERT_TRUE(m) << m.error().Text();
    manager = std::move(*m);
    auto authorized = manager->AuthorizeWorkspace({workspace.path()});
    ASSERT_TRUE(authorized) << authorized.error().Text();
    secret = manager->Get().SecretPath;
    service = desktop::Service::New(*manager, "127.0.0.1:0", true, [](std::string_view) {});
    ASSERT_TRUE(service->Start());
    auto hp = service->BoundAddr();
    port = std::stoi(hp.substr(hp.rfind(':') + 1));

    std::string init = Send(Post(Auth() + kJSON,
                                 R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                                 R"("capabilities":{},"clientInfo":{"name":"attack-test","version":"1"}}})"));
    ASSERT_EQ(nettest::StatusOf(init), 200) << init;
    session = nettest::HeaderOf(init, "Mcp-Session-Id");
    ASSERT_FALSE(session.empty()) << init;
    std::string note = Send(Post(Auth() + kJSON + Session(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    ASSERT_EQ(nettest::StatusOf(note), 202) << note;
  }

  static constexpr const char* kJSON = "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";

  std::string Auth() const { return "Authorization: Bearer " + secret + "\r\n"; }
  std::string Session() const {
    return "Mcp-Session-Id: " + session + "\r\nMCP-Protocol-Version: 2025-06-18\r\n";
  }
  std::string Marker() const { return workspace / "ran"; }
  // Leaves the marker behind, through /bin/sh and cmd.exe alike.
  std::string MarkerCommand() const { return "echo ran > " + Marker(); }
  // A tool call that leaves a file behind when it runs.
  std::string Call(int id = 5) const {
    json::Value args = json::Value::Object({{"command", json::Value::String(MarkerCommand())}});
    json::Value params = json::Value::Object({{"name", json::Value::String("execute_command")}, {"arguments", args}});
    return json::Write(json::Value::Object({{"jsonrpc", json::Value::String("2.0")},
                                            {"id", json::Value::Int(id)},
                                            {"method", json::Value::String("tools/call")},
                                            {"params", params}}));
  }
  std::string Post(const std::string& lines, const std::string& body, const std::string& target = "") const {
    return "POST " + (target.empty() ? "/" + secret : target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
           std::to_string(port) + "\r\n" + lines + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }
  std::string Send(const std::string& request) {
    nettest::RawConn conn(port);
    EXPECT_TRUE(conn.Connected());
    if (!conn.Send(request)) return "";
    return conn.ReadResponse(20s);
  }
  std::string Audit() const {
    return testsupport::FileExists(manager->AuditPath()) ? ReadFile(manager->AuditPath()) : "";
  }

  testsupport::IsolatedSettings settings;
  TempDir workspace;
  std::unique_ptr<guard::Manager> manager;
  std::unique_ptr<desktop::Service> service;
  std::string secret, session;
  int port = 0;
};

TEST_F(EndpointAttackTest, RefusedRequestsRunNoTool) {
  const std::string call = Call();
  const std::string A = Auth(), S = Session(), J = kJSON;
  const std::string other(secret.size(), secret[0] == 'a' ? 'b' : 'a');
  std::string basic = base::Base64URLEncode("user:" + secret);  // to the standard alphabet, padded
  for (char& ch : basic) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  while (basic.size() % 4 != 0) basic += '=';
  std::string upperSession = session;
  for (char& c : upperSession) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string stateless =
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"execute_command","arguments":{"command":)" +
      json::Write(json::Value::String(MarkerCommand())) +
      R"(},"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})";
  std::string badUTF8 = call;
  badUTF8.replace(badUTF8.find("execute_command"), 15, "execute_comman\xff");

  struct Case {
    std::string name, request;
    int status;
    std::string text;  // a plain-text body, exact; or, with code != 0, the JSON-RPC error's message
    int code = 0;
  };
  const std::vector<Case> cases = {
      // ---- bearer
      {"no Authorization", Post(J + S, call), 401, "Bearer token required\n"},
      {"the scheme without a token", Post("Authorization: Bearer\r\n" + J + S, call), 401, "Bearer token required\n"},
      {"another secret of the same length", Post("Authorization: Bearer " + other + "\r\n" + J + S, call), 401,
       "Bearer token required\n"},
      {"a wrong bearer first, the right one second",
       Post("Authorization: Bearer " + other + "\r\n" + A + J + S, call), 401, "Bearer token required\n"},
      {"Basic with the secret as password", Post("Authorization: Basic " + basic + "\r\n" + J + S, call), 401,
       "Bearer token required\n"},
      {"the secret in the query", Post(J + S, call, "/" + secret + "?access_token=" + secret), 401,
       "Bearer token required\n"},
      {"the secret in a cookie", Post("Cookie: token=" + secret + "\r\n" + J + S, call), 401, "Bearer token required\n"},
      // ---- header injection: the HTTP layer refuses before anyone looks
      {"CR inside a header value", Post("Authorization: Bearer " + other + "\rX-Injected: 1\r\n" + J + S, call), 400,
       "400 Bad Request"},
      {"NUL inside a header value", Post("Authorization: Bearer " + other + std::string(1, '\0') + "\r\n" + J + S, call),
       400, "400 Bad Request"},
      {"LF alone ending a field", Post("Authorization: Bearer " + other + "\nX-Injected: 1\r\n" + J + S, call), 400,
       "400 Bad Request"},
      {"CR LF in a header name", Post("X-A\r\nuthorization: Bearer " + secret + "\r\n" + J + S, call), 400,
       "400 Bad Request"},
      // ---- bodies, with the right bearer
      {"a body over the endpoint's limit",
       "POST /" + secret + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + A + J + S + "Content-Length: " +
           std::to_string(8 * 1024 * 1024 + 1) + "\r\n\r\n" + call,
       413, "Invalid Request: message too large", -32600},
      {"a body over the limit without the bearer",
       "POST /" + secret + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + J + S + "Content-Length: " +
           std::to_string(8 * 1024 * 1024 + 1) + "\r\n\r\n" + call,
       401, "Bearer token required\n"},
      {"100000 opening brackets", Post(A + J + S, std::string(100000, '[')), 400, "Parse error", -32700},
      {"nesting past the reader's depth inside a call",
       Post(A + J + S, call.substr(0, call.size() - 1) + ",\"x\":" + std::string(2000, '[') + std::string(2000, ']') + "}"),
       400, "Parse error", -32700},
      {"a form body", Post(A + "Content-Type: application/x-www-form-urlencoded\r\n" + S, "method=tools/call"), 400,
       "Parse error", -32700},
      {"a batch", Post(A + J + S, "[" + call + "]"), 400, "Invalid Request: batches are not supported", -32600},
      {"invalid UTF-8 in the tool's name", Post(A + J + S, badUTF8), 200, "Unknown tool: execute_comman\xEF\xBF\xBD",
       -32602},
      // ---- session and protocol headers
      {"no session id", Post(A + J, call), 400, "Bad Request: Mcp-Session-Id header is required", -32600},
      {"an unknown session id", Post(A + J + "Mcp-Session-Id: " + std::string(32, '0') + "\r\n", call), 404,
       "Session not found", -32600},
      {"the session id in upper case", Post(A + J + "Mcp-Session-Id: " + upperSession + "\r\n", call), 404,
       "Session not found", -32600},
      {"an unknown protocol version",
       Post(A + J + "Mcp-Session-Id: " + session + "\r\nMCP-Protocol-Version: 1999-01-01\r\n", call), 400,
       "Invalid params: _meta must carry the protocol version and the client capabilities", -32602},
      {"stateless, routing headers naming another tool",
       Post(A + J + "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/call\r\nMcp-Name: read_file\r\n", stateless),
       400, "Header mismatch: Mcp-Name header value 'read_file' does not match body value 'execute_command'", -32020},
      {"stateless, the version header missing", Post(A + J + "Mcp-Method: tools/call\r\nMcp-Name: execute_command\r\n", stateless),
       400, "Missing MCP-Protocol-Version header", -32020},
      {"DELETE of the session without the bearer",
       "DELETE /" + secret + " HTTP/1.1\r\nHost: 127.0.0.1\r\nMcp-Session-Id: " + session + "\r\nConnection: close\r\n\r\n",
       401, "Bearer token required\n"},
  };
  std::string before = Audit();
  ASSERT_NE(before, "") << "the handshake is audited, so the log is being written";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string r = Send(c.request);
    EXPECT_EQ(nettest::StatusOf(r), c.status) << r;
    const std::string body = nettest::BodyOf(r);
    if (c.code == 0) {
      EXPECT_EQ(body, c.text);
    } else {
      EXPECT_EQ(nettest::HeaderOf(r, "Content-Type"), "application/json") << r;
      auto v = json::Parse(body);
      ASSERT_TRUE(v) << body;
      const json::Value* e = v->Find("error");
      ASSERT_NE(e, nullptr) << body;
      EXPECT_EQ(e->Find("code")->AsInt64(), c.code) << body;
      EXPECT_EQ(e->Find("message")->AsString(), c.text) << body;
    }
    if (c.status == 401) {
      EXPECT_EQ(nettest::HeaderOf(r, "WWW-Authenticate"), "Bearer realm=\"Veldrin\"");
    }
    EXPECT_FALSE(testsupport::FileExists(Marker())) << "the tool ran";
    const std::string now = Audit();
    if (c.text.starts_with("Unknown tool: ")) {
      // The owner is shown the refused call: one record that nothing ran.
      ASSERT_TRUE(now.starts_with(before));
      auto added = json::Parse(now.substr(before.size()));
      ASSERT_TRUE(added) << now.substr(before.size());
      EXPECT_EQ(added->Find("phase")->AsString(), "finished");
      EXPECT_EQ(added->Find("verdict")->AsString(), "ERROR");
      EXPECT_EQ(added->Find("reason")->AsString(), "没有这个工具，未执行");
      before = now;
    }
    EXPECT_EQ(now, before) << "a tool call reached the audit log";
  }

  // Accept and Content-Type are not what keeps callers out (the bearer is):
  // a listing with a text/html Accept and a text/plain type is answered in JSON.
  std::string list = Send(Post(A + "Content-Type: text/plain\r\nAccept: text/html\r\n" + S,
                               R"({"jsonrpc":"2.0","id":6,"method":"tools/list"})"));
  EXPECT_EQ(nettest::StatusOf(list), 200) << list;
  EXPECT_EQ(nettest::HeaderOf(list, "Content-Type"), "application/json");
  EXPECT_NE(nettest::BodyOf(list).find("\"execute_command\""), std::string::npos) << list;

  // The same call with everything right runs, in the session the refused
  // DELETE left alive, and is audited: the checks above could have seen it.
  std::string ok = Send(Post(A + J + S, Call(7)));
  EXPECT_EQ(nettest::StatusOf(ok), 200) << ok;
  EXPECT_TRUE(testsupport::FileExists(Marker())) << ok;
  EXPECT_NE(Audit(), before);
}

}  // namespace
