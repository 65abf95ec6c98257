// The JSON-RPC framework driven in-process with message texts: error answers,
// notifications, the handshake, tool listing and calling, middleware, the tool
// filter, cancellation and the escaping of response lines.
#include "mcp/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/json.h"

namespace mcp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A server with two tools ("echo" and "other") that count their calls.
class ServerTest : public ::testing::Test {
 protected:
  // Tests must fill this in before calling Make(), which hands it to the server's constructor. A
  // test that needs other options makes another server, as the listChanged test does in each
  // round.
  ServerOptions opts;
  std::atomic<int> echoCalls{0};
  std::atomic<int> otherCalls{0};
  std::atomic<int> middlewareCalls{0};
  // The session that Send() uses, so what one message leaves in it, such as the agreed protocol
  // version, is seen by the next. Tests about the handshake itself, or about a second client, make
  // a Session of their own.
  Session session;
  // Passed to Handle() with every Send(). A test that wants to end the transport assigns a
  // cancellable context here before its first Send().
  base::Context ctx;

  // Most tests are about what follows the handshake.
  ServerTest() { session.MarkInitialized(); }

  // Registers "echo" before "other", and the listing tests depend on that order. Both handlers
  // capture this to reach the counters, so the server must not outlive the fixture.
  std::unique_ptr<Server> Make() {
    auto s = std::make_unique<Server>("test-server", "9.8.7", opts);
    s->AddTool(Tool{"echo", "Echoes its text argument.", Json::Object(), std::nullopt},
               [this](const base::Context&, const CallToolRequest& req) -> base::Result<CallToolResult> {
                 ++echoCalls;
                 // arguments is null when the call has none. That, a value that is not an object,
                 // and a missing or non-string "text" all end in an empty text, so a bare call to
                 // echo still succeeds.
                 const Json* text = req.arguments && req.arguments->IsObject() ? req.arguments->Find("text") : nullptr;
                 return CallToolResult::Text(text && text->IsString() ? text->AsString() : "");
               });
    s->AddTool(Tool{"other", "Another tool.", Json::Object(), std::nullopt},
               [this](const base::Context&, const CallToolRequest&) -> base::Result<CallToolResult> {
                 ++otherCalls;
                 return CallToolResult::Text("other ran");
               });
    return s;
  }

  std::optional<std::string> Send(Server& s, std::string_view message) { return s.Handle(session, message, ctx); }

  // Uses EXPECT because gtest's fatal assertions need a function returning void. After a recorded
  // failure it hands back a default Json, so a caller that looks further into the result has to
  // expect that.
  static Json Parsed(const std::optional<std::string>& response) {
    EXPECT_TRUE(response.has_value());
    if (!response) return Json();
    auto v = base::json::Parse(*response);
    EXPECT_TRUE(v.has_value()) << *response;
    return v ? *v : Json();
  }

  // A response without a result or a tools array gives an empty list, so an error answer shows up
  // as a mismatch in the caller's ElementsAre. Each listed tool is taken to have a string name.
  static std::vector<std::string> ToolNames(const Json& listResponse) {
    std::vector<std::string> names;
    const Json* result = listResponse.Find("result");
    const Json* tools = result ? result->Find("tools") : nullptr;
    if (!tools) return names;
    for (const Json& t : tools->Items()) names.push_back(t.Find("name")->AsString());
    return names;
  }
};

struct BadMessage {
  const char* name;
  std::string message;
  // Compared byte for byte, so key order and spacing count as well as the code and message.
  std::string response;  // exact
};

// gtest finds this by argument-dependent lookup and prints the row's name in failure messages, in
// place of a dump of the struct's bytes.
void PrintTo(const BadMessage& c, std::ostream* os) { *os << c.name; }

// Adds WithParamInterface because ServerTest already derives from ::testing::Test; TestWithParam
// would bring in a second Test base.
class BadMessages : public ServerTest, public ::testing::WithParamInterface<BadMessage> {};

// The middleware only counts and passes on, so a count of zero shows that a refused message is
// turned away before the middleware, even for tools/call rows such as the one naming an unknown
// tool.
TEST_P(BadMessages, GetTheirExactErrorAndRunNothing) {
  opts.middleware = [this](const base::Context& c, const CallToolRequest& r, const ToolHandler& next) {
    ++middlewareCalls;
    return next(c, r);
  };
  auto s = Make();
  EXPECT_EQ(Send(*s, GetParam().message), GetParam().response);
  EXPECT_EQ(echoCalls, 0);
  EXPECT_EQ(middlewareCalls, 0);
}

// Joins adjacent string literals, so id and msg must be literals too. Both go in as raw JSON: a
// string id brings its own quotes, and quotes inside msg must already be escaped. ERR(R"("a")",
// -32600, "Invalid Request") becomes
// {"jsonrpc":"2.0","id":"a","error":{"code":-32600,"message":"Invalid Request"}}.
#define ERR(id, code, msg) R"({"jsonrpc":"2.0","id":)" id R"(,"error":{"code":)" #code R"(,"message":")" msg R"("}})"

// The rows fix which check answers first. Text that does not parse gets -32700 with a null id,
// even when a valid request precedes the garbage. A wrong envelope gets -32600, an unknown method
// -32601 and bad params -32602. The id is echoed if it is a string or a number; an object, array,
// bool or explicit null is itself an Invalid Request answered with id null, and is not taken for a
// notification.
INSTANTIATE_TEST_SUITE_P(
    Table, BadMessages,
    ::testing::Values(
        BadMessage{"NotJson", "{oops", ERR("null", -32700, "Parse error")},
        BadMessage{"Empty", "", ERR("null", -32700, "Parse error")},
        BadMessage{"TrailingGarbage", R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)", ERR("null", -32700, "Parse error")},
        BadMessage{"Batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", ERR("null", -32600, "Invalid Request")},
        BadMessage{"EmptyBatch", "[]", ERR("null", -32600, "Invalid Request")},
        BadMessage{"String", R"("ping")", ERR("null", -32600, "Invalid Request")},
        BadMessage{"Number", "7", ERR("null", -32600, "Invalid Request")},
        BadMessage{"MissingJsonrpc", R"({"id":1,"method":"ping"})", ERR("1", -32600, "Invalid Request")},
        BadMessage{"WrongJsonrpc", R"({"jsonrpc":"1.0","id":"a","method":"ping"})", ERR(R"("a")", -32600, "Invalid Request")},
        BadMessage{"JsonrpcNumber", R"({"jsonrpc":2.0,"id":1,"method":"ping"})", ERR("1", -32600, "Invalid Request")},
        BadMessage{"NoMethod", R"({"jsonrpc":"2.0","id":1})", ERR("1", -32600, "Invalid Request")},
        BadMessage{"NoMethodNoId", R"({"jsonrpc":"2.0","result":{}})", ERR("null", -32600, "Invalid Request")},
        BadMessage{"MethodNotString", R"({"jsonrpc":"2.0","id":1,"method":5})", ERR("1", -32600, "Invalid Request")},
        BadMessage{"IdObject", R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})", ERR("null", -32600, "Invalid Request")},
        BadMessage{"IdBool", R"({"jsonrpc":"2.0","id":true,"method":"ping"})", ERR("null", -32600, "Invalid Request")},
        BadMessage{"IdNull", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", ERR("null", -32600, "Invalid Request")},
        BadMessage{"IdArrayOnToolCall", R"({"jsonrpc":"2.0","id":[1],"method":"tools/call","params":{"name":"echo"}})",
                   ERR("null", -32600, "Invalid Request")},
        BadMessage{"UnknownMethod", R"({"jsonrpc":"2.0","id":"x-1","method":"tools/destroy"})",
                   ERR(R"("x-1")", -32601, "Method not found: tools/destroy")},
        BadMessage{"ParamsArray", R"({"jsonrpc":"2.0","id":2,"method":"ping","params":[1]})", ERR("2", -32602, "Invalid params")},
        BadMessage{"ParamsString", R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":"echo"})",
                   ERR("2", -32602, "Invalid params")},
        BadMessage{"CallWithoutName", R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"arguments":{}}})",
                   ERR("3", -32602, "Invalid params: missing tool name")},
        BadMessage{"CallNameNotString", R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":1}})",
                   ERR("3", -32602, "Invalid params: missing tool name")},
        BadMessage{"UnknownTool", R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"nope"}})",
                   ERR("4", -32602, "Unknown tool: nope")},
        BadMessage{"ToolNameCase", R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"Echo"}})",
                   ERR("4", -32602, "Unknown tool: Echo")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerTest, BeforeTheHandshakeOnlyInitializeAndPingAreServed) {
  opts.middleware = [this](const base::Context& c, const CallToolRequest& r, const ToolHandler& next) {
    ++middlewareCalls;
    return next(c, r);
  };
  auto s = Make();
  // The fixture's own session is already marked initialized, so the gate can be seen only with a
  // new one.
  Session fresh;
  auto send = [&](std::string_view m) { return s->Handle(fresh, m, ctx); };
  // The expected message is a raw literal with backslashes in it, because ERR pastes it into the
  // JSON without escaping the quotes around the method name.
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})"),
            ERR("1", -32600, R"(method \"tools/call\" is invalid during session initialization)"));
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"),
            ERR("2", -32600, R"(method \"tools/list\" is invalid during session initialization)"));
  // Checked here, before the handshake succeeds, because the last call of this test does run echo
  // and raises the count to 1.
  EXPECT_EQ(echoCalls, 0);
  EXPECT_EQ(middlewareCalls, 0);
  // Ping is answered in either state and leaves the session uninitialized.
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  EXPECT_FALSE(fresh.Initialized());

  // A failed handshake opens nothing either.
  ASSERT_TRUE(send(R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":[]})"));
  EXPECT_FALSE(fresh.Initialized());

  // A successful initialize opens the session by itself: the tools/call that follows is served
  // although no notifications/initialized was sent.
  ASSERT_TRUE(send(R"({"jsonrpc":"2.0","id":5,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"));
  EXPECT_TRUE(fresh.Initialized());
  EXPECT_EQ(Parsed(send(R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})"))
                .Find("result")->Find("content")->Items().at(0).Find("text")->AsString(),
            "hi");
  EXPECT_EQ(echoCalls, 1);
}

// The id comes back with its type and its text kept: a string stays quoted and -0.5 stays a
// fraction. An id of 0 is still an id, so the message is a request and gets an answer.
TEST_F(ServerTest, IdsAreEchoedAsSent) {
  auto s = Make();
  EXPECT_EQ(Send(*s, R"({"jsonrpc":"2.0","id":"abc","method":"ping"})"), R"({"jsonrpc":"2.0","id":"abc","result":{}})");
  EXPECT_EQ(Send(*s, R"({"jsonrpc":"2.0","id":-0.5,"method":"ping"})"), R"({"jsonrpc":"2.0","id":-0.5,"result":{}})");
  EXPECT_EQ(Send(*s, R"({"jsonrpc":"2.0","id":0,"method":"ping","params":null})"), R"({"jsonrpc":"2.0","id":0,"result":{}})")
      << "null params count as none";
}

TEST_F(ServerTest, FilteredToolIsUnknownAndNeverRuns) {
  opts.toolFilter = [](const std::string& name, const Session&) { return name != "other"; };
  opts.middleware = [this](const base::Context& c, const CallToolRequest& r, const ToolHandler& next) {
    ++middlewareCalls;
    return next(c, r);
  };
  // The hook hears of each refused call, filtered or not there at all.
  std::vector<std::string> told;
  // filtered is true for a tool that is registered but hidden and false for a name nobody
  // registered. The client gets the same "Unknown tool" wording for both, so this hook is where
  // the two can be told apart. The call to "other" with {"a":1} is recorded as: other filtered
  // {"a":1} session.
  opts.unknownTool = [&](const CallToolRequest& r, bool filtered) {
    told.push_back(r.name + (filtered ? " filtered " : " absent ") +
                   (r.arguments ? base::json::Write(*r.arguments) : "-") + (r.session == &session ? " session" : ""));
  };
  auto s = Make();
  EXPECT_EQ(Send(*s, R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"other","arguments":{"a":1}}})"),
            ERR("4", -32602, "Unknown tool: other"));
  EXPECT_EQ(Send(*s, R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"nope"}})"),
            ERR("5", -32602, "Unknown tool: nope"));
  EXPECT_EQ(Send(*s, R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"echo"}})"),
            R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":""}],"isError":false}})");
  EXPECT_EQ(otherCalls, 0);
  // The one count comes from the echo call; the two refused calls reached neither the middleware
  // nor a handler.
  EXPECT_EQ(middlewareCalls, 1);
  EXPECT_THAT(told, ElementsAre(R"(other filtered {"a":1} session)", "nope absent - session"));
}

TEST_F(ServerTest, NotificationsAndClientResponsesGetNoAnswer) {
  opts.middleware = [this](const base::Context& c, const CallToolRequest& r, const ToolHandler& next) {
    ++middlewareCalls;
    return next(c, r);
  };
  auto s = Make();
  // A method without an id makes a notification, and then even an error stays unanswered: ping
  // with params [1] gets -32602 as a request but nothing here. The last two entries have an id but
  // no method, and count as responses because they carry a result or an error; with neither, the
  // NoMethod row of the table above gets Invalid Request.
  const char* silent[] = {
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","method":"some/unknown"})",
      R"({"jsonrpc":"2.0","method":"ping","params":[1]})",
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled"})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":"x"})",
      // Answers to requests the client thinks we sent.
      R"({"jsonrpc":"2.0","id":5,"result":{}})",
      R"({"jsonrpc":"2.0","id":"r","error":{"code":-1,"message":"no"}})",
  };
  // Silence is nullopt, not an empty string, so a transport can tell that there is nothing to
  // write.
  for (const char* m : silent) EXPECT_EQ(Send(*s, m), std::nullopt) << m;
  EXPECT_EQ(echoCalls, 0) << "a tools/call notification must not run the tool";
  EXPECT_EQ(middlewareCalls, 0);
}

TEST_F(ServerTest, InitializeAnswersAKnownVersionAsSentAndElseTheNewest) {
  auto s = Make();
  // The first member is raw JSON, pasted unquoted into the request, so 20241105 is sent as a
  // number. Whatever is not one of the four known version strings gets 2025-11-25, even a date
  // older than all of them.
  const std::pair<std::string, std::string> cases[] = {
      {R"("2025-11-25")", "2025-11-25"}, {R"("2025-06-18")", "2025-06-18"}, {R"("2025-03-26")", "2025-03-26"},
      {R"("2024-11-05")", "2024-11-05"}, {R"("2023-01-01")", "2025-11-25"}, {R"("")", "2025-11-25"},
      {"20241105", "2025-11-25"},
  };
  // Every round repeats the handshake on the same session, so this also shows that a second
  // initialize is answered and replaces the version agreed before.
  for (const auto& [sent, want] : cases) {
    auto r = Send(*s, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)" + sent + "}}");
    EXPECT_EQ(r, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":")" + want +
                     R"(","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"test-server","version":"9.8.7"}}})")
        << sent;
    EXPECT_EQ(session.ProtocolVersion(), want) << "the session keeps what was agreed";
  }
  // Leaving params out altogether is accepted and gets the newest version, unlike params of the
  // wrong type, which fail the handshake.
  Json missing = Parsed(Send(*s, R"({"jsonrpc":"2.0","id":2,"method":"initialize"})"));
  EXPECT_EQ(missing.Find("result")->Find("protocolVersion")->AsString(), "2025-11-25");
}

// A session that can carry the server's own messages (as stdio can).
struct ChannelSession : Session {
  // Holds each message handed to Send(), in order, so a test can check both the text and that
  // nothing was sent.
  std::vector<std::string> sent;
  bool Send(std::string_view message) override {
    sent.emplace_back(message);
    return true;
  }
  // Lets the server find out whether a channel exists without sending anything, which initialize
  // needs before it promises listChanged.
  bool CanSend() const override { return true; }
};

TEST_F(ServerTest, ListChangedIsPromisedOnlyWhereItCanBeKept) {
  // want is configured && channel: the option alone is not enough, because a session without a
  // channel could never receive the announcement.
  struct Case {
    bool configured, channel, want;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
  for (const Case& c : cases) {
    opts.toolsListChanged = c.configured;
    auto s = Make();
    ChannelSession withChannel;
    Session without;
    // Bound by reference, so a ChannelSession keeps its overrides when it is used as a Session.
    Session& sess = c.channel ? static_cast<Session&>(withChannel) : without;
    auto out = s->Handle(sess, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", ctx);
    Json r = Parsed(out);
    EXPECT_EQ(base::json::Write(*r.Find("result")->Find("capabilities")),
              std::string(R"({"tools":{"listChanged":)") + (c.want ? "true" : "false") + "}}")
        << c.configured << c.channel;
    EXPECT_TRUE(withChannel.sent.empty()) << "asking whether a channel exists sends nothing";
  }
}

TEST_F(ServerTest, NotifyWritesANotificationOnTheSessionsChannel) {
  ChannelSession withChannel;
  Json params = Json::Object();
  params.Add("x", Json::Int(1));
  // Notify is static and needs no server. The line it writes has no id, which makes it a
  // notification that the client does not answer.
  EXPECT_TRUE(Server::Notify(withChannel, "notifications/tools/list_changed", params));
  EXPECT_THAT(withChannel.sent,
              ElementsAre(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{"x":1}})"));
  // A plain Session has no way to send, and Notify reports that by returning false.
  Session without;
  EXPECT_FALSE(Server::Notify(without, "notifications/tools/list_changed", params));
}

TEST_F(ServerTest, AfterInitializeHookSeesTheParamsAndTheSessionKnowsTheClient) {
  std::vector<std::string> seen;
  // The second entry is read from the session inside the hook, so it shows that the client's name
  // and version are stored before the hook runs. The params arrive whole, including members such
  // as "extra" that the handshake does not use.
  opts.afterInitialize = [&](Session& sess, const Json& params) {
    seen.push_back(base::json::Write(params));
    auto c = sess.Client();
    seen.push_back(c ? c->name + "/" + c->version : "no client");
  };
  auto s = Make();
  EXPECT_FALSE(session.Client().has_value());
  auto r = Send(*s, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                    R"("clientInfo":{"name":"Claude","version":"1.2"},"extra":[1]}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(seen, ElementsAre(R"({"protocolVersion":"2025-06-18","clientInfo":{"name":"Claude","version":"1.2"},"extra":[1]})",
                                "Claude/1.2"));
  ASSERT_TRUE(session.Client().has_value());
  EXPECT_EQ(session.Client()->name, "Claude");
  EXPECT_EQ(session.Client()->version, "1.2");

  // A failed handshake (bad params) does not reach the hook.
  seen.clear();
  EXPECT_EQ(Send(*s, R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":[]})"), ERR("2", -32602, "Invalid params"));
  EXPECT_THAT(seen, ::testing::IsEmpty());
}

// "annotated" is added last and listed last, though it would come first by name, so the order is
// that of AddTool and not alphabetical.
TEST_F(ServerTest, ToolsListFollowsRegistrationOrderAndWritesTheTool) {
  auto s = Make();
  Json schema = base::json::Parse(R"({"type":"object","properties":{"p":{"type":"string"}},"required":["p"]})").value();
  // The third hint is nullopt and no key is written for it, while a hint set to false is written.
  // The two tools whose annotations are nullopt get no "annotations" member at all.
  s->AddTool(Tool{"annotated", "Has hints.", schema, ToolAnnotations{true, false, std::nullopt, false}},
             [](const base::Context&, const CallToolRequest&) -> base::Result<CallToolResult> { return CallToolResult::Text(""); });
  auto r = Send(*s, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(r, R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"
               R"({"name":"echo","description":"Echoes its text argument.","inputSchema":{}},)"
               R"({"name":"other","description":"Another tool.","inputSchema":{}},)"
               R"({"name":"annotated","description":"Has hints.","inputSchema":{"type":"object","properties":{"p":{"type":"string"}},"required":["p"]},)"
               R"("annotations":{"readOnlyHint":true,"destructiveHint":false,"openWorldHint":false}}]}})");
}

TEST_F(ServerTest, FilterAppliesPerRequest) {
  std::atomic<bool> hideOther{false};
  // Reads the flag on every request, so one server hides "other" and shows it again without being
  // rebuilt. The same filter governs listing and calling, which keeps a tool missing from the list
  // from being callable.
  opts.toolFilter = [&](const std::string& name, const Session&) { return !(hideOther && name == "other"); };
  auto s = Make();
  const char* list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const char* call = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"other"}})";
  EXPECT_THAT(ToolNames(Parsed(Send(*s, list))), ElementsAre("echo", "other"));
  EXPECT_THAT(*Send(*s, call), HasSubstr(R"("text":"other ran")"));
  hideOther = true;
  EXPECT_THAT(ToolNames(Parsed(Send(*s, list))), ElementsAre("echo"));
  EXPECT_EQ(Send(*s, call), ERR("2", -32602, "Unknown tool: other"));
  hideOther = false;
  EXPECT_THAT(ToolNames(Parsed(Send(*s, list))), ElementsAre("echo", "other"));
  // Of the two calls to "other", the one made while it was hidden did not run.
  EXPECT_EQ(otherCalls, 1);
}

TEST_F(ServerTest, CallPassesArgumentsAndSessionAndWrapsTheText) {
  const Json* seenArgs = nullptr;
  Session* seenSession = nullptr;
  std::string argsText;
  opts.middleware = [&](const base::Context& c, const CallToolRequest& r, const ToolHandler& next) {
    seenSession = r.session;
    // Kept only for the comparison with null at the end. The arguments themselves are written to
    // text during the call, so nothing reads through this pointer once Handle() has returned.
    seenArgs = r.arguments;
    if (r.arguments) argsText = base::json::Write(*r.arguments);
    return next(c, r);
  };
  auto s = Make();
  EXPECT_EQ(Send(*s, R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})"),
            R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"hi"}],"isError":false}})");
  EXPECT_EQ(seenSession, &session);
  EXPECT_EQ(argsText, R"({"text":"hi"})");

  // seenArgs still holds the first call's non-null pointer here, so finding it null afterwards
  // proves that the middleware ran again and was given null.
  argsText.clear();
  EXPECT_EQ(Send(*s, R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo"}})"),
            R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":""}],"isError":false}})");
  EXPECT_EQ(seenArgs, nullptr) << "absent arguments reach the tool as null";
}

TEST_F(ServerTest, MiddlewareRunsAroundTheHandlerAndSeesItsResult) {
  std::vector<std::string> order;
  // The result is logged before it is changed: for echo with "x" the log gets "after: x" while the
  // client receives "x (wrapped)". A handler's failure passes through here as an error value,
  // which the server turns into a result with isError true afterwards.
  opts.middleware = [&](const base::Context& c, const CallToolRequest& r, const ToolHandler& next) {
    order.push_back("before " + r.name);
    auto out = next(c, r);
    order.push_back(out ? "after: " + out->text : "after: error " + out.error().Text());
    if (out) out->text += " (wrapped)";
    return out;
  };
  auto s = Make();
  s->AddTool(Tool{"fails", "", Json::Object(), std::nullopt},
             [&](const base::Context&, const CallToolRequest&) -> base::Result<CallToolResult> {
               order.push_back("handler fails");
               return base::Fail("disk <on> fire");
             });

  // The expected text contains a closing parenthesis followed by a quote, which would end a plain
  // raw literal early, hence the j delimiter.
  EXPECT_EQ(Send(*s, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})"),
            R"j({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"x (wrapped)"}],"isError":false}})j");
  EXPECT_EQ(Send(*s, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"fails"}})"),
            R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"disk \u003con\u003e fire"}],"isError":true}})")
      << "a handler error is a tool result, not a protocol error";
  EXPECT_THAT(order, ElementsAre("before echo", "after: x", "before fails", "handler fails", "after: error disk <on> fire"));
}

// A handler can fail in two ways, by returning base::Fail or a CallToolResult::Error. Both reach
// the client in the same shape, as a JSON-RPC result with isError true and the message as its
// text.
TEST_F(ServerTest, HandlerErrorWithoutMiddlewareIsAnErrorResult) {
  auto s = Make();
  s->AddTool(Tool{"fails", "", Json::Object(), std::nullopt},
             [](const base::Context&, const CallToolRequest&) -> base::Result<CallToolResult> { return base::Fail("boom"); });
  s->AddTool(Tool{"refuses", "", Json::Object(), std::nullopt},
             [](const base::Context&, const CallToolRequest&) -> base::Result<CallToolResult> {
               return CallToolResult::Error("not today");
             });
  EXPECT_EQ(Send(*s, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"fails"}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"boom"}],"isError":true}})");
  EXPECT_EQ(Send(*s, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"refuses"}})"),
            R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"not today"}],"isError":true}})");
}

TEST_F(ServerTest, ResponseLinesEscapeMarkupAndRepairInvalidUtf8) {
  auto s = Make();
  s->AddTool(Tool{"raw", "", Json::Object(), std::nullopt},
             [](const base::Context&, const CallToolRequest&) -> base::Result<CallToolResult> {
               // \xff and \xfe can never occur in UTF-8, and \xe4\xb8 is a three-byte sequence cut
               // short after two. That makes four bad bytes, two on each side of " end".
               return CallToolResult::Text(std::string("<a>&b\n\xff\xfe end\xe4\xb8"));
             });
  auto r = Send(*s, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"raw"}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(*r, HasSubstr(R"("text":"\u003ca\u003e\u0026b\n\ufffd\ufffd end\ufffd\ufffd")"))
      << "one replacement per bad byte, as everywhere the program writes JSON";
  EXPECT_THAT(*r, Not(HasSubstr("\n"))) << "a response is one line";
  EXPECT_TRUE(base::json::Parse(*r).has_value());
}

// A handler that blocks on its context in another thread, so the test can
// cancel it by request id while it runs.
class CancelTest : public ServerTest {
 protected:
  // The three promises keep the test and the handler in step: the handler sets started, the test
  // sets proceed, and the handler then reports whether its context had already ended. A promise
  // can be set only once, so "wait" may be called once per test.
  std::promise<void> started;
  std::promise<void> proceed;
  std::promise<bool> doneAfterWrongCancel;

  // Call this once per test, since a second get_future() on the same promise throws. The handler
  // uses the promises through this, so the fixture must outlive the call.
  void AddWaiter(Server& s) {
    auto proceedFuture = std::make_shared<std::shared_future<void>>(proceed.get_future().share());
    s.AddTool(Tool{"wait", "", Json::Object(), std::nullopt},
              [this, proceedFuture](const base::Context& c, const CallToolRequest&) -> base::Result<CallToolResult> {
                started.set_value();
                // Bounded: a missing cancellation shows up as "not cancelled".
                if (proceedFuture->wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                  return CallToolResult::Error("test never let the handler proceed");
                }
                // Read after the test has sent its non-matching cancellations and set proceed, so
                // true here would mean that one of them had ended this call.
                doneAfterWrongCancel.set_value(c.Done());
                // WaitFor returns true once the context has ended and false if the time runs out,
                // and the text returned tells the test which of the two happened.
                bool ended = c.WaitFor(std::chrono::seconds(30));
                auto err = c.Err();
                return CallToolResult::Text(ended ? "cancelled: " + (err ? err->Text() : "?") : "not cancelled");
              });
  }
};

TEST_F(CancelTest, CancelledNotificationEndsTheMatchingCall) {
  auto s = Make();
  AddWaiter(*s);
  // The call must run in a thread of its own, because Handle() returns only when the handler does;
  // a deferred launch would never set started. The future of std::async blocks in its destructor,
  // so if an assertion ends the test early the thread still finishes before the server, declared
  // earlier, is destroyed.
  auto call = std::async(std::launch::async, [&] {
    return Send(*s, R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"wait"}})");
  });
  // Cancelling sooner could come before the call is running, and then there would be nothing to
  // cancel.
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  // Other ids (the string "7" is not the number 7) leave the call alone; so
  // does the same id from another client's session.
  EXPECT_EQ(Send(*s, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"7"}})"), std::nullopt);
  EXPECT_EQ(Send(*s, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":8}})"), std::nullopt);
  Session other;
  // Past the handshake, so the cancellation below has no effect because it belongs to another
  // session, not because that session is uninitialized.
  other.MarkInitialized();
  EXPECT_EQ(s->Handle(other, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})", ctx),
            std::nullopt);
  // Set only after all three wrong cancellations have been handled; any earlier and the handler
  // could look at its context too soon to notice their effect.
  proceed.set_value();
  auto checked = doneAfterWrongCancel.get_future();
  ASSERT_EQ(checked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(checked.get());
  EXPECT_EQ(Send(*s, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7,"reason":"user"}})"),
            std::nullopt);

  // 60 seconds cover the handler's two waits of up to 30 each, so a cancellation that does not
  // arrive is reported through the text and not as a hang.
  ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto r = call.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(*r, HasSubstr(R"("text":"cancelled: context canceled")"));
  EXPECT_THAT(*r, HasSubstr(R"("id":7)")) << "a cancelled call is still answered";
}

TEST_F(CancelTest, EndingTheTransportContextEndsTheCall) {
  auto [transport, stop] = base::WithCancel(base::Context::Background());
  // Send() passes ctx to Handle(), so this becomes the context under which the call runs. No
  // cancelled notification is sent in this test; stopping the transport is all that ends the
  // handler's wait.
  ctx = transport;
  auto s = Make();
  AddWaiter(*s);
  // Set before the call starts, because there are no wrong cancellations to wait for and the
  // handler can go straight to waiting on its context.
  proceed.set_value();
  auto call = std::async(std::launch::async, [&] {
    return Send(*s, R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"wait"}})");
  });
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  stop();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto r = call.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(*r, HasSubstr(R"("text":"cancelled: context canceled")"));
}

TEST_F(ServerTest, CallContextIsLiveWhileTheCallRunsAndIdsMayBeReused) {
  auto s = Make();
  std::vector<bool> doneDuring;
  s->AddTool(Tool{"probe", "", Json::Object(), std::nullopt},
             [&](const base::Context& c, const CallToolRequest&) -> base::Result<CallToolResult> {
               // Two entries, both false, show that the handler ran twice and found a live context
               // each time. The cancellation for id 1 arrives between the calls, matches nothing
               // that is running, and must not be remembered for the second call with id 1.
               doneDuring.push_back(c.Done());
               return CallToolResult::Text("ok");
             });
  const char* call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"probe"}})";
  ASSERT_TRUE(Send(*s, call));
  // A late cancellation for a finished call must not leak into the next call with that id.
  EXPECT_EQ(Send(*s, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"), std::nullopt);
  ASSERT_TRUE(Send(*s, call));
  EXPECT_THAT(doneDuring, ElementsAre(false, false));
}

}  // namespace
}  // namespace mcp
