/*
 * Exercises the HTTP/1.x server over real loopback sockets: framing, keep-alive, limits, timeouts,
 * shutdown, connection caps and event loops. Most tests build a Running, which binds a free port
 * and serves it from a second thread, then send literal request bytes through a RawConn and take
 * the answer apart with StatusOf, HeaderOf and BodyOf. Handlers run on the server's threads, so
 * they share state with the test through Gates, atomics or containers under a mutex. Such captured
 * objects are declared before the Running, whose destructor closes the server and waits for Serve
 * while they still exist. What the server reaches in its own time is polled with Eventually.
 */
#include "net/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/cpu.h"
#include "platform/env.h"
#include "support/testsupport.h"
#include "unit/net/raw_conn.h"

namespace {

using namespace std::chrono_literals;
using nettest::BodyOf;
using nettest::HeaderOf;
using nettest::RawConn;
using nettest::StatusOf;

// A server on a loopback port, served on its own thread.
class Running {
 public:
  explicit Running(net::Handler h, net::ServerOptions o = {}) : srv(std::move(h), o) {
    // Port 0 lets the system choose a free port, so tests running side by side do not collide.
    auto l = net::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().Text();
    // The port has to be read here, because the next statement moves the listener away.
    port = l->Port();
    // launch::async forces a thread at once; the default policy could put Serve off until somebody
    // asked for the result. The lambda is mutable so that the listener it captured can be moved on
    // into Serve.
    serving = std::async(std::launch::async, [this, l = std::move(*l)]() mutable { return srv.Serve(std::move(l)); });
  }
  // Close makes Serve return, which lets the wait end. After Served() has taken the result the
  // future is no longer valid, and waiting on it then would be undefined, hence the check.
  ~Running() {
    srv.Close();
    if (serving.valid()) serving.wait();
  }
  // What Serve returned; waits for it.
  base::Result<void> Served() { return serving.get(); }

  // Declared before the future, so it is destroyed after it: the serving thread uses this object.
  net::Server srv;
  int port = 0;
  std::future<base::Result<void>> serving;
};

// A one-shot signal between a test and a handler.
class Gate {
 public:
  // A gate stays open once opened, so a Wait that comes later returns at once. Notifying under the
  // lock means a waiter cannot wake and destroy the gate while notify_all is still running.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // The predicate covers both a gate opened before the wait and spurious wakeups. Returns false
  // when the limit passes first, so a handler that ignores the result goes on after 5 s instead of
  // hanging the test.
  bool Wait(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls every 10 ms, so the condition may run many times and should have no side effects.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, for a condition that came true during the final sleep.
  return cond();
}

// Sends the parsed request back as header fields and the body as the body, so a test can check
// parsing from the client's side. The 64-byte limit is what the sizes in RequestBodies are built
// around; going over it gives 413, any other failure to read gives 400.
void Echo(net::ResponseWriter& w, net::Request& r) {
  auto body = r.ReadBody(64);
  if (!body) {
    net::Error(w, body.error().Text(), body.error().Is(net::kBodyTooLarge) ? 413 : 400);
    return;
  }
  w.Header().Set("X-Method", r.Method());
  w.Header().Set("X-Path", r.Path());
  w.Header().Set("X-Query", r.RawQuery());
  (void)w.Write(*body);
}

// The smallest request the server accepts as HTTP/1.1: without the Host field it would be answered
// with 400.
constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

TEST(Server, KeepAliveAnswersRequestsInOrderOnOneConnection) {
  Running s(Echo);
  RawConn c(s.port);
  // Two requests in one write (pipelined), then a third after the answers.
  ASSERT_TRUE(c.Send("GET /a%20b?x=1 HTTP/1.1\r\nHost: a\r\n\r\nPOST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nxyz"));
  auto r1 = c.ReadResponse();
  auto r2 = c.ReadResponse();
  EXPECT_EQ(StatusOf(r1), 200);
  // The path arrives with %20 decoded, while the query is cut off at the question mark and kept
  // raw.
  EXPECT_EQ(HeaderOf(r1, "X-Path"), "/a b");
  EXPECT_EQ(HeaderOf(r1, "X-Query"), "x=1");
  // An empty answer still states its length; otherwise the client could not tell where it ends on
  // a connection that stays open.
  EXPECT_EQ(HeaderOf(r1, "Content-Length"), "0");
  EXPECT_FALSE(HeaderOf(r1, "Date").empty());
  EXPECT_EQ(HeaderOf(r2, "X-Method"), "POST");
  EXPECT_EQ(BodyOf(r2), "xyz");
  EXPECT_EQ(HeaderOf(r2, "Content-Type"), "text/plain; charset=utf-8");
  ASSERT_TRUE(c.Send(kGet));
  EXPECT_EQ(StatusOf(c.ReadResponse()), 200);
  EXPECT_FALSE(c.PeerClosed());
}

TEST(Server, HeadAnswersHaveNoBody) {
  Running s([](net::ResponseWriter& w, net::Request&) { (void)w.Write("body"); });
  RawConn c(s.port);
  c.Send("HEAD / HTTP/1.1\r\nHost: a\r\n\r\n");
  // Reads up to the blank line rather than with ReadResponse, which would wait for body bytes that
  // an answer to HEAD may announce but does not carry. Had the server sent them, they would stand
  // in front of the next answer and spoil the check below.
  auto r = c.ReadUntil(1s, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
  EXPECT_EQ(StatusOf(r), 200);
  EXPECT_EQ(BodyOf(r), "");
  c.Send(kGet);  // the connection is still in step
  EXPECT_EQ(BodyOf(c.ReadResponse()), "body");
}

// Bodies reach the handler through its own limit; what the handler leaves
// unread decides whether the connection can go on.
TEST(Server, RequestBodies) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
    // Whether the connection must serve another request afterwards, or must announce and carry out
    // its close.
    bool staysOpen;
  };
  // The two oversized bodies pass the 64-byte limit by one byte. The first declares 65; the second
  // sends a chunk of hex 40, which is 64 bytes and just fits, and then a chunk of one more byte.
  const std::vector<Case> cases = {
      {"under the limit", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", true},
      {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200,
       "abcde", true},
      {"declared over the limit", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 65\r\n\r\n" + std::string(65, 'x'), 413,
       "http: request body too large\n", false},
      {"chunked over the limit",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'x') +
           "\r\n1\r\ny\r\n0\r\n\r\n",
       413, "http: request body too large\n", false},
      {"invalid chunk size", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       400, "", false},
  };
  Running s(Echo);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh connection for each case, since the failing ones end with theirs closed.
    RawConn c(s.port);
    ASSERT_TRUE(c.Send(tc.request));
    auto r = c.ReadResponse();
    EXPECT_EQ(StatusOf(r), tc.status) << r;
    // An empty expected body means the text is not compared, so the wording of the 400 answer is
    // left open.
    if (!tc.body.empty()) {
      EXPECT_EQ(BodyOf(r), tc.body);
    }
    if (tc.staysOpen) {
      c.Send(kGet);
      EXPECT_EQ(StatusOf(c.ReadResponse()), 200);
    } else {
      EXPECT_EQ(HeaderOf(r, "Connection"), "close");
      EXPECT_TRUE(c.WaitClosed(2s));
    }
  }
}

TEST(Server, UnreadBodiesAreSkippedWhenSmallAndCloseTheConnectionWhenLarge) {
  Running s([](net::ResponseWriter& w, net::Request&) { (void)w.Write("ignored the body"); });
  {
    RawConn c(s.port);
    c.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789");
    auto r = c.ReadResponse();
    // HeaderOf gives an empty string for an absent field: HTTP/1.1 keeps the connection open
    // without saying so.
    EXPECT_EQ(HeaderOf(r, "Connection"), "");
    // If the ten digits were still in the stream, they would be read as the start of this request
    // line.
    c.Send(kGet);
    EXPECT_EQ(BodyOf(c.ReadResponse()), "ignored the body");
  }
  {
    RawConn c(s.port);
    // Ten million bytes are declared and seven sent. The answer has to come without waiting for
    // the rest, and the connection cannot be reused because the server has no cheap way to find
    // the next request.
    c.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10000000\r\n\r\npartial");
    auto r = c.ReadResponse();
    EXPECT_EQ(StatusOf(r), 200);
    EXPECT_EQ(HeaderOf(r, "Connection"), "close");
    EXPECT_TRUE(c.WaitClosed(2s));
  }
}

TEST(Server, ExpectContinueIsAnsweredOnlyWhenTheBodyIsRead) {
  Running s(Echo);
  RawConn c(s.port);
  // The head goes out alone and the body is held back until the interim answer has come.
  c.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.ReadUntil(2s, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
  // Comparing the whole text also shows that no part of the final answer came along with the
  // interim one.
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("data");
  EXPECT_EQ(BodyOf(c.ReadResponse()), "data");
}

// Broken requests get their status and a closed connection; the server goes
// on serving everybody else.
TEST(Server, MalformedRequests) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"garbage request line", "HELLO\r\n\r\n", 400},
      {"bad version", "GET / HTTX/1.1\r\nHost: a\r\n\r\n", 400},
      {"HTTP/2.0 over text", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 400},
      {"missing Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"target without slash", "GET index.html HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"bad escape in path", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"space in field name", "GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"unknown expectation", "GET / HTTP/1.1\r\nHost: a\r\nExpect: magic\r\n\r\n", 417},
      {"header over the limit", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431},
  };
  net::ServerOptions o;
  // Low enough for the 2000-byte X-Big field to exceed it, while the other cases stay far below
  // and so fail for their own reasons.
  o.maxHeaderBytes = 1024;
  std::atomic<int> handled{0};
  Running s([&](net::ResponseWriter& w, net::Request&) {
              ++handled;
              (void)w.Write("ok");
            },
            o);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(s.port);
    // The result of Send is not checked, because the server may refuse the request and close
    // before everything is written.
    c.Send(tc.request);
    auto r = c.ReadResponse();
    EXPECT_EQ(StatusOf(r), tc.status) << r;
    EXPECT_EQ(HeaderOf(r, "Connection"), "close");
    EXPECT_TRUE(c.WaitClosed(2s));
  }
  // Has to come before the good request below, which does reach the handler and would raise the
  // count to 1.
  EXPECT_EQ(handled.load(), 0);
  RawConn ok(s.port);
  ok.Send(kGet);
  EXPECT_EQ(BodyOf(ok.ReadResponse()), "ok");
}

TEST(Server, HeadersAtTheLimitPass) {
  net::ServerOptions o;
  o.maxHeaderBytes = 1024;
  Running s([](net::ResponseWriter& w, net::Request& r) { (void)w.Write(std::to_string(r.Header().Value("X-Pad").size())); }, o);
  // The same request with an empty pad, 36 bytes long. Filling it with 1024 - 36 = 988 characters
  // makes the head exactly 1024 bytes, counting the request line and the closing blank line.
  std::string base = "GET / HTTP/1.1\r\nHost: a\r\nX-Pad: \r\n\r\n";
  RawConn c(s.port);
  c.Send("GET / HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(1024 - base.size(), 'p') + "\r\n\r\n");
  auto r = c.ReadResponse();
  EXPECT_EQ(StatusOf(r), 200) << r;
}

TEST(Server, HTTP10ClosesUnlessAskedToKeepAlive) {
  Running s([](net::ResponseWriter& w, net::Request& r) { (void)w.Write(r.Proto()); });
  {
    RawConn c(s.port);
    // No Host field here: HTTP/1.0 does not require one, and the request is accepted.
    c.Send("GET / HTTP/1.0\r\n\r\n");
    auto r = c.ReadResponse();
    EXPECT_TRUE(r.starts_with("HTTP/1.0 200 OK\r\n")) << r;
    EXPECT_EQ(BodyOf(r), "HTTP/1.0");
    EXPECT_TRUE(c.WaitClosed(2s));
  }
  {
    RawConn c(s.port);
    c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = c.ReadResponse();
    // An HTTP/1.0 client takes a close for granted, so the server has to say that it keeps the
    // connection.
    EXPECT_EQ(HeaderOf(r, "Connection"), "keep-alive");
    c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(StatusOf(c.ReadResponse()), 200);
  }
}

TEST(Server, TimeoutsCloseSilentSlowAndIdleConnections) {
  net::ServerOptions o;
  o.readHeaderTimeout = 300ms;
  o.idleTimeout = 400ms;
  Running s([](net::ResponseWriter& w, net::Request&) { (void)w.Write("ok"); }, o);

  RawConn silent(s.port);
  EXPECT_TRUE(silent.WaitClosed(3s));

  // One byte every 100 ms never finishes a header within 300 ms.
  RawConn slow(s.port);
  // 27 bytes at 100 ms each would take 2.7 s. The bytes come closer together than 300 ms, so a
  // timeout restarted by each byte would not fire; the limit has to cover the header as a whole.
  std::string req(kGet);
  bool cut = false;
  for (std::size_t i = 0; i < req.size() && !cut; ++i) {
    cut = !slow.Send(req.substr(i, 1));
    std::this_thread::sleep_for(100ms);
    // A send to a peer that has just closed can still succeed, so the loop also looks for the cut
    // by reading. The condition is false throughout, which makes this collect whatever arrives
    // within 1 ms; either some bytes or a noticed close ends the loop.
    cut = cut || !slow.ReadUntil(1ms, [](const std::string&) { return false; }).empty() || slow.PeerClosed();
  }
  EXPECT_TRUE(slow.WaitClosed(3s));

  // This one completes a request first, so it is the wait for a second request that runs out.
  RawConn idle(s.port);
  idle.Send(kGet);
  EXPECT_EQ(StatusOf(idle.ReadResponse()), 200);
  EXPECT_TRUE(idle.WaitClosed(3s));
  EXPECT_TRUE(Eventually([&] { return s.srv.Connections() == 0; }));
}

TEST(Server, StreamedEventsArriveOneByOneAndTheClientLeavingEndsTheContext) {
  Gate second, ended;
  Running s([&](net::ResponseWriter& w, net::Request& r) {
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Write("data: one\n\n");
    (void)w.Flush();
    // Holds back the second event until the test has seen the first one alone, which shows that
    // Flush sends what was written so far.
    second.Wait();
    (void)w.Write("data: two\n\n");
    (void)w.Flush();
    r.Context().WaitFor(10s);
    // WaitFor also returns when its 10 s are over, so Done tells a context that ended from one
    // that was merely waited for.
    if (r.Context().Done()) ended.Open();
  });
  RawConn c(s.port);
  c.Send(kGet);
  auto first = c.ReadUntil(3s, [](const std::string& s) { return s.find("data: one") != std::string::npos; });
  // At the first Flush the length of the answer is not yet known, so it has to go out chunked.
  EXPECT_NE(first.find("Transfer-Encoding: chunked"), std::string::npos) << first;
  EXPECT_NE(first.find("data: one\n\n"), std::string::npos);
  EXPECT_EQ(first.find("data: two"), std::string::npos);
  second.Open();
  auto next = c.ReadUntil(3s, [](const std::string& s) { return s.find("data: two") != std::string::npos; });
  EXPECT_NE(next.find("data: two\n\n"), std::string::npos);
  c.Close();
  // Waits 5 s against the handler's 10 s, so this passes through the client's leaving and not
  // through the handler giving up.
  EXPECT_TRUE(ended.Wait());
}

TEST(Server, CloseEndsAStuckStreamAndServingReportsServerClosed) {
  Gate started, returned;
  auto s = std::make_unique<Running>([&](net::ResponseWriter& w, net::Request& r) {
    (void)w.Write("data: x\n\n");
    (void)w.Flush();
    started.Open();
    // Far longer than the 5 s the test waits for the handler to return, so Close has to end the
    // context for the test to pass.
    r.Context().WaitFor(30s);
    returned.Open();
  });
  RawConn c(s->port);
  c.Send(kGet);
  ASSERT_TRUE(started.Wait());
  s->srv.Close();
  EXPECT_TRUE(returned.Wait());
  // Takes the result out of the future; the destructor of Running then finds it invalid and skips
  // its wait.
  auto served = s->Served();
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().Is(net::kServerClosed));
  EXPECT_EQ(served.error().Text(), "http: Server closed");
  EXPECT_TRUE(c.WaitClosed(2s));
}

TEST(Server, ShutdownFinishesRequestsInFlightAndClosesIdleOnes) {
  Gate inHandler, release;
  Running s([&](net::ResponseWriter& w, net::Request&) {
    inHandler.Open();
    release.Wait();
    (void)w.Write("finished");
  });
  RawConn idle(s.port);
  RawConn busy(s.port);
  busy.Send(kGet);
  ASSERT_TRUE(inHandler.Wait());
  // Shutdown blocks until the busy request is answered, and this thread is the one that must
  // release it, so it has to run elsewhere.
  auto done = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    return s.srv.Shutdown(ctx);
  });
  // Checked while the busy handler is still held: idle connections are closed right away and not
  // after the last request.
  EXPECT_TRUE(idle.WaitClosed(3s));
  release.Open();
  auto r = busy.ReadResponse();
  EXPECT_EQ(BodyOf(r), "finished");
  // The request in flight gets its full answer, which also tells the client not to send another on
  // this connection.
  EXPECT_EQ(HeaderOf(r, "Connection"), "close");
  EXPECT_TRUE(done.get());
  // The listener is gone. In a parallel test run the freed port may already
  // belong to another test's listener, so a connection that succeeds must at
  // least not reach this server.
  RawConn late(s.port);
  if (late.Connected()) {
    late.Send(kGet);
    EXPECT_NE(BodyOf(late.ReadResponse(std::chrono::milliseconds(500))), "finished");
    EXPECT_EQ(s.srv.Connections(), 0u);
  }
}

// The client leaves while the handler is still to frame its answer: the strand
// marks the connection to close while the handler's thread decides the same
// (under ThreadSanitizer this is the interleaving of a data race on that mark).
TEST(Server, AClientLeavingBeforeTheAnswerIsFramedClosesTheConnection) {
  Gate started, left, done;
  Running s([&](net::ResponseWriter& w, net::Request& r) {
    (void)r.Context();  // the strand now watches for the client leaving
    // Opened after the call to Context, so the client cannot leave before the server has begun to
    // watch for it.
    started.Open();
    left.Wait(10s);
    // Time for the strand to see the close; deliberately no synchronisation.
    std::this_thread::sleep_for(100ms);
    (void)w.Write("late");
    (void)w.Flush();
    done.Open();
  });
  {
    RawConn c(s.port);
    c.Send(kGet);
    ASSERT_TRUE(started.Wait());
    c.Close();
  }
  // Opened after the client's socket is closed, so the handler cannot write its answer to a client
  // that is still there.
  left.Open();
  EXPECT_TRUE(done.Wait());
  EXPECT_TRUE(Eventually([&] { return s.srv.Connections() == 0; }));
}

TEST(Server, ShutdownPastItsDeadlineClosesWhatIsLeft) {
  Gate inHandler, returned;
  Running s([&](net::ResponseWriter&, net::Request& r) {
    inHandler.Open();
    // Ends with the context and not before the 200 ms deadline, so Shutdown is sure to run out of
    // time.
    r.Context().WaitFor(30s);
    returned.Open();
  });
  RawConn c(s.port);
  c.Send(kGet);
  ASSERT_TRUE(inHandler.Wait());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto r = s.srv.Shutdown(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded));
  // The handler returns well within its 30 s, which shows that passing the deadline ended its
  // request context.
  EXPECT_TRUE(returned.Wait());
  EXPECT_TRUE(c.WaitClosed(2s));
}

TEST(Server, ABlockedHandlerDoesNotHoldUpOtherConnections) {
  Gate release;
  std::atomic<int> blocked{0};
  Running s([&](net::ResponseWriter& w, net::Request& r) {
    if (r.Path() == "/block") {
      ++blocked;
      // The 10 s outlast the 5 s of Eventually and the 3 s read below together, so the handlers
      // are still blocked when the other answer is checked.
      release.Wait(10s);
    }
    (void)w.Write("ok");
  });
  std::vector<std::unique_ptr<RawConn>> stuck;
  for (int i = 0; i < 8; ++i) {  // more than the event-loop threads
    stuck.push_back(std::make_unique<RawConn>(s.port));
    stuck.back()->Send("GET /block HTTP/1.1\r\nHost: a\r\n\r\n");
  }
  // Without this wait the plain request might be served before the eight handlers had blocked, and
  // would prove nothing.
  ASSERT_TRUE(Eventually([&] { return blocked.load() == 8; }));
  RawConn c(s.port);
  c.Send(kGet);
  EXPECT_EQ(BodyOf(c.ReadResponse(3s)), "ok");
  release.Open();
  for (auto& x : stuck) EXPECT_EQ(BodyOf(x->ReadResponse()), "ok");
}

TEST(Server, AClientThatStopsReadingIsCutOffWhileOthersAreServed) {
  if (testsupport::UnderWine()) GTEST_SKIP() << "under Wine a send to a client that stopped reading is not cut off in time";
  net::ServerOptions o;
  o.stallTimeout = 300ms;
  std::promise<base::Result<void>> bigWrite;
  Running s([&](net::ResponseWriter& w, net::Request& r) {
              if (r.Path() != "/big") {
                (void)w.Write("small");
                return;
              }
              std::string chunk(1 << 20, 'z');
              base::Result<void> res;
              // Stops at the first failed write, so the result handed to the test is that failure,
              // or success if every chunk went through.
              for (int i = 0; i < 256 && res; ++i) res = w.Write(chunk);  // 256 MiB, far beyond socket buffers
              // The promise carries the outcome to the test's thread. It can be set just once, so
              // only one request may ask for /big.
              bigWrite.set_value(res);
            },
            o);
  // Sends its request and then never reads, so the answer fills the buffers on both sides and the
  // server's writes stall.
  RawConn hog(s.port);
  hog.Send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
  RawConn other(s.port);
  other.Send(kGet);
  EXPECT_EQ(BodyOf(other.ReadResponse()), "small");
  auto fut = bigWrite.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto res = fut.get();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(net::kConnectionLost));
  EXPECT_TRUE(Eventually([&] { return s.srv.Connections() == 1; }));  // only `other` is left
}

TEST(Server, AFullServerMakesRoomByClosingIdleConnections) {
  net::ServerOptions o;
  o.maxConnections = 50;
  // Generous, so that silent connections give way to newcomers rather than to the header timeout.
  o.readHeaderTimeout = 30s;
  Running s([](net::ResponseWriter& w, net::Request&) { (void)w.Write("ok"); }, o);
  // Ten thousand connections that never send a byte, opened as fast as the
  // kernel allows; each new one pushes out the oldest idle one.
  std::vector<std::unique_ptr<RawConn>> flood;
  // Ends the flood early on a slow machine; the checks below do not depend on how many connections
  // were opened.
  auto end = std::chrono::steady_clock::now() + 60s;
  for (int i = 0; i < 10000 && std::chrono::steady_clock::now() < end; ++i) {
    flood.push_back(std::make_unique<RawConn>(s.port));
    // 200 kept open is four times the cap, so our own closes are not enough and the server has to
    // bring the count down itself.
    if (flood.size() > 200) flood.erase(flood.begin());  // keep our own descriptors bounded
  }
  // The cap counts the connections not yet told to close; one told to close to
  // make room leaves the count when its own event loop has closed it, which under
  // load can be a moment after the flood. So the count comes down to the cap,
  // not necessarily at once.
  EXPECT_TRUE(Eventually([&] { return s.srv.Connections() <= 50u; }, 20s))
      << s.srv.Connections() << " connections";
  // The flood's sockets are still held here, yet a newcomer has to get a place and an answer.
  RawConn c(s.port);
  c.Send(kGet);
  EXPECT_EQ(BodyOf(c.ReadResponse()), "ok");
}

// When a crowd of connections leaves, the server gives the memory back a
// little later, on a timer; it goes on serving meanwhile, and closing it with
// that timer still pending does not wait for the timer.
TEST(Server, ACrowdLeavingLeavesTheServerServingAndQuickToClose) {
  // Held by pointer so that the test can choose when the server is destroyed and time it.
  auto s = std::make_unique<Running>([](net::ResponseWriter& w, net::Request&) { (void)w.Write("ok"); });
  {
    std::vector<std::unique_ptr<RawConn>> crowd;
    for (int i = 0; i < 200; ++i) {
      crowd.push_back(std::make_unique<RawConn>(s->port));
      crowd.back()->Send(kGet);
    }
    // Every answer is read before the block ends and the whole crowd leaves at once.
    for (auto& c : crowd) ASSERT_EQ(BodyOf(c->ReadResponse()), "ok");
  }
  ASSERT_TRUE(Eventually([&] { return s->srv.Connections() == 0; }));
  RawConn after(s->port);
  after.Send(kGet);
  EXPECT_EQ(BodyOf(after.ReadResponse()), "ok");
  // Runs on its own thread so that wait_for can time it. The connection above is still open, so
  // closing has to end that one too.
  auto closing = std::async(std::launch::async, [&] { s.reset(); });
  EXPECT_EQ(closing.wait_for(5s), std::future_status::ready) << "closing waited for the pending trim";
}

TEST(Server, AFullServerOfBusyConnectionsTurnsNewOnesAway) {
  net::ServerOptions o;
  o.maxConnections = 2;
  Gate release;
  std::atomic<int> busy{0};
  Running s([&](net::ResponseWriter& w, net::Request&) {
              ++busy;
              release.Wait();
              (void)w.Write("ok");
            },
            o);
  RawConn a(s.port), b(s.port);
  a.Send(kGet);
  b.Send(kGet);
  // Both places must be taken by running handlers before the third client comes; an idle
  // connection would be closed to make room instead.
  ASSERT_TRUE(Eventually([&] { return busy.load() == 2; }));
  RawConn c(s.port);
  EXPECT_TRUE(c.WaitClosed(2s));
  release.Open();
  EXPECT_EQ(BodyOf(a.ReadResponse()), "ok");
  EXPECT_EQ(BodyOf(b.ReadResponse()), "ok");
}

// Under pressure the strangers give way first: connections still sending a
// request that have shown no credential, oldest first, before the connection
// of a client that did show one, even while that client is itself still
// sending its next request (its credential is checked only once the body is
// in, so it must count from the earlier request).
TEST(Server, AFullServerClosesStrangersStillSendingBeforeCredentialedClients) {
  net::ServerOptions o;
  o.maxConnections = 4;
  Running s(
      [](net::ResponseWriter& w, net::Request& r) {
        // Naming a principal is what marks this connection as one that has shown a credential.
        if (r.Header().Value("Authorization") == "ok") r.SetPrincipal("client");
        (void)r.ReadBody(1 << 16);
        (void)w.Write("ok");
      },
      o);
  RawConn known(s.port);
  known.Send("GET / HTTP/1.1\r\nHost: a\r\nAuthorization: ok\r\n\r\n");
  ASSERT_EQ(BodyOf(known.ReadResponse()), "ok");
  // Two of the four declared bytes, so this request is still being sent while the server comes
  // under pressure.
  known.Send("POST / HTTP/1.1\r\nHost: a\r\nAuthorization: ok\r\nContent-Length: 4\r\n\r\nbo");
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 3; ++i) {
    // Opened one after another, so the index follows their age and the loop below can expect them
    // to go in that order.
    slow.push_back(std::make_unique<RawConn>(s.port));
    // One declares its length, one is chunked, one has sent half its head.
    std::string_view start[] = {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 60000\r\n\r\nx",
                                "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n",
                                "POST / HTTP/1.1\r\nHost: a\r\n"};
    slow.back()->Send(start[i]);
  }
  // The known client and the three strangers fill the cap of four.
  ASSERT_TRUE(Eventually([&] { return s.srv.Connections() == 4u; }));
  for (int i = 0; i < 3; ++i) {
    RawConn next(s.port);
    next.Send(kGet);
    EXPECT_EQ(BodyOf(next.ReadResponse()), "ok") << i;
    EXPECT_TRUE(slow[static_cast<std::size_t>(i)]->WaitClosed(5s)) << "stranger " << i << " kept its place";
  }
  // Completes the four bytes: the half-sent request survived the pressure along with its
  // connection.
  known.Send("dy");
  EXPECT_EQ(BodyOf(known.ReadResponse()), "ok");
  known.Send(kGet);
  EXPECT_EQ(BodyOf(known.ReadResponse()), "ok");
}

// Requests in progress are bounded per source, the source being what the
// relay says in the source header (an IPv6 address by its /64); a header from
// any other peer is not believed and bounds nothing.
TEST(Server, RequestsInProgressAreBoundedPerSourceTheRelayNames) {
  struct Case {
    const char* name;
    bool relay;
    std::string first, second, other;
    int thirdStatus;  // the third request of the first source while two are held
  };
  // In the IPv6 case the first two addresses differ in letter case and spelling but share the
  // groups 2001:db8:1:2, which are the first 64 bits, so they count as one source. The third has 3
  // in the fourth group and is a source of its own.
  const std::vector<Case> cases = {
      {"IPv4 through the relay", true, "203.0.113.1", "203.0.113.1", "203.0.113.2", 429},
      {"one IPv6 /64 through the relay", true, "2001:db8:1:2::1", "2001:DB8:1:2:0:0:0:9", "2001:db8:1:3::1", 429},
      {"a peer that is not the relay", false, "203.0.113.1", "203.0.113.1", "203.0.113.2", 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    net::ServerOptions o;
    o.maxPerSource = 2;
    o.sourceHeader = "X-Client";
    // Decides whether the peer's source header is believed. The real peer is loopback in each
    // case, so the answer comes from the table.
    o.relayPeer = [relay = tc.relay](std::string_view remote, std::string_view local) {
      EXPECT_TRUE(remote.starts_with("127.0.0.1:")) << remote;
      EXPECT_TRUE(local.starts_with("127.0.0.1:")) << local;
      return relay;
    };
    Gate release;
    std::atomic<int> held{0};
    Running s(
        [&](net::ResponseWriter& w, net::Request& r) {
          if (r.Path() == "/hold") {
            ++held;
            release.Wait();
          }
          (void)w.Write("ok");
        },
        o);
    auto ask = [&](RawConn& c, std::string_view path, const std::string& from) {
      c.Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: a\r\nX-Client: " + from + "\r\n\r\n");
    };
    RawConn a(s.port), b(s.port);
    ask(a, "/hold", tc.first);
    ask(b, "/hold", tc.second);
    // Both places of the source must be in use before the third request is sent.
    ASSERT_TRUE(Eventually([&] { return held.load() == 2; }));
    RawConn third(s.port), other(s.port);
    // Asks for a path that does not block, so the request is answered at once whether it is
    // admitted or refused.
    ask(third, "/", tc.first);
    EXPECT_EQ(StatusOf(third.ReadResponse()), tc.thirdStatus);
    // Another source gets through at the same moment: the bound is not on the server's total.
    ask(other, "/", tc.other);
    EXPECT_EQ(BodyOf(other.ReadResponse()), "ok");
    release.Open();
    EXPECT_EQ(BodyOf(a.ReadResponse()), "ok");
    EXPECT_EQ(BodyOf(b.ReadResponse()), "ok");
    RawConn again(s.port);  // the answered requests gave their places back
    ask(again, "/", tc.first);
    EXPECT_EQ(BodyOf(again.ReadResponse()), "ok");
  }
}

// A chunked body is read before its handler starts, the first 64 KiB of it at
// least: a client trickling one never holds a handler thread. A longer one
// reaches the handler whole, through its own limit.
TEST(Server, ChunkedBodiesAreReadBeforeTheHandlerHoldsAThread) {
  std::atomic<int> started{0};
  Running s([&](net::ResponseWriter& w, net::Request& r) {
    ++started;
    auto body = r.ReadBody(256 * 1024);
    if (!body) {
      net::Error(w, body.error().Text(), body.error().Is(net::kBodyTooLarge) ? 413 : 400);
      return;
    }
    (void)w.Write(std::to_string(body->size()));
  });
  RawConn slow(s.port);
  // Announces a chunk of five bytes and sends two of them.
  slow.Send("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab");
  RawConn other(s.port);
  other.Send(kGet);
  EXPECT_EQ(BodyOf(other.ReadResponse()), "0");
  // Gives a handler started too early time to show up in the count, which stands at 1 for the
  // other connection's request.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(started.load(), 1) << "the trickling request's handler started before its body was in";
  slow.Send("cde\r\n0\r\n\r\n");
  EXPECT_EQ(BodyOf(slow.ReadResponse()), "5");

  const struct {
    std::size_t size;
    int status;
  } cases[] = {{70 * 1024, 200}, {200 * 1024, 200}, {300 * 1024, 413}};
  for (const auto& c : cases) {
    RawConn conn(s.port);
    conn.Send("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n");
    // 16 * 1024 is hex 4000, the size line sent with each chunk.
    const std::string chunk(16 * 1024, 'x');
    // Only whole chunks are sent, so 70 KiB becomes five of them, 81920 bytes; the answer is
    // therefore compared with this count and not with the size asked for. The loop also ends when
    // a send fails, as it may once the server has refused the body.
    std::size_t sent = 0;
    while (sent < c.size && conn.Send("4000\r\n" + chunk + "\r\n")) sent += chunk.size();
    conn.Send("0\r\n\r\n");
    auto res = conn.ReadResponse();
    EXPECT_EQ(StatusOf(res), c.status) << c.size;
    if (c.status == 200) {
      EXPECT_EQ(BodyOf(res), std::to_string(sent));
    }
  }
}

TEST(Server, ResponseHeadersAreSentAsSetAndCannotBeSplit) {
  Running s([](net::ResponseWriter& w, net::Request&) {
    // Sent unchanged, the line break would start a header field of the handler's choosing in the
    // answer. The server turns CR and LF into a space each, hence the two spaces expected below.
    w.Header().Set("X-Evil", "a\r\nSet-Cookie: injected=1");
    w.Header().Set("Bad Name", "dropped");
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(201);
    // The header is settled by WriteHeader, so a field set after it has no effect.
    w.Header().Set("X-Late", "ignored");
    (void)w.Write("{}");
  });
  RawConn c(s.port);
  c.Send(kGet);
  auto r = c.ReadResponse();
  EXPECT_EQ(StatusOf(r), 201);
  EXPECT_EQ(HeaderOf(r, "Set-Cookie"), "");
  EXPECT_EQ(HeaderOf(r, "X-Evil"), "a  Set-Cookie: injected=1");
  EXPECT_EQ(HeaderOf(r, "Bad Name"), "");
  EXPECT_EQ(HeaderOf(r, "Cache-Control"), "no-store");
  EXPECT_EQ(HeaderOf(r, "X-Late"), "");
}

// No log function here: the failure is dropped, and the server goes on.
TEST(Server, AThrowingHandlerCostsOnlyItsConnection) {
  Running s([](net::ResponseWriter& w, net::Request& r) {
    // Thrown before anything is written, so the client sees a close where an answer would be.
    if (r.Path() == "/throw") throw std::runtime_error("boom");
    (void)w.Write("ok");
  });
  RawConn bad(s.port);
  bad.Send("GET /throw HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(bad.WaitClosed(2s));
  RawConn good(s.port);
  good.Send(kGet);
  EXPECT_EQ(BodyOf(good.ReadResponse()), "ok");
}

TEST(Server, WhatAHandlerThrewGoesToTheLogFunction) {
  std::mutex mu;
  // Filled from the server's thread and read from the test's, hence the mutex around both.
  std::vector<std::string> logged;
  net::ServerOptions o;
  o.log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    logged.emplace_back(line);
  };
  Running s(
      [](net::ResponseWriter&, net::Request& r) {
        if (r.Path() == "/exception") throw std::runtime_error("boom");
        // Not a std::exception, so there is no message to add and the log line ends after the
        // address.
        throw 42;
      },
      o);
  struct Case {
    std::string_view path, cause;
  };
  for (auto [path, cause] : {Case{"/exception", ": boom"}, Case{"/other", ""}}) {
    RawConn c(s.port);
    c.Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: a\r\n\r\n");
    // The line is written before the connection is closed.
    ASSERT_TRUE(c.WaitClosed(5s)) << path;
    std::lock_guard lock(mu);
    ASSERT_EQ(logged.size(), 1u) << path;
    // The address is the client's as the server sees it, so its port is that of our end of the
    // socket.
    EXPECT_EQ(logged[0], "http: panic serving 127.0.0.1:" + std::to_string(c.LocalPort()) + std::string(cause));
    // Emptied so that the next case can again expect exactly one line.
    logged.clear();
  }
}

TEST(Server, ErrorHelperAndNotFound) {
  Running s([](net::ResponseWriter& w, net::Request& r) { net::NotFound(w, r); });
  RawConn c(s.port);
  c.Send(kGet);
  auto r = c.ReadResponse();
  EXPECT_EQ(StatusOf(r), 404);
  EXPECT_EQ(BodyOf(r), "404 page not found\n");
  EXPECT_EQ(HeaderOf(r, "Content-Type"), "text/plain; charset=utf-8");
  // Tells browsers to take the stated content type and not to guess another from the body.
  EXPECT_EQ(HeaderOf(r, "X-Content-Type-Options"), "nosniff");
}

// One event loop per usable processor unless the environment or the caller
// says otherwise; new connections are spread over them.
TEST(Server, EventLoopsFollowTheProcessorsOrTheEnvironment) {
  const int cores = std::min(platform::UsableCores(), net::kMaxEventLoops);
  // A number over the maximum is cut down to it: 999 gives kMaxEventLoops. Zero, x and 3x count as
  // not set, the last showing that the whole text must be a number. A count given by the caller
  // wins over the environment: asked for 2 with 5 in the environment, the server runs 2.
  struct Case {
    const char* env;  // nullptr: unset
    int asked;        // ServerOptions::threads
    int loops;
  } cases[] = {
      {nullptr, 0, cores}, {"3", 0, 3}, {"1", 0, 1},     {"999", 0, net::kMaxEventLoops},
      {"0", 0, cores},     {"x", 0, cores}, {"3x", 0, cores}, {"5", 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "(unset)") + " asked " + std::to_string(c.asked));
    if (c.env) {
      ASSERT_TRUE(platform::Setenv("VANTRY_EVENT_LOOPS", c.env));
    } else {
      ASSERT_TRUE(platform::Unsetenv("VANTRY_EVENT_LOOPS"));
    }
    net::ServerOptions o;
    o.threads = c.asked;
    Running r(Echo, o);
    // Polled, because Serve runs on another thread and may not have got that far yet.
    EXPECT_TRUE(Eventually([&] { return r.srv.Threads() == c.loops; })) << r.srv.Threads();
  }
  // The environment belongs to the whole process, so a value left behind would change the servers
  // of later tests.
  ASSERT_TRUE(platform::Unsetenv("VANTRY_EVENT_LOOPS"));

  // Three connections, one after another: each is served by another loop.
  std::mutex mu;
  // A set keeps one entry per thread, so its size reaches 3 only if the three requests ran on
  // three different threads.
  std::set<std::thread::id> seen;
  net::ServerOptions o;
  o.threads = 3;
  Running r(
      [&](net::ResponseWriter& w, net::Request&) {
        {
          std::lock_guard l(mu);
          seen.insert(std::this_thread::get_id());
        }
        (void)w.Write("ok");
      },
      o);
  for (int i = 0; i < 3; ++i) {
    // Closed at the end of each round, so the spreading is checked without several connections
    // being open at once.
    RawConn c(r.port);
    ASSERT_TRUE(c.Send(kGet));
    EXPECT_EQ(StatusOf(c.ReadResponse()), 200);
  }
  std::lock_guard l(mu);
  EXPECT_EQ(seen.size(), 3u) << "the connections were not spread over the loops";
}

TEST(Listener, Addresses) {
  auto l = net::Listener::Listen("localhost:0");
  ASSERT_TRUE(l) << l.error().Text();
  // The address reported is the resolved one with the port really bound, not the text that was
  // passed in.
  EXPECT_EQ(l->Addr(), "127.0.0.1:" + std::to_string(l->Port()));

  // The first listener is still alive and holds the address, so a second bind to it has to fail.
  auto taken = net::Listener::Listen(l->Addr());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Text(), "listen tcp " + l->Addr() + ": bind: address already in use");

  if (auto v6 = net::Listener::Listen("[::1]:0")) {
    EXPECT_TRUE(v6->Addr().starts_with("[::1]:"));
  }
  // In turn: no port, a service name for a port, a port above 65535, an IPv6 address without
  // brackets, and a name that does not resolve.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:http", "127.0.0.1:70000", "::1:80", "no.such.host.invalid:80"}) {
    auto r = net::Listener::Listen(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      // The error repeats the address as the caller wrote it, whichever step failed.
      EXPECT_TRUE(r.error().Text().starts_with(std::string("listen tcp ") + bad + ": ")) << r.error().Text();
    }
  }
}

TEST(Listener, AnIPv6ListenerIsServed) {
  auto l = net::Listener::Listen("[::1]:0");
  if (!l) GTEST_SKIP() << "no IPv6 loopback here: " << l.error().Text();
  // Set up by hand, since Running binds 127.0.0.1. The handler returns the client's address, which
  // shows the bracketed IPv6 form.
  net::Server srv([](net::ResponseWriter& w, net::Request& r) { (void)w.Write(r.RemoteAddr()); });
  int port = l->Port();
  auto serving = std::async(std::launch::async, [&, l = std::move(*l)]() mutable { return srv.Serve(std::move(l)); });
  RawConn c(port, "::1");
  c.Send(kGet);
  EXPECT_TRUE(BodyOf(c.ReadResponse()).starts_with("[::1]:"));
  // Must come before the wait, since Serve goes on until the server is closed.
  srv.Close();
  serving.wait();
}

}  // namespace
