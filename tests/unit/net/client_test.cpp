// The one-shot client against a real server on loopback: round trips, redirects
// left alone, the total time-out and cancellation at each stage of a request,
// the body limit, connection and URL errors, and HTTPS through a TLS front with
// certificates from a test CA.
#include "net/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "net/server.h"
#include "support/testsupport.h"
#include "unit/net/client_fixture.h"
#include "unit/net/loopback_server.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using nettest::Bg;
using nettest::Prefix;

// ---- round trips ----------------------------------------------------------------

struct RoundTripCase {
  const char* name;
  const char* method;
  std::string contentType;
  std::string body;
};

class ClientRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(ClientRoundTrip, RequestReachesHandlerAndAnswerComesBack) {
  const auto& c = GetParam();
  struct Seen {
    std::string method, target, host, contentType, custom, body;
  } seen;
  std::mutex mu;
  nettest::LoopbackServer srv([&](net::ResponseWriter& w, net::Request& r) {
    auto body = r.ReadBody(1 << 20);
    std::string text = body ? *body : "<" + body.error().Text() + ">";
    {
      std::lock_guard lock(mu);
      seen = {r.Method(), r.Target(), r.Host(), r.Header().Value("Content-Type"), r.Header().Value("X-Custom"), text};
    }
    w.Header().Set("X-Reply", "yes");
    w.Header().Add("Set-Cookie", "a=1");
    w.Header().Add("Set-Cookie", "b=2");
    w.WriteHeader(201);
    (void)w.Write("echo:" + text);
  });

  net::Client client;
  net::Headers h;
  h.Set("X-Custom", "v 1");
  std::string url = srv.Url("/echo?q=a%20b");
  auto r = std::string_view(c.method) == "GET" ? client.Get(Bg(), url, h)
                                                : client.Post(Bg(), url, c.contentType, c.body, h);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->headers.Value("X-Reply"), "yes");
  EXPECT_THAT(r->headers.Values("Set-Cookie"), ElementsAre("a=1", "b=2"));
  EXPECT_EQ(r->body, "echo:" + c.body);

  std::lock_guard lock(mu);
  EXPECT_EQ(seen.method, c.method);
  EXPECT_EQ(seen.target, "/echo?q=a%20b");
  EXPECT_EQ(seen.host, srv.Addr());
  EXPECT_EQ(seen.contentType, c.contentType);
  EXPECT_EQ(seen.custom, "v 1");
  EXPECT_EQ(seen.body, c.body);
}

INSTANTIATE_TEST_SUITE_P(
    Client, ClientRoundTrip,
    ::testing::Values(RoundTripCase{"Get", "GET", "", ""},
                      RoundTripCase{"PostForm", "POST", "application/x-www-form-urlencoded", "a=1&b=x+y"},
                      RoundTripCase{"PostEmpty", "POST", "text/plain", ""},
                      // NUL, CR LF and high bytes must travel untouched.
                      RoundTripCase{"PostBinary", "POST", "application/octet-stream",
                                    std::string("a\0b\r\n\r\nc\xff", 9)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- redirects --------------------------------------------------------------------

struct RedirectCase {
  const char* name;
  const char* method;
  int status;
};

class ClientRedirect : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(ClientRedirect, IsTheFinalAnswer) {
  const auto& c = GetParam();
  std::atomic<int> targetHits{0};
  nettest::LoopbackServer srv([&](net::ResponseWriter& w, net::Request& r) {
    if (r.Path() == "/to") {
      ++targetHits;
      (void)w.Write("target");
      return;
    }
    (void)r.ReadBody(1 << 20);
    w.Header().Set("Location", "/to");
    w.WriteHeader(GetParam().status);
    (void)w.Write("moved");
  });

  net::Client client;
  std::string url = srv.Url("/from");
  auto r = std::string_view(c.method) == "GET" ? client.Get(Bg(), url) : client.Post(Bg(), url, "text/plain", "x");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, c.status);
  EXPECT_EQ(r->headers.Value("Location"), "/to");
  EXPECT_EQ(r->body, "moved");
  EXPECT_EQ(targetHits.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Client, ClientRedirect,
                         ::testing::Values(RedirectCase{"Get302", "GET", 302}, RedirectCase{"Get301", "GET", 301},
                                           RedirectCase{"Post303", "POST", 303},
                                           RedirectCase{"Post307", "POST", 307}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- time-outs and cancellation ----------------------------------------------------

// Where the exchange stops making progress.
enum class Stall {
  kBeforeHeaders,       // the handler answers nothing
  kMidBody,             // headers and part of the body sent, the rest never comes
  kHttpsBeforeHeaders,  // as kBeforeHeaders, behind the TLS front
  kTlsHandshake,        // a peer that accepts TCP and never speaks TLS
};

// What ends the request.
enum class Stop {
  kClientTimeout,   // ClientOptions::timeout
  kContextTimeout,  // the caller's context reaches its deadline
  kContextCancel,   // the caller's context is cancelled mid-request
};

struct StallCase {
  const char* name;
  Stall stall;
  Stop stop;
  std::string_view kind;
};

// Handlers that stall until their request context ends. One still held after
// 5 s, far beyond every stop under test, completes its answer: a client that
// failed to stop then gets a success, and the test says so instead of waiting.
struct StallingHandler {
  std::atomic<int> started{0};
  std::atomic<int> released{0};  // request contexts seen ending

  net::Handler Make(bool midBody) {
    return [this, midBody](net::ResponseWriter& w, net::Request& r) {
      if (midBody) {
        w.Header().Set("Content-Length", "10");
        (void)w.Write("part");
        (void)w.Flush();
      }
      ++started;
      if (r.Context().WaitFor(5s)) {
        ++released;
        return;
      }
      (void)w.Write(midBody ? "-rest!" : "late");  // 10 bytes in all
    };
  }
};

class ClientStall : public ::testing::TestWithParam<StallCase> {};

TEST_P(ClientStall, EndsWithTheRightKind) {
  const auto& c = GetParam();
  StallingHandler h;
  std::optional<nettest::LoopbackServer> plain;
  std::optional<nettest::HttpsStandIn> https;
  std::optional<net::Listener> silent;
  net::ClientOptions opt;
  std::string url;
  switch (c.stall) {
    case Stall::kBeforeHeaders:
    case Stall::kMidBody:
      plain.emplace(h.Make(c.stall == Stall::kMidBody));
      url = plain->Url("/slow");
      break;
    case Stall::kHttpsBeforeHeaders:
      https = nettest::StartHttps(h.Make(false), "/slow");
      if (!https) GTEST_SKIP() << "the tests have no TLS server of their own here";
      opt.extraCAPem = https->caPem;
      url = https->url;
      break;
    case Stall::kTlsHandshake: {
      // Listening but never served: the kernel completes the TCP handshake and
      // nobody ever answers the client's hello.
      auto l = net::Listener::Listen("127.0.0.1:0");
      ASSERT_TRUE(l) << l.error().Text();
      url = "https://" + l->Addr() + "/slow";
      silent.emplace(std::move(*l));
      break;
    }
  }

  // Whatever is not under test stays beyond the handler's 5 s, so only the
  // intended stop can end the request.
  opt.timeout = c.stop == Stop::kClientTimeout ? 200ms : 10s;
  // Made before the context, whose deadline runs from its creation.
  net::Client client(opt);
  base::Context ctx;
  base::CancelFunc cancel = [] {};
  if (c.stop == Stop::kContextTimeout) std::tie(ctx, cancel) = base::WithTimeout(Bg(), 200ms);
  if (c.stop == Stop::kContextCancel) std::tie(ctx, cancel) = base::WithCancel(Bg());

  std::jthread canceller;
  if (c.stop == Stop::kContextCancel) {
    canceller = std::jthread([&] {
      // With a handler, cancel once it runs; a silent peer gives no sign, so
      // give the client a moment to get into its handshake.
      if (c.stall == Stall::kTlsHandshake) {
        std::this_thread::sleep_for(100ms);
      } else {
        testsupport::Eventually([&] { return h.started.load() > 0; }, 5s);
      }
      cancel();
    });
  }

  auto r = client.Get(ctx, url);
  if (canceller.joinable()) canceller.join();
  ASSERT_FALSE(r) << "status " << r->status;
  EXPECT_TRUE(r.error().Is(c.kind)) << r.error().Text();
  EXPECT_THAT(r.error().Text(), StartsWith(Prefix("GET", url)));
  if (c.stop == Stop::kContextCancel && c.stall != Stall::kTlsHandshake) {
    EXPECT_EQ(h.started.load(), 1);
  }
  // Every handler that ran saw its connection go: the client did not leave it
  // open for the server to time out. (Wine's HTTP stack keeps an ended call's
  // connection until the stack's own time limit, a few seconds later.)
  if (testsupport::UnderWine()) return;
  EXPECT_TRUE(testsupport::Eventually([&] { return h.released.load() == h.started.load(); }, 5s));
  cancel();
}

INSTANTIATE_TEST_SUITE_P(
    Client, ClientStall,
    ::testing::Values(
        StallCase{"TimeoutBeforeHeaders", Stall::kBeforeHeaders, Stop::kClientTimeout, net::kTimeout},
        StallCase{"TimeoutMidBody", Stall::kMidBody, Stop::kClientTimeout, net::kTimeout},
        StallCase{"TimeoutHttps", Stall::kHttpsBeforeHeaders, Stop::kClientTimeout, net::kTimeout},
        StallCase{"TimeoutTlsHandshake", Stall::kTlsHandshake, Stop::kClientTimeout, net::kTimeout},
        StallCase{"ContextDeadlineBeforeHeaders", Stall::kBeforeHeaders, Stop::kContextTimeout,
                  base::kDeadlineExceeded},
        StallCase{"ContextDeadlineMidBody", Stall::kMidBody, Stop::kContextTimeout, base::kDeadlineExceeded},
        StallCase{"CancelBeforeHeaders", Stall::kBeforeHeaders, Stop::kContextCancel, base::kCanceled},
        StallCase{"CancelMidBody", Stall::kMidBody, Stop::kContextCancel, base::kCanceled},
        StallCase{"CancelHttps", Stall::kHttpsBeforeHeaders, Stop::kContextCancel, base::kCanceled},
        StallCase{"CancelTlsHandshake", Stall::kTlsHandshake, Stop::kContextCancel, base::kCanceled}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientCancel, AlreadyEndedContextSendsNothing) {
  std::atomic<int> hits{0};
  nettest::LoopbackServer srv([&](net::ResponseWriter& w, net::Request&) {
    ++hits;
    (void)w.Write("x");
  });
  auto [ctx, cancel] = base::WithCancel(Bg());
  cancel();
  net::Client client;
  auto r = client.Get(ctx, srv.Url("/"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCanceled)) << r.error().Text();
  // A request that had gone out would have reached the handler by the time a
  // second, fresh one has been answered.
  ASSERT_TRUE(client.Get(Bg(), srv.Url("/")));
  EXPECT_EQ(hits.load(), 1);
}

// ---- body limit ---------------------------------------------------------------------

constexpr std::size_t kLimit = 1000;

struct BodyCase {
  const char* name;
  bool chunked;  // no Content-Length; the body goes out in flushed pieces
  std::size_t size;
  bool fits;
};

class ClientBodyLimit : public ::testing::TestWithParam<BodyCase> {};

TEST_P(ClientBodyLimit, LongerBodiesFail) {
  const auto& c = GetParam();
  std::string body(c.size, 'b');
  nettest::LoopbackServer srv([&](net::ResponseWriter& w, net::Request&) {
    if (!c.chunked) {
      w.Header().Set("Content-Length", std::to_string(body.size()));
      (void)w.Write(body);
      return;
    }
    for (std::size_t off = 0; off < body.size(); off += 300) {
      (void)w.Write(std::string_view(body).substr(off, 300));
      (void)w.Flush();
    }
  });
  net::ClientOptions opt;
  opt.maxBodyBytes = kLimit;
  net::Client client(opt);
  std::string url = srv.Url("/body");
  auto r = client.Get(Bg(), url);
  if (c.fits) {
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, body);
    if (c.chunked) {
      EXPECT_EQ(r->headers.Value("Transfer-Encoding"), "chunked");
    }
  } else {
    ASSERT_FALSE(r) << "body of " << r->body.size() << " bytes accepted";
    EXPECT_TRUE(r.error().Is(net::kBodyTooLarge)) << r.error().Text();
    EXPECT_THAT(r.error().Text(), StartsWith(Prefix("GET", url)));
  }
}

INSTANTIATE_TEST_SUITE_P(Client, ClientBodyLimit,
                         ::testing::Values(BodyCase{"LengthAtLimit", false, kLimit, true},
                                           BodyCase{"LengthOneOver", false, kLimit + 1, false},
                                           BodyCase{"ChunkedAtLimit", true, kLimit, true},
                                           BodyCase{"ChunkedOneOver", true, kLimit + 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- connection and request errors -----------------------------------------------------

TEST(ClientErrors, RefusedConnection) {
  auto l = net::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Text();
  std::string url = "http://" + l->Addr() + "/";
  l->Close();
  net::Client client;
  auto r = client.Get(Bg(), url);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith(Prefix("GET", url)));
  EXPECT_THAT(r.error().Text(), HasSubstr("connection refused"));
  EXPECT_FALSE(r.error().Is(net::kTimeout));
}

struct BadRequestCase {
  const char* name;
  std::string url;
  net::Headers headers;
  const char* cause;
};

net::Headers One(std::string_view name, std::string_view value) {
  net::Headers h;
  h.Add(name, value);
  return h;
}

class ClientBadRequest : public ::testing::TestWithParam<BadRequestCase> {};

TEST_P(ClientBadRequest, FailsBeforeConnecting) {
  const auto& c = GetParam();
  net::Client client;
  auto r = client.Get(Bg(), c.url, c.headers);
  ASSERT_FALSE(r) << "status " << r->status;
  EXPECT_THAT(r.error().Text(), StartsWith(Prefix("GET", c.url)));
  EXPECT_THAT(r.error().Text(), HasSubstr(c.cause));
}

// Port 9 (discard) on loopback: should validation be skipped, the attempt
// fails differently and the expected cause is missing.
INSTANTIATE_TEST_SUITE_P(
    Client, ClientBadRequest,
    ::testing::Values(BadRequestCase{"NoScheme", "127.0.0.1:9/x", {}, "invalid URL"},
                      // A host name followed by a port reads as a scheme.
                      BadRequestCase{"NameWithoutScheme", "localhost:9/x", {}, "unsupported protocol scheme \"localhost\""},
                      BadRequestCase{"FtpScheme", "ftp://127.0.0.1:9/x", {}, "unsupported protocol scheme \"ftp\""},
                      BadRequestCase{"NoHost", "http:///x", {}, "no Host in request URL"},
                      BadRequestCase{"HttpsNoHost", "https://:9/x", {}, "no Host in request URL"},
                      BadRequestCase{"UserInfo", "http://u:p@127.0.0.1:9/x", {}, "user information"},
                      BadRequestCase{"HeaderValueWithNewline", "http://127.0.0.1:9/x",
                                     One("X-A", "1\r\nX-Injected: 2"), "invalid header field X-A"},
                      BadRequestCase{"HeaderNameWithColon", "http://127.0.0.1:9/x", One("X:B", "1"),
                                     "invalid header field X:B"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
