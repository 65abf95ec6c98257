// The streamable-HTTP transport, mostly driven with requests held in memory:
// the session era from initialize to DELETE, the stateless era's header and
// metadata checks, the bounds on sessions and on tool calls running at once,
// event streams for messages tied to a request, and (over a real socket) a
// client that leaves ending its call.
#include "mcp/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "net/server.h"
#include "support/testsupport.h"
#include "unit/net/raw_conn.h"

namespace mcp {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Make installs this as the endpoint, and the match is exact: the same path with a trailing slash
// is answered 404.
constexpr const char* kPath = "/secret-endpoint";
// A bare member with no braces around it, so that StatelessBody can place it behind other params.
// Its two closing braces end clientInfo and _meta only.
constexpr const char* kStatelessMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},)"
    R"("io.modelcontextprotocol/clientInfo":{"name":"stateless-client","version":"3.1"}})";

struct Reply {
  int status = 0;
  net::Headers headers;
  std::string body;
  // A body that is not JSON is recorded as a failure and yields a default Json, so the test goes
  // on without dereferencing an empty result.
  Json Parsed() const {
    auto v = base::json::Parse(body);
    EXPECT_TRUE(v.has_value()) << body;
    return v ? *v : Json();
  }
  // Zero stands for "no error member". When there is one, its code is dereferenced unchecked, so
  // it must be an integer.
  int Code() const {
    Json j = Parsed();
    const Json* e = j.Find("error");
    return e ? static_cast<int>(*e->Find("code")->AsInt64()) : 0;
  }
};

// A server with "echo" (answers its text, reports the caller), "wait" (runs
// until its context ends or the test lets it go) and "progress" (sends two
// progress notifications first).
class HTTPTest : public ::testing::Test {
 protected:
  // Registers the tools but makes no transport: each test calls Make itself, once it has chosen
  // its options. The "wait" handler captures the fixture and reports through its counters.
  HTTPTest() {
    ServerOptions so;
    // Comes back as ttlMs in stateless listings; a session's tools/list must not show it.
    so.listTtlMs = 1000;
    server = std::make_unique<Server>("test-server", "9.8.7", so);
    server->AddTool(Tool{"echo", "Echo.", Json::Object(), std::nullopt},
                    [](const base::Context&, const CallToolRequest& req) -> base::Result<CallToolResult> {
                      auto c = req.session->Client();
                      const Json* t = req.arguments ? req.arguments->Find("text") : nullptr;
                      // The text and the caller are joined by a bar, as in
                      // "hi|session-client/1.2". With no known client nothing follows the bar.
                      return CallToolResult::Text((t ? t->AsString() : "") + "|" + (c ? c->name + "/" + c->version : ""));
                    });
    server->AddTool(Tool{"wait", "Wait.", Json::Object(), std::nullopt},
                    [this](const base::Context& ctx, const CallToolRequest&) -> base::Result<CallToolResult> {
                      {
                        std::lock_guard l(mu);
                        ++running;
                        // Keeps the peak under the same lock as the count, so a moment of too many
                        // calls is still visible after they have all ended.
                        maxRunning = std::max(maxRunning, running);
                      }
                      cv.notify_all();
                      // The end of the context does not wake cv by itself, so this callback does.
                      // It takes mu first because a notify between the waiter's predicate check
                      // and its sleep would otherwise be lost.
                      auto wake = ctx.OnDone([this] {
                        std::lock_guard l(mu);
                        cv.notify_all();
                      });
                      {
                        std::unique_lock l(mu);
                        // The bound keeps a lost wake-up from hanging the test run: after 20
                        // seconds the call returns without being counted as cancelled.
                        cv.wait_for(l, std::chrono::seconds(20), [&] { return release || ctx.Done(); });
                        --running;
                        if (ctx.Done()) ++cancelled;
                      }
                      // Tests wait on this same variable for running and cancelled to change, so
                      // it is notified again after the counters move.
                      cv.notify_all();
                      return CallToolResult::Text("waited");
                    });
    server->AddTool(Tool{"progress", "Progress.", Json::Object(), std::nullopt},
                    [](const base::Context&, const CallToolRequest& req) -> base::Result<CallToolResult> {
                      bool a = req.Progress(1, 2, "half");
                      bool b = req.Progress(2, 2);
                      // Says "sent" only if both notifications were accepted, which lets a test
                      // read the outcome of Progress from the answer's text.
                      return CallToolResult::Text(a && b ? "sent" : "not sent");
                    });
  }

  // Has to run before Do, which dereferences transport. The endpoint path is overwritten whatever
  // the given options hold.
  void Make(HTTPOptions o = {}) {
    o.endpointPath = kPath;
    transport = std::make_unique<HTTPTransport>(*server, o);
  }

  Reply Do(const std::string& method, const std::string& body, net::Headers h = {}, std::string path = kPath) {
    if (!body.empty() && !h.Has("Content-Type")) h.Set("Content-Type", "application/json");
    net::Request r = net::Request::Make(method, path, h, body);
    r.SetPrincipal(principal);
    net::ResponseRecorder rec;
    transport->ServeHTTP(rec, r);
    return {rec.Status(), rec.Result(), rec.Body()};
  }

  // A session-era client's first step; returns its session id.
  std::string Initialize(const std::string& name = "session-client") {
    // The name is pasted into the JSON text as it is, so it must need no escaping.
    Reply r = Do("POST", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                         R"("capabilities":{},"clientInfo":{"name":")" +
                             name + R"(","version":"1.2"}}})");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.headers.Value("Mcp-Session-Id");
  }

  // Sets no MCP-Protocol-Version; a session's requests are served without it, and a test that
  // wants one adds it.
  static net::Headers Session(const std::string& id) {
    net::Headers h;
    h.Set("Mcp-Session-Id", id);
    return h;
  }

  // A tools/call needs the name as well, and leaving it out is how the tests provoke a header
  // mismatch.
  static net::Headers Stateless(const std::string& method, std::optional<std::string> name = std::nullopt) {
    net::Headers h;
    h.Set("MCP-Protocol-Version", "2026-07-28");
    h.Set("Mcp-Method", method);
    if (name) h.Set("Mcp-Name", *name);
    return h;
  }

  // The comma is added only when there are other params: "name":"nope" gives
  // {"name":"nope","_meta":{...}}, and no params give {"_meta":{...}}. The id is fixed at 7, which
  // the error checks rely on.
  static std::string StatelessBody(const std::string& method, const std::string& params = "") {
    return R"({"jsonrpc":"2.0","id":7,"method":")" + method + R"(","params":{)" + params +
           (params.empty() ? "" : ",") + kStatelessMeta + "}}";
  }

  // Looks at the calls inside the tool now, not at all calls so far. An earlier call must
  // therefore have ended before a second wait can prove that a new one has begun.
  bool WaitRunning(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return running >= n; });
  }

  // Works one way: release is not reset, so a "wait" call that starts later returns at once.
  void Release() {
    {
      std::lock_guard l(mu);
      release = true;
    }
    cv.notify_all();
  }

  std::unique_ptr<Server> server;
  std::unique_ptr<HTTPTransport> transport;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, maxRunning = 0, cancelled = 0;
  bool release = false;
  std::string principal;  // who the next requests' credential names
};

TEST_F(HTTPTest, ASessionLivesFromInitializeToDelete) {
  Make();
  std::string id = Initialize();
  // The id is 32 lowercase hex digits, which is room for 128 bits.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(transport->Sessions(), 1u);

  // A notification has no answer, so the transport acknowledges it with 202, an empty body and no
  // content type.
  Reply note = Do("POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", Session(id));
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");
  EXPECT_FALSE(note.headers.Has("Content-Type"));

  Reply list = Do("POST", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", Session(id));
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.headers.Value("Content-Type"), "application/json");
  EXPECT_THAT(list.body, HasSubstr(R"("name":"echo")"));
  EXPECT_THAT(list.body, Not(HasSubstr("ttlMs"))) << "no stateless-era members in a session's answers";

  Reply call = Do("POST", R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})",
                  Session(id));
  // The call itself names no client; the session has kept the one given at initialize.
  EXPECT_THAT(call.body, HasSubstr(R"("text":"hi|session-client/1.2")"));

  Reply ping = Do("POST", R"({"jsonrpc":"2.0","id":4,"method":"ping"})", Session(id));
  EXPECT_EQ(ping.body, R"({"jsonrpc":"2.0","id":4,"result":{}})");

  EXPECT_EQ(Do("DELETE", "", Session(id)).status, 200);
  EXPECT_EQ(transport->Sessions(), 0u);
  // A deleted id is treated like one that never existed: both a request and a second DELETE get
  // 404.
  EXPECT_EQ(Do("POST", R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})", Session(id)).status, 404);
  EXPECT_EQ(Do("DELETE", "", Session(id)).status, 404);
}

// Each row changes one thing about a good tools/list request. The plain listing with a supported
// version header shows that the base request itself is accepted.
TEST_F(HTTPTest, SessionEraRefusals) {
  Make();
  std::string id = Initialize();
  net::Headers legacy = Session(id);
  legacy.Set("MCP-Protocol-Version", "2025-06-18");
  net::Headers unknownVersion = Session(id);
  unknownVersion.Set("MCP-Protocol-Version", "1999-01-01");
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  struct Case {
    const char* what;
    std::string method, body;
    net::Headers headers;
    int status, code;
    // Has a default so that only the row about another path needs to name one.
    std::string path = kPath;
  } cases[] = {
      {"no session id", "POST", list, {}, 400, kInvalidRequest},
      {"unknown session id", "POST", list, Session("0123"), 404, kInvalidRequest},
      {"a supported version header", "POST", list, legacy, 200, 0},
      {"an unsupported version header", "POST", list, unknownVersion, 400, kInvalidParams},
      {"a batch", "POST", "[" + list + "]", Session(id), 400, kInvalidRequest},
      {"not JSON", "POST", "{", Session(id), 400, kParseError},
      {"not an object", "POST", "3", Session(id), 400, kInvalidRequest},
      {"a broken notification", "POST", R"({"method":"notifications/initialized"})", Session(id), 400, kInvalidRequest},
      {"another path", "POST", list, Session(id), 404, 0, std::string(kPath) + "/"},
  };
  for (const Case& c : cases) {
    Reply r = Do(c.method, c.body, c.headers, c.path);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // Zero leaves the body unread, because the 404 for another path is not required to carry JSON.
    if (c.code != 0) {
      EXPECT_EQ(r.Code(), c.code) << c.what;
    }
  }
  // The refusal is about the verb: it comes even with a live session id, and Allow must name the
  // verbs that do work.
  for (const char* verb : {"GET", "PUT", "PATCH"}) {
    Reply r = Do(verb, "", Session(id));
    EXPECT_EQ(r.status, 405) << verb;
    EXPECT_EQ(r.headers.Value("Allow"), "POST, DELETE") << verb;
  }
  EXPECT_EQ(Do("DELETE", "", {}).status, 405) << "DELETE names no session";
}

TEST_F(HTTPTest, BodiesOverTheLimitAreRefused) {
  HTTPOptions o;
  // The name alone is 100 characters, so the body is over 64 bytes whatever surrounds it. The
  // session count then shows that the refusal came before initialize took effect.
  o.maxBody = 64;
  Make(o);
  Reply r = Do("POST", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":")" +
                           std::string(100, 'x') + R"("}}})");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(transport->Sessions(), 0u);
}

// With room for three, the order of last use after the ping is b, c, a. Opening d must therefore
// drop b and leave the count at three.
TEST_F(HTTPTest, SessionsAreBoundedAndTheLongestIdleGoesFirst) {
  HTTPOptions o;
  o.maxSessions = 3;
  Make(o);
  std::string a = Initialize("a"), b = Initialize("b"), c = Initialize("c");
  // a is used again, so b is now the one idle longest.
  EXPECT_EQ(Do("POST", R"({"jsonrpc":"2.0","id":2,"method":"ping"})", Session(a)).status, 200);
  std::string d = Initialize("d");
  EXPECT_EQ(transport->Sessions(), 3u);
  const std::string ping = R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
  // The dropped session is asked first, then the survivors; a 404 here must not have cost any of
  // them its place.
  EXPECT_EQ(Do("POST", ping, Session(b)).status, 404);
  for (const std::string& live : {a, c, d}) EXPECT_EQ(Do("POST", ping, Session(live)).status, 200);
}

// One principal holds at most its share of the sessions, and whoever opens
// sessions on a full table ends their own first: a client opening many cannot
// end another client's.
TEST_F(HTTPTest, SessionsAreSharedFairlyBetweenPrincipals) {
  HTTPOptions o;
  o.maxSessions = 4;
  o.maxSessionsPerPrincipal = 2;
  Make(o);
  const std::string ping = R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
  principal = "oauth:other";
  std::string other = Initialize("other");
  principal = "bearer";
  std::string bearer = Initialize("bearer");
  principal = "oauth:greedy";
  std::vector<std::string> greedy;
  for (int i = 0; i < 10; ++i) greedy.push_back(Initialize("greedy"));
  // Only its two newest are left, and nobody else's ended.
  EXPECT_EQ(transport->Sessions(), 4u);
  for (std::size_t i = 0; i < greedy.size(); ++i) {
    EXPECT_EQ(Do("POST", ping, Session(greedy[i])).status, i + 2 >= greedy.size() ? 200 : 404) << i;
  }
  principal = "oauth:other";
  EXPECT_EQ(Do("POST", ping, Session(other)).status, 200);
  principal = "bearer";
  EXPECT_EQ(Do("POST", ping, Session(bearer)).status, 200);

  // A full table: a newcomer's own idle session goes first, else the one idle longest.
  principal = "oauth:other";
  std::string other2 = Initialize("other");
  EXPECT_EQ(transport->Sessions(), 4u);
  EXPECT_EQ(Do("POST", ping, Session(other)).status, 404);
  for (const auto& [live, owner] : std::vector<std::pair<std::string, std::string>>{
           {other2, "oauth:other"}, {bearer, "bearer"}, {greedy[8], "oauth:greedy"}, {greedy[9], "oauth:greedy"}}) {
    principal = owner;
    EXPECT_EQ(Do("POST", ping, Session(live)).status, 200) << owner;
  }
  principal = "oauth:new";
  Initialize("new");
  principal = "oauth:other";
  EXPECT_EQ(Do("POST", ping, Session(other2)).status, 404);  // idle longest, as the pings above left it
}

// A session serves only the principal that opened it: another credential
// that presents its id (a leaked header) can neither use nor end it.
TEST_F(HTTPTest, ASessionAnswersOnlyItsOwnPrincipal) {
  Make({});
  const std::string ping = R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
  principal = "oauth:a";
  std::string a = Initialize("a");
  for (const char* other : {"oauth:b", "bearer", "", "access:x@example.com"}) {
    principal = other;
    EXPECT_EQ(Do("POST", ping, Session(a)).status, 404) << other;
    EXPECT_EQ(Do("DELETE", "", Session(a)).status, 404) << other;
  }
  principal = "oauth:a";
  EXPECT_EQ(Do("POST", ping, Session(a)).status, 200);
  EXPECT_EQ(Do("DELETE", "", Session(a)).status, 200);
}

TEST_F(HTTPTest, AnIdleSessionEnds) {
  HTTPOptions o;
  // The pause below is more than twice this limit, so the session has run out by the time of the
  // ping even on a coarse timer.
  o.sessionIdle = std::chrono::milliseconds(50);
  Make(o);
  std::string id = Initialize();
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(Do("POST", R"({"jsonrpc":"2.0","id":2,"method":"ping"})", Session(id)).status, 404);
  EXPECT_EQ(transport->Sessions(), 0u);
}

// The only place is held by a session with a call running. A newcomer is turned away with 503, and
// the running call goes on to its normal end.
TEST_F(HTTPTest, ABusySessionIsNeverPushedOut) {
  HTTPOptions o;
  o.maxSessions = 1;
  Make(o);
  std::string a = Initialize("a");
  auto call = std::async(std::launch::async, [&] {
    return Do("POST", R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"wait"}})", Session(a));
  });
  // The call must be inside the tool before the second initialize is sent; until then session a
  // may still count as idle and could be dropped.
  ASSERT_TRUE(WaitRunning(1));
  Reply r = Do("POST", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  EXPECT_EQ(r.status, 503) << r.body;
  Release();
  EXPECT_THAT(call.get().body, HasSubstr("waited"));
  // The call ended because the test released it and not because its context was ended.
  EXPECT_EQ(cancelled, 0);
}

// Rows that break more than one rule, or break it in two ways, fix which check answers. The v999
// body under a 2026-07-28 header is a mismatch; only when header and _meta agree on v999 is the
// version itself refused.
TEST_F(HTTPTest, StatelessRequestsAreCheckedInOrder) {
  Make();
  // Takes the headers by value, so the caller's set stays as it was. A null value removes the
  // header, which tells "absent" from "empty".
  auto withHeaders = [](net::Headers h, std::initializer_list<std::pair<const char*, const char*>> set) {
    for (auto [k, v] : set) {
      if (v) {
        h.Set(k, v);
      } else {
        h.Del(k);
      }
    }
    return h;
  };
  const std::string list = StatelessBody("tools/list");
  const std::string call = StatelessBody("tools/call", R"("name":"echo","arguments":{"text":"x"})");
  const std::string noMeta = R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{}})";
  // Names a version but no client capabilities, so it gets past the check for _meta and fails on
  // the missing member.
  const std::string noCaps =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})";
  const std::string v999 =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"v999.0.0","io.modelcontextprotocol/clientCapabilities":{}}}})";
  struct Case {
    const char* what;
    std::string body;
    net::Headers headers;
    // Unlike in the session table the code is compared in every row, so zero here claims that the
    // answer has no error. The unknown tool shows the two are separate: HTTP 200 with a JSON-RPC
    // error inside.
    int status, code;
  } cases[] = {
      {"a conformant listing", list, Stateless("tools/list"), 200, 0},
      {"no version header", list, withHeaders(Stateless("tools/list"), {{"MCP-Protocol-Version", nullptr}}), 400,
       kHeaderMismatch},
      {"no _meta", noMeta, Stateless("tools/list"), 400, kInvalidParams},
      {"no capabilities", noCaps, Stateless("tools/list"), 400, kInvalidParams},
      {"header and _meta disagree", v999, Stateless("tools/list"), 400, kHeaderMismatch},
      {"an unsupported version", v999, withHeaders(Stateless("tools/list"), {{"MCP-Protocol-Version", "v999.0.0"}}),
       400, kUnsupportedVersion},
      {"no Mcp-Method", list, withHeaders(Stateless("tools/list"), {{"Mcp-Method", nullptr}}), 400, kHeaderMismatch},
      {"another Mcp-Method", list, Stateless("prompts/list"), 400, kHeaderMismatch},
      {"Mcp-Method in other case", list, Stateless("TOOLS/LIST"), 400, kHeaderMismatch},
      {"Mcp-Method padded", list, Stateless("  tools/list "), 200, 0},
      {"no Mcp-Name", call, Stateless("tools/call"), 400, kHeaderMismatch},
      {"another Mcp-Name", call, Stateless("tools/call", "wrong_tool_name"), 400, kHeaderMismatch},
      {"Mcp-Name padded", call, Stateless("tools/call", " echo "), 200, 0},
      {"Mcp-Name in base64", call, Stateless("tools/call", "=?base64?ZWNobw==?=") , 200, 0},
      {"Mcp-Name in base64 without padding", call, Stateless("tools/call", "=?base64?ZWNobw?="), 400, kHeaderMismatch},
      {"Mcp-Name in broken base64", call, Stateless("tools/call", "=?base64?ZW!!bw==?="), 400, kHeaderMismatch},
      {"Mcp-Name half wrapped is literal", call, Stateless("tools/call", "=?base64?ZWNobw=="), 400, kHeaderMismatch},
      {"an unknown tool", StatelessBody("tools/call", R"("name":"nope")"), Stateless("tools/call", "nope"), 200,
       kInvalidParams},
  };
  // For the name header, outer blanks are ignored and a complete base64 wrapper is decoded before
  // comparing. Missing padding, bad characters or a missing end marker make it a mismatch with the
  // tool in the body.
  for (const Case& c : cases) {
    Reply r = Do("POST", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.Code(), c.code) << c.what << ": " << r.body;
    if (c.code != 0) {
      // Compares the written form, so a number sent back as the string "7" would fail on its
      // quotes.
      EXPECT_EQ(base::json::Write(*r.Parsed().Find("id")), "7") << c.what << ": errors echo the id";
    }
  }
  EXPECT_EQ(transport->Sessions(), 0u) << "no session is ever made in this era";
}

// Header and _meta name the same version, so the request gets past the mismatch check. The whole
// text is compared, including the order of the supported versions and the string id.
TEST_F(HTTPTest, StatelessUnsupportedVersionListsWhatIsSupported) {
  Make();
  net::Headers h = Stateless("tools/list");
  h.Set("MCP-Protocol-Version", "v999.0.0");
  Reply r = Do("POST",
               R"({"jsonrpc":"2.0","id":"x","method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"v999.0.0","io.modelcontextprotocol/clientCapabilities":{}}}})",
               h);
  EXPECT_EQ(r.body,
            R"({"jsonrpc":"2.0","id":"x","error":{"code":-32022,"message":"Unsupported protocol version","data":)"
            R"({"supported":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"],"requested":"v999.0.0"}}})");
}

// Methods a session would be served, such as ping, are refused like an unknown one. Each request
// carries a matching Mcp-Method, so the answer is about the method and not about the headers.
TEST_F(HTTPTest, StatelessMethodsOutsideTheEraAreNotFound) {
  Make();
  for (const char* m : {"initialize", "ping", "logging/setLevel", "resources/subscribe", "resources/unsubscribe",
                        "prompts/list", "unknown/method"}) {
    Reply r = Do("POST", StatelessBody(m), Stateless(m));
    EXPECT_EQ(r.status, 404) << m;
    EXPECT_EQ(r.Code(), kMethodNotFound) << m;
  }
}

TEST_F(HTTPTest, StatelessAnswersCarryTheirEraMembers) {
  Make();
  net::Headers h = Stateless("server/discover");
  // In the session era an unknown id gives 404. Here it has no effect and is not sent back.
  h.Set("Mcp-Session-Id", "ignored");
  Reply d = Do("POST", StatelessBody("server/discover"), h);
  EXPECT_EQ(d.status, 200);
  EXPECT_FALSE(d.headers.Has("Mcp-Session-Id"));
  EXPECT_EQ(base::json::Write(*d.Parsed().Find("result")),
            R"({"supportedVersions":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"],)"
            R"("capabilities":{"tools":{"listChanged":false}},"resultType":"complete","ttlMs":1000,"cacheScope":"private",)"
            R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"test-server","version":"9.8.7"}}})");

  Json list = Do("POST", StatelessBody("tools/list"), Stateless("tools/list")).Parsed();
  const Json* lr = list.Find("result");
  EXPECT_EQ(lr->Find("resultType")->AsString(), "complete");
  EXPECT_EQ(lr->Find("ttlMs")->AsInt64(), 1000);
  EXPECT_EQ(lr->Find("cacheScope")->AsString(), "private");
  // The three tools that the fixture registers.
  EXPECT_EQ(lr->Find("tools")->Items().size(), 3u);

  Json call = Do("POST", StatelessBody("tools/call", R"("name":"echo","arguments":{"text":"hi"})"),
                 Stateless("tools/call", "echo"))
                  .Parsed();
  const Json* cr = call.Find("result");
  EXPECT_EQ(cr->Find("content")->Items()[0].Find("text")->AsString(), "hi|stateless-client/3.1")
      << "the call runs in the name of the client the request's metadata names";
  EXPECT_EQ(cr->Find("resultType")->AsString(), "complete");
  // The cache members belong to listings and discovery; a tool result has only resultType.
  EXPECT_EQ(cr->Find("ttlMs"), nullptr);

  Reply note = Do("POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", Stateless("notifications/initialized"));
  EXPECT_EQ(note.status, 202);
  // There is no session to delete and no stream to open in this era, so both verbs are refused.
  for (const char* verb : {"GET", "DELETE"}) {
    Reply r = Do(verb, "", Stateless("tools/list"));
    EXPECT_EQ(r.status, 405) << verb;
  }
}

TEST_F(HTTPTest, ProgressTurnsTheAnswerIntoAnEventStream) {
  Make();
  std::string id = Initialize();
  Reply streamed = Do(
      "POST", R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"progress","_meta":{"progressToken":"p1"}}})",
      Session(id));
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.headers.Value("Content-Type"), "text/event-stream");
  // Both notifications come before the answer, in the order sent, and a blank line ends each
  // event. The second has no message member because the tool gave none.
  EXPECT_EQ(streamed.body,
            "event: message\ndata: "
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"p1","progress":1,"total":2,"message":"half"}})"
            "\n\nevent: message\ndata: "
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"p1","progress":2,"total":2}})"
            "\n\nevent: message\ndata: "
            R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"sent"}],"isError":false}})"
            "\n\n");

  // Without a progressToken both Progress calls return false, and the answer stays a single JSON
  // body.
  Reply plain = Do("POST", R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"progress"}})", Session(id));
  EXPECT_EQ(plain.headers.Value("Content-Type"), "application/json") << "no token, no notifications";
  EXPECT_THAT(plain.body, HasSubstr("not sent"));
}

TEST_F(HTTPTest, ToolCallsOfAllClientsShareTheWorkers) {
  HTTPOptions o;
  // Five calls are shared out over two sessions, three to b and two to a. A limit kept per session
  // would let four run at once; the peak of two shows one limit for all.
  o.workers = 2;
  Make(o);
  std::string a = Initialize("a"), b = Initialize("b");
  std::vector<std::future<Reply>> calls;
  for (int i = 0; i < 5; ++i) {
    // The index is copied because the loop changes it while the threads start; the rest outlives
    // them and is taken by reference.
    calls.push_back(std::async(std::launch::async, [&, i] {
      return Do("POST", R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/call","params":{"name":"wait"}})",
                Session(i % 2 ? a : b));
    }));
  }
  ASSERT_TRUE(WaitRunning(2));
  // Other requests are not held up by the waiting calls.
  EXPECT_EQ(Do("POST", R"({"jsonrpc":"2.0","id":99,"method":"tools/list"})", Session(a)).status, 200);
  // Gives a third call time to enter the tool if the limit failed to hold it back, so that the
  // peak would record it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Release();
  for (auto& c : calls) EXPECT_THAT(c.get().body, HasSubstr("waited"));
  EXPECT_EQ(maxRunning, 2);
}

TEST_F(HTTPTest, DeleteAndCloseEndTheCallsInProgress) {
  Make();
  std::string id = Initialize();
  auto call = std::async(std::launch::async, [&] {
    return Do("POST", R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"wait"}})", Session(id));
  });
  ASSERT_TRUE(WaitRunning(1));
  EXPECT_EQ(Do("DELETE", "", Session(id)).status, 200);
  // Has to come before the next WaitRunning: it brings running back to zero, so that the later
  // wait can be met only by the stateless call.
  call.get();
  EXPECT_EQ(cancelled, 1);

  // Opened only to show what Close does to a session with no call running: its next request gets
  // 503, not 404, and the count drops to zero.
  std::string other = Initialize();
  auto stateless = std::async(std::launch::async, [&] {
    return Do("POST", StatelessBody("tools/call", R"("name":"wait")"), Stateless("tools/call", "wait"));
  });
  ASSERT_TRUE(WaitRunning(1));
  transport->Close();
  stateless.get();
  EXPECT_EQ(cancelled, 2);
  EXPECT_EQ(Do("POST", R"({"jsonrpc":"2.0","id":3,"method":"ping"})", Session(other)).status, 503);
  EXPECT_EQ(transport->Sessions(), 0u);
}

// Needs a real connection, since the in-memory recorder has no peer that could go away.
TEST_F(HTTPTest, AClientThatLeavesEndsItsCall) {
  Make();
  net::Server srv(transport->Handler());
  // Port 0 lets the system pick a free one. It has to be read before the listener is moved into
  // the serving thread.
  auto listener = net::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().Text();
  int port = listener->Port();
  std::jthread serving([&] { (void)srv.Serve(std::move(*listener)); });
  // Made in memory, yet valid over the socket, because both ways lead to the same transport.
  std::string id = Initialize();
  const std::string body = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"wait"}})";
  {
    nettest::RawConn conn(port);
    ASSERT_TRUE(conn.Connected());
    ASSERT_TRUE(conn.Send("POST " + std::string(kPath) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Mcp-Session-Id: " + id + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    // Waits until the tool is running, so that closing the connection at the end of this block
    // meets a call in progress.
    ASSERT_TRUE(WaitRunning(1));
  }  // the client goes away without its answer
  {
    std::unique_lock l(mu);
    // No answer is left to wait for, so the counter is the evidence. The test never calls Release,
    // and its 10 seconds are shorter than the tool's 20, so only an ended context can satisfy
    // this.
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return cancelled == 1; }));
  }
  srv.Close();
}

}  // namespace
}  // namespace mcp
