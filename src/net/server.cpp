#include "net/server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/strings.h"
#include "net/wire.h"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

constexpr std::size_t kWriteSlice = 64 * 1024;
// Unread request bodies up to this size are read and dropped so the connection
// can stay open; larger ones close it.
constexpr std::int64_t kMaxDiscard = 256 * 1024;
// Handler bytes buffered before they are sent without waiting for the end.
constexpr std::size_t kAutoFlush = 64 * 1024;
// How long a closing connection drains what the client still sends, so the
// client reads our answer instead of a reset.
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr std::size_t kMaxLoopThreads = 1024;

enum Phase : int { kNew, kIdle, kHeader, kActive, kClosed };

Clock::time_point After(std::chrono::milliseconds d) {
  return d.count() > 0 ? Clock::now() + d : Clock::time_point::max();
}

}  // namespace

class Conn;

// One request and its response, shared by the handler's thread and the
// connection's strand. Each field has one owner at a time, named below; a hand
// over between them always goes through a post to the strand or a Waiter, which
// orders the accesses. The one field both sides may write at any moment,
// closeAfter, is atomic.
class Exchange : public ResponseWriter, public BodySource, public std::enable_shared_from_this<Exchange> {
 public:
  // Set by the strand before the handler starts; read-only afterwards.
  std::shared_ptr<Conn> conn;
  bool isHead = false, http10 = false, keepAlive = false;
  std::int64_t contentLength = 0;
  base::Context ctx;
  base::CancelFunc cancel;  // thread-safe to call
  Clock::time_point readDeadline = Clock::time_point::max();
  Clock::time_point writeDeadline = Clock::time_point::max();
  // The strand's alone.
  bool expectContinue = false;
  // Written by the strand while a read it was handed runs (the handler waits for
  // it) and by the handler under mu_; read by the strand after the handler has
  // finished (Finish posts to the strand).
  bool bodyDone = false;     // the whole body has been read (or there is none)
  // The handler's, under mu_; the strand reads them after Finish.
  bool readStarted = false;  // a body read was attempted
  bool needDiscard = false;  // drop the unread body after the response
  // Either side, at any time: the strand when the client leaves or a read fails,
  // the handler while it frames the response.
  std::atomic<bool> closeAfter{false};  // the connection ends with this response

  net::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  base::Result<void> Write(std::string_view data) override;
  base::Result<void> Flush() override;
  base::Result<std::string> Read(std::size_t limit) override;
  void ContextWanted() override;

  // After the handler returned: sends what is left and hands the connection on.
  void Finish();
  // The handler failed: nothing more is sent and the connection closes.
  void Abort() {
    std::lock_guard lock(mu_);
    failed_ = true;
    failure_ = base::Error("http: handler failed", kConnectionLost);
  }

 private:
  base::Result<void> FlushLocked(bool final);
  std::string Head(bool final);
  bool BodyAllowed() const { return !isHead && status_ != 204 && status_ != 304; }

  std::mutex mu_;
  net::Headers headers_, sent_;
  int status_ = 0;
  bool headSent_ = false, chunked_ = false, closeDelimited_ = false, failed_ = false;
  std::int64_t declared_ = -1, written_ = 0;
  base::Error failure_;
  std::string pending_;
};

// Waits on a handler thread for a result the strand delivers.
template <class T>
class Waiter {
 public:
  void Set(T v) {
    std::lock_guard lock(mu_);
    value_.emplace(std::move(v));
    cv_.notify_all();
  }
  T Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// One event loop: an io_context normally run by one thread, so that its
// connections never contend for a lock with another thread's. A loop gets a
// second thread only while its first is stuck in a handler.
struct Loop {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::shared_ptr<struct LoopSlot>> slots;
  std::vector<std::thread> threads;
  std::atomic<int> running{0};  // changed under poolMu, read anywhere
};

class Server::Impl {
 public:
  Impl(Handler h, ServerOptions o) : handler(std::move(h)), opt(FixOptions(o)), loops(MakeLoops(opt.threads)),
        acceptStrand(asio::make_strand(loops[0]->io)),
        acceptor(acceptStrand),
        retry(acceptStrand) {}

  static ServerOptions FixOptions(ServerOptions o) {
    if (o.threads < 1) o.threads = 1;
    return o;
  }
  static std::vector<std::unique_ptr<Loop>> MakeLoops(int n) {
    std::vector<std::unique_ptr<Loop>> v;
    for (int i = 0; i < n; ++i) v.push_back(std::make_unique<Loop>());
    return v;
  }

  void StartThreads();
  // Runs a handler on the event loop; see RunLoop and Watchdog.
  void RunHandler(Loop& loop, std::function<void()> fn);
  void SpawnLoopThread(Loop& loop);  // caller holds poolMu
  void RunLoop(Loop& loop, std::shared_ptr<struct LoopSlot> slot);
  void Watchdog(std::stop_token stop);
  void Accept();
  void OnAccept(error_code ec, tcp::socket sock, Loop& loop);
  void Admit(tcp::socket sock, Loop& loop);
  void Forget(Conn* c);
  void EndServe(std::optional<base::Error> err);
  // No new connections, no keep-alive; Serve returns.
  void StopAccepting();
  void CloseAll();
  void CloseIdle();

  Handler handler;
  ServerOptions opt;
  std::vector<std::unique_ptr<Loop>> loops;
  std::size_t nextLoop = 0;  // round robin over the loops for new connections
  Strand acceptStrand;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  std::chrono::milliseconds retryDelay{0};

  mutable std::mutex mu;
  std::condition_variable cv;
  std::list<std::shared_ptr<Conn>> conns;
  std::size_t evicting = 0;  // of conns, those already told to close to make room

  // Event-loop threads. Handlers run on them directly (no hand-over to
  // another thread, which cost more than a small request itself); when every
  // loop thread has been inside a handler for a while, the watchdog adds one,
  // and surplus threads leave when their handler returns.
  std::mutex poolMu;
  std::condition_variable_any poolCv;
  bool started = false;
  std::atomic<int> busy{0};
  std::atomic<bool> watchdogIdle{false};
  bool stopping = false;
  std::jthread watchdog;
  bool serving = false, serveEnded = false, closed = false, shuttingDown = false;
  std::optional<base::Error> serveError;
  std::atomic<bool> draining{false};

};

// One event-loop thread's state, read by the watchdog.
struct LoopSlot {
  std::atomic<std::int64_t> handlerSince{0};  // steady-clock ns; 0 when not in a handler
  std::atomic<bool> leave{false};
  std::atomic<bool> finished{false};
};

namespace {
thread_local LoopSlot* currentSlot = nullptr;
constexpr auto kStuck = std::chrono::milliseconds(5);
}  // namespace

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Impl* s, Loop& l, tcp::socket sock)
      : srv(s), loop(l), strand_(asio::make_strand(l.io)), sock_(std::move(sock)), timer_(strand_) {}

  Server::Impl* srv;
  Loop& loop;
  std::atomic<int> phase{kNew};
  std::atomic<bool> evicting{false};
  std::list<std::shared_ptr<Conn>>::iterator self;

  void Start() {
    error_code ec;
    sock_.non_blocking(true, ec);
    sock_.set_option(tcp::no_delay(true), ec);
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) remote_ = FormatEndpoint(ep.address().to_string(), ep.address().is_v6(), ep.port());
    ReadHeader();
  }

  // Posts f onto the strand.
  template <class F>
  void Post(F&& f) {
    asio::post(strand_, [self = shared_from_this(), f = std::forward<F>(f)]() mutable { f(*self); });
  }

  void CloseNow() {
    if (phase.load() == kClosed) return;
    phase = kClosed;
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    timer_.cancel();
    if (ex_ && ex_->cancel) ex_->cancel();
    // The exchange points back at us; let go so neither outlives its use. The
    // parsers stay: an aborted read still touches them on its way out.
    ex_.reset();
    srv->Forget(this);
  }

  // Strand side of the exchange.
  void Send(std::shared_ptr<std::string> data, std::function<void(base::Result<void>)> done);
  void ReadBody(std::shared_ptr<Exchange> ex, std::size_t limit, std::function<void(base::Result<std::string>)> done);
  void ResponseDone(std::shared_ptr<Exchange> ex);
  bool Idle() const { int p = phase.load(); return p == kNew || p == kIdle; }

 private:
  void ReadHeader();
  void WaitNext();
  void WaitReadable();
  void OnHeader(error_code ec);
  void Dispatch();
  void Reject(int status, std::string_view detail);
  void LingerClose();
  void Watch();
  void SendSlice(std::shared_ptr<std::string> data, std::size_t off, std::function<void(base::Result<void>)> done);
  void ReadBodySome(std::size_t limit, std::function<void(base::Result<std::string>)> done);
  void Discard();

  // One timer serves every deadline: it is re-armed only when a deadline moves
  // earlier, and a firing that finds the deadline moved later just waits again.
  void SetDeadline(Clock::time_point t) {
    deadline_ = t;
    if (t < armed_) Arm(t);
  }
  void Arm(Clock::time_point t) {
    armed_ = t;
    timer_.expires_at(t);
    timer_.async_wait([self = shared_from_this(), gen = ++timerGen_](error_code ec) {
      if (ec || gen != self->timerGen_ || self->phase.load() == kClosed) return;
      self->armed_ = Clock::time_point::max();
      if (Clock::now() >= self->deadline_) {
        self->CloseNow();
      } else if (self->deadline_ != Clock::time_point::max()) {
        self->Arm(self->deadline_);
      }
    });
  }

  static std::string FormatEndpoint(const std::string& ip, bool v6, unsigned short port) {
    return v6 ? "[" + ip + "]:" + std::to_string(port) : ip + ":" + std::to_string(port);
  }

  Strand strand_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max(), armed_ = Clock::time_point::max();
  std::uint64_t timerGen_ = 0;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::empty_body>> hp_;
  std::shared_ptr<http::request_parser<http::string_body>> bp_;
  std::shared_ptr<Exchange> ex_;
  std::string remote_;
  bool watching_ = false;

 public:
  // The handler wants its context: watch for the client leaving once the
  // body is in (a body being read is watched by the read itself).
  void WantContext(const std::shared_ptr<Exchange>& ex) {
    if (phase.load() == kClosed || ex != ex_ || contextWanted_) return;
    contextWanted_ = true;
    if (ex->bodyDone && !watching_) Watch();
  }

 private:
  bool contextWanted_ = false;
  Clock::time_point requestStart_;
};

// ---- connection: reading requests -------------------------------------------

void Conn::ReadHeader() {
  if (phase.load() == kClosed) return;
  if (phase.load() != kNew) phase = kHeader;
  requestStart_ = Clock::now();
  hp_.emplace();
  hp_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(srv->opt.maxHeaderBytes, UINT32_MAX)));
  hp_->body_limit(boost::none);
  auto limit = srv->opt.readHeaderTimeout.count() > 0 ? srv->opt.readHeaderTimeout : srv->opt.readTimeout;
  SetDeadline(After(limit));
  http::async_read_header(sock_, buf_, *hp_, asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t) {
                            self->OnHeader(ec);
                          }));
}

void Conn::WaitNext() {
  phase = kIdle;
  ex_.reset();
  bp_.reset();
  if (srv->draining.load()) {
    CloseNow();
    return;
  }
  if (buf_.size() > 0) {  // a pipelined request is already here
    ReadHeader();
    return;
  }
  auto idle = srv->opt.idleTimeout.count() > 0 ? srv->opt.idleTimeout : srv->opt.readTimeout;
  SetDeadline(After(idle));
  WaitReadable();
}

// The next request's first bytes are read straight into the buffer: only a
// byte that is really there starts the header clock.
void Conn::WaitReadable() {
  sock_.async_read_some(buf_.prepare(4096),
                        asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t n) {
                          if (self->phase.load() == kClosed) return;
                          if (ec || n == 0) {
                            self->CloseNow();
                            return;
                          }
                          self->buf_.commit(n);
                          self->ReadHeader();
                        }));
}

void Conn::OnHeader(error_code ec) {
  if (phase.load() == kClosed) return;
  SetDeadline(Clock::time_point::max());
  if (ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      Reject(431, "");
    } else if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == http::error::partial_message ||
               ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      CloseNow();
    } else {
      Reject(400, "");
    }
    return;
  }
  Dispatch();
}

void Conn::Reject(int status, std::string_view detail) {
  phase = kActive;
  auto text = std::to_string(status) + " " + std::string(StatusText(status));
  if (!detail.empty()) text += ": " + std::string(detail);
  Headers h;
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("Connection", "close");
  auto out = std::make_shared<std::string>(ResponseHead(false, status, h) + text);
  Send(out, [self = shared_from_this()](base::Result<void>) { self->LingerClose(); });
}

void Conn::LingerClose() {
  if (phase.load() == kClosed) return;
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  SetDeadline(Clock::now() + kLinger);
  auto sink = std::make_shared<std::array<char, 4096>>();
  auto drain = std::make_shared<std::function<void(error_code, std::size_t)>>();
  *drain = [self = shared_from_this(), sink, drain](error_code ec, std::size_t) {
    if (self->phase.load() == kClosed) {
      *drain = nullptr;  // break the cycle
      return;
    }
    if (ec) {
      self->CloseNow();
      *drain = nullptr;
      return;
    }
    self->sock_.async_read_some(asio::buffer(*sink), asio::bind_executor(self->strand_, *drain));
  };
  buf_.consume(buf_.size());
  sock_.async_read_some(asio::buffer(*sink), asio::bind_executor(strand_, *drain));
}

// The checks a request head must pass before a handler sees it: a status and
// its detail text for a refusal, 0 to go on.
struct HeadCheck {
  int status = 0;
  std::string_view detail;
  bool expectContinue = false;
};

HeadCheck CheckHead(const http::request_header<>& req) {
  unsigned version = req.version();  // the parser admits only HTTP/1.0 and 1.1
  auto [first, last] = req.equal_range(http::field::host);
  auto hosts = std::distance(first, last);
  if (hosts > 1) return {400, "too many Host headers"};
  if (version == 11 && hosts == 0) return {400, "missing required Host header"};
  std::string_view target(req.target().data(), req.target().size());
  bool originForm = !target.empty() && target[0] == '/';
  bool absoluteForm = target.starts_with("http://") || target.starts_with("https://");
  bool asterisk = target == "*" && req.method() == http::verb::options;
  if (!originForm && !absoluteForm && !asterisk) return {400, ""};
  if (!ValidTargetEscapes(target)) return {400, ""};
  HeadCheck ok;
  auto expect = req[http::field::expect];
  if (!expect.empty()) {
    if (!beast::iequals(expect, "100-continue") || version != 11) return {417, ""};
    ok.expectContinue = true;
  }
  return ok;
}

void Conn::Dispatch() {
  auto& req = hp_->get();
  unsigned version = req.version();
  std::string_view target(req.target().data(), req.target().size());
  auto check = CheckHead(req);
  if (check.status != 0) {
    Reject(check.status, check.detail);
    return;
  }
  bool expectContinue = check.expectContinue;

  auto ex = std::make_shared<Exchange>();
  ex->conn = shared_from_this();
  ex->isHead = req.method() == http::verb::head;
  ex->http10 = version == 10;
  ex->keepAlive = req.keep_alive();
  ex->expectContinue = expectContinue;
  if (hp_->is_done()) {
    ex->bodyDone = true;
    ex->contentLength = 0;
  } else if (auto len = hp_->content_length()) {
    ex->contentLength = static_cast<std::int64_t>(*len);
  } else {
    ex->contentLength = -1;
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ex->ctx = ctx;
  ex->cancel = cancel;
  if (srv->opt.readTimeout.count() > 0) ex->readDeadline = requestStart_ + srv->opt.readTimeout;
  ex->writeDeadline = After(srv->opt.writeTimeout);

  Request::Parts parts;
  parts.method = std::string(req.method_string());
  parts.target = std::string(target);
  parts.proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : req) parts.headers.Add(std::string(f.name_string()), std::string(f.value()));
  parts.host = parts.headers.Value("Host");
  parts.remoteAddr = remote_;
  parts.contentLength = ex->contentLength;
  parts.ctx = ctx;
  parts.body = ex;

  ex_ = ex;
  contextWanted_ = false;
  phase = kActive;
  // The watch for a vanished client starts when the handler asks for its
  // context (ContextWanted) and the body is read.
  srv->RunHandler(loop, [ex, parts = std::move(parts), h = &srv->handler]() mutable {
    Request r(std::move(parts));
    try {
      (*h)(*ex, r);
    } catch (const std::exception& e) {
      // A failing handler costs its own connection, not the process.
      std::fprintf(stderr, "[vantry] http: panic serving %s: %s\n", r.RemoteAddr().c_str(), e.what());
      ex->Abort();
    } catch (...) {
      std::fprintf(stderr, "[vantry] http: panic serving %s\n", r.RemoteAddr().c_str());
      ex->Abort();
    }
    ex->Finish();
  });
}

// While a handler runs, a closed connection ends its context. Waiting for
// readability consumes nothing: a pipelined request stays in the socket.
void Conn::Watch() {
  watching_ = true;
  sock_.async_wait(tcp::socket::wait_read,
                   asio::bind_executor(strand_, [self = shared_from_this(), ex = ex_](error_code ec) {
                     if (!self->watching_ || ex != self->ex_ || self->phase.load() == kClosed) return;
                     if (ec == asio::error::operation_aborted) return;
                     char b;
                     error_code rc;
                     std::size_t n = ec ? 0 : self->sock_.receive(asio::buffer(&b, 1), tcp::socket::message_peek, rc);
                     if (!ec && rc == asio::error::would_block) {
                       self->Watch();
                       return;
                     }
                     self->watching_ = false;
                     if (ec || rc || n == 0) {
                       ex->closeAfter = true;
                       if (ex->cancel) ex->cancel();
                     }
                   }));
}

void Conn::ReadBody(std::shared_ptr<Exchange> ex, std::size_t limit,
                    std::function<void(base::Result<std::string>)> done) {
  if (phase.load() == kClosed || ex != ex_) {
    done(base::Fail("http: connection closed", kConnectionLost));
    return;
  }
  if (ex->contentLength > 0 && static_cast<std::uint64_t>(ex->contentLength) > limit) {
    // Declared too long: refuse before reading a byte of it.
    ex->closeAfter = true;
    done(base::Fail(std::string(kBodyTooLargeText), kBodyTooLarge));
    return;
  }
  bp_ = std::make_shared<http::request_parser<http::string_body>>(std::move(*hp_));
  bp_->body_limit(static_cast<std::uint64_t>(limit));
  if (ex->expectContinue) {
    ex->expectContinue = false;
    auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
    Send(cont, [self = shared_from_this(), limit, done](base::Result<void> r) {
      if (!r) {
        done(base::Fail(r.error()));
        return;
      }
      self->ReadBodySome(limit, done);
    });
    return;
  }
  ReadBodySome(limit, done);
}

void Conn::ReadBodySome(std::size_t limit, std::function<void(base::Result<std::string>)> done) {
  if (bp_->is_done()) {
    SetDeadline(Clock::time_point::max());
    ex_->bodyDone = true;
    std::string body = std::move(bp_->get().body());
    if (contextWanted_) Watch();
    done(std::move(body));
    return;
  }
  auto stall = srv->opt.stallTimeout.count() > 0 ? Clock::now() + srv->opt.stallTimeout : Clock::time_point::max();
  SetDeadline(std::min(ex_->readDeadline, stall));
  http::async_read_some(sock_, buf_, *bp_,
                        asio::bind_executor(strand_, [self = shared_from_this(), limit, done](error_code ec, std::size_t) {
                          if (ec || self->phase.load() == kClosed) {
                            self->SetDeadline(Clock::time_point::max());
                            if (self->ex_) self->ex_->closeAfter = true;
                            if (ec == http::error::body_limit) {
                              done(base::Fail(std::string(kBodyTooLargeText), kBodyTooLarge));
                            } else if (self->phase.load() == kClosed) {
                              done(base::Fail("http: request body read timed out or connection closed", kConnectionLost));
                            } else if (ec == http::error::partial_message || ec == asio::error::eof ||
                                       ec == http::error::end_of_stream) {
                              done(base::Fail("unexpected EOF", kConnectionLost));
                            } else {
                              done(base::Fail("http: invalid request body: " + ec.message(), kConnectionLost));
                            }
                            return;
                          }
                          self->ReadBodySome(limit, done);
                        }));
}

// ---- connection: writing responses ------------------------------------------

void Conn::Send(std::shared_ptr<std::string> data, std::function<void(base::Result<void>)> done) {
  if (phase.load() == kClosed) {
    done(base::Fail("http: connection closed", kConnectionLost));
    return;
  }
  SendSlice(std::move(data), 0, std::move(done));
}

void Conn::SendSlice(std::shared_ptr<std::string> data, std::size_t off,
                     std::function<void(base::Result<void>)> done) {
  if (off >= data->size()) {
    SetDeadline(Clock::time_point::max());
    done({});
    return;
  }
  auto stall = srv->opt.stallTimeout.count() > 0 ? Clock::now() + srv->opt.stallTimeout : Clock::time_point::max();
  SetDeadline(std::min(ex_ ? ex_->writeDeadline : Clock::time_point::max(), stall));
  std::size_t n = std::min(kWriteSlice, data->size() - off);
  asio::async_write(sock_, asio::buffer(data->data() + off, n),
                    asio::bind_executor(strand_, [self = shared_from_this(), data, off, done](error_code ec, std::size_t n) {
                      if (ec || self->phase.load() == kClosed) {
                        self->CloseNow();
                        done(base::Fail("http: write failed: connection closed or timed out", kConnectionLost));
                        return;
                      }
                      self->SendSlice(data, off + n, done);
                    }));
}

void Conn::ResponseDone(std::shared_ptr<Exchange> ex) {
  if (phase.load() == kClosed || ex != ex_) return;
  if (watching_) {
    watching_ = false;
    error_code ec;
    sock_.cancel(ec);
  }
  if (ex->closeAfter || !ex->keepAlive || srv->draining.load()) {
    if (ex->bodyDone) {
      CloseNow();
    } else {
      LingerClose();
    }
    return;
  }
  if (ex->needDiscard) {
    Discard();
    return;
  }
  WaitNext();
}

void Conn::Discard() {
  bp_ = std::make_shared<http::request_parser<http::string_body>>(std::move(*hp_));
  bp_->body_limit(static_cast<std::uint64_t>(kMaxDiscard));
  auto dl = std::min(ex_->readDeadline, srv->opt.stallTimeout.count() > 0 ? Clock::now() + srv->opt.stallTimeout
                                                                           : Clock::time_point::max());
  SetDeadline(dl);
  http::async_read(sock_, buf_, *bp_, asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t) {
                     if (self->phase.load() == kClosed) return;
                     self->SetDeadline(Clock::time_point::max());
                     if (ec) {
                       self->CloseNow();
                       return;
                     }
                     self->WaitNext();
                   }));
}

// ---- the exchange (handler side) --------------------------------------------

void Exchange::WriteHeader(int status) {
  std::lock_guard lock(mu_);
  if (status_ != 0 || status < 200 || status > 999) return;  // informational codes are not sent
  status_ = status;
  sent_ = headers_;
}

base::Result<void> Exchange::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (failed_) return base::Fail(failure_);
  if (status_ == 0) {
    status_ = 200;
    sent_ = headers_;
  }
  if (!BodyAllowed() || data.empty()) return {};
  if (declared_ < 0 && !headSent_) {
    if (auto cl = sent_.Get("Content-Length")) {
      try {
        declared_ = std::stoll(std::string(*cl));
      } catch (...) {
        declared_ = -1;
      }
    }
  }
  if (declared_ >= 0 && written_ + static_cast<std::int64_t>(data.size()) > declared_) {
    return base::Fail("http: wrote more than the declared Content-Length");
  }
  written_ += static_cast<std::int64_t>(data.size());
  pending_.append(data);
  if (pending_.size() >= kAutoFlush) return FlushLocked(false);
  return {};
}

base::Result<void> Exchange::Flush() {
  std::lock_guard lock(mu_);
  if (failed_) return base::Fail(failure_);
  if (status_ == 0) {
    status_ = 200;
    sent_ = headers_;
  }
  return FlushLocked(false);
}

std::string Exchange::Head(bool final) {
  if (status_ == 0) {
    status_ = 200;
    sent_ = headers_;
  }
  auto& h = sent_;
  bool allowed = BodyAllowed();
  if (!needDiscard && !bodyDone) {
    // The handler left (some of) the body unread.
    if (!readStarted && contentLength >= 0 && contentLength <= kMaxDiscard) {
      needDiscard = true;
    } else {
      closeAfter = true;
    }
  }
  if (conn->srv->draining.load()) closeAfter = true;  // shutting down: no next request
  if (!h.Has("Content-Type") && allowed && !pending_.empty()) h.Set("Content-Type", SniffContentType(pending_));
  if (!h.Has("Date")) h.Set("Date", HTTPDate());
  h.Del("Transfer-Encoding");
  h.Del("Connection");
  if (!allowed) {
    if (status_ == 204 || status_ == 304) h.Del("Content-Length");
  } else if (final) {
    if (!h.Has("Content-Length")) h.Set("Content-Length", std::to_string(pending_.size()));
  } else if (!h.Has("Content-Length")) {
    if (http10) {
      closeDelimited_ = true;
      closeAfter = true;
    } else {
      chunked_ = true;
      h.Set("Transfer-Encoding", "chunked");
    }
  }
  if (closeAfter || !keepAlive) {
    h.Set("Connection", "close");
  } else if (http10) {
    h.Set("Connection", "keep-alive");
  }
  return ResponseHead(http10, status_, h);
}

base::Result<void> Exchange::FlushLocked(bool final) {
  auto out = std::make_shared<std::string>();
  if (!headSent_) {
    *out = Head(final);
    headSent_ = true;
  }
  if (chunked_) {
    if (!pending_.empty()) AppendChunk(*out, pending_);
    if (final) out->append("0\r\n\r\n");
  } else {
    out->append(pending_);
  }
  pending_.clear();
  if (out->empty()) return {};
  auto c = conn;
  if (final) {
    auto self = shared_from_this();
    c->Post([out, self](Conn& conn) {
      conn.Send(out, [&conn, self](base::Result<void> r) {
        if (r) conn.ResponseDone(self);
      });
    });
    return {};
  }
  auto waiter = std::make_shared<Waiter<base::Result<void>>>();
  c->Post([out, waiter](Conn& conn) { conn.Send(out, [waiter](base::Result<void> r) { waiter->Set(std::move(r)); }); });
  auto r = waiter->Wait();
  if (!r) {
    failed_ = true;
    failure_ = r.error();
    if (cancel) cancel();
  }
  return r;
}

base::Result<std::string> Exchange::Read(std::size_t limit) {
  {
    std::lock_guard lock(mu_);
    if (bodyDone) return std::string();
    if (readStarted) return base::Fail("http: invalid Read on closed Body", kConnectionLost);
    readStarted = true;
  }
  auto waiter = std::make_shared<Waiter<base::Result<std::string>>>();
  auto self = shared_from_this();
  conn->Post([self, limit, waiter](Conn& c) {
    c.ReadBody(self, limit, [waiter](base::Result<std::string> r) { waiter->Set(std::move(r)); });
  });
  auto r = waiter->Wait();
  std::lock_guard lock(mu_);
  if (r) bodyDone = true;
  return r;
}

void Exchange::ContextWanted() {
  auto self = shared_from_this();
  conn->Post([self](Conn& c) { c.WantContext(self); });
}

void Exchange::Finish() {
  {
    std::lock_guard lock(mu_);
    if (!failed_) {
      if (!headSent_ || !pending_.empty() || chunked_ || closeDelimited_) {
        (void)FlushLocked(true);
      } else {
        auto self = shared_from_this();
        conn->Post([self](Conn& c) { c.ResponseDone(self); });
      }
    } else {
      conn->Post([](Conn& c) { c.CloseNow(); });
    }
  }
  // The handler is done: whatever it started on the request context ends now.
  if (cancel) cancel();
}

// ---- the same parsing over bytes in memory ------------------------------------

RequestVerdict ParseRequestBytes(std::string_view bytes, std::size_t maxHeaderBytes, std::size_t bodyLimit) {
  RequestVerdict v;
  http::request_parser<http::empty_body> hp;
  hp.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(maxHeaderBytes, UINT32_MAX)));
  hp.eager(false);
  error_code ec;
  std::size_t used = 0;
  while (!hp.is_header_done()) {
    std::size_t n = hp.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == http::error::need_more) {
      v.incomplete = true;
      return v;
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      v.status = 431;
      return v;
    }
    if (ec) {
      v.status = 400;
      return v;
    }
  }
  auto check = CheckHead(hp.get());
  if (check.status != 0) {
    v.status = check.status;
    return v;
  }
  Request::Parts parts;
  parts.method = std::string(hp.get().method_string());
  parts.target = std::string(hp.get().target());
  for (const auto& f : hp.get()) parts.headers.Add(std::string(f.name_string()), std::string(f.value()));
  Request r(std::move(parts));
  v.method = r.Method();
  v.path = r.Path();
  v.rawQuery = r.RawQuery();
  if (hp.is_done()) return v;
  if (auto len = hp.content_length(); len && *len > bodyLimit) {
    v.bodyTooLarge = true;
    return v;
  }
  http::request_parser<http::string_body> bp(std::move(hp));
  bp.body_limit(static_cast<std::uint64_t>(bodyLimit));
  while (!bp.is_done() && used < bytes.size()) {
    std::size_t n = bp.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == http::error::need_more) break;
    if (ec == http::error::body_limit) {
      v.bodyTooLarge = true;
      return v;
    }
    if (ec) {
      v.status = 400;
      return v;
    }
    if (n == 0) break;
  }
  if (!bp.is_done()) {
    v.incomplete = true;
    return v;
  }
  v.body = std::move(bp.get().body());
  return v;
}

// ---- server -----------------------------------------------------------------

void Server::Impl::StartThreads() {
  std::lock_guard lock(poolMu);
  if (started || stopping) return;
  started = true;
  for (auto& loop : loops) {
    loop->work.emplace(loop->io.get_executor());
    SpawnLoopThread(*loop);
  }
  watchdog = std::jthread([this](std::stop_token st) { Watchdog(st); });
}

void Server::Impl::SpawnLoopThread(Loop& loop) {
  // Join threads that have left, so the list stays short.
  for (std::size_t i = 0; i < loop.slots.size();) {
    if (loop.slots[i]->finished.load()) {
      loop.threads[i].join();
      loop.threads.erase(loop.threads.begin() + static_cast<std::ptrdiff_t>(i));
      loop.slots.erase(loop.slots.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  auto slot = std::make_shared<LoopSlot>();
  loop.slots.push_back(slot);
  loop.running.fetch_add(1);
  loop.threads.emplace_back([this, &loop, slot] { RunLoop(loop, slot); });
}

void Server::Impl::RunLoop(Loop& loop, std::shared_ptr<LoopSlot> slot) {
  currentSlot = slot.get();
  while (!slot->leave.load()) {
    if (loop.io.run_one() == 0) break;  // no work left: the server is gone
  }
  std::lock_guard lock(poolMu);
  if (!slot->leave.load()) loop.running.fetch_sub(1);  // leaving threads were counted out already
  slot->finished = true;
  poolCv.notify_all();
}

void Server::Impl::RunHandler(Loop& loop, std::function<void()> fn) {
  asio::post(loop.io, [this, &loop, fn = std::move(fn)] {
    LoopSlot* slot = currentSlot;
    busy.fetch_add(1);
    if (watchdogIdle.load()) {
      std::lock_guard lock(poolMu);
      poolCv.notify_all();
    }
    if (slot) slot->handlerSince = Clock::now().time_since_epoch().count();
    fn();
    if (slot) slot->handlerSince = 0;
    busy.fetch_sub(1);
    // A thread added while the loop's other one was stuck goes again once it
    // is one too many.
    if (slot && loop.running.load() > 1) {
      std::lock_guard lock(poolMu);
      if (loop.running.load() > 1) {
        loop.running.fetch_sub(1);
        slot->leave = true;
      }
    }
  });
}

void Server::Impl::Watchdog(std::stop_token stop) {
  std::unique_lock lock(poolMu);
  while (!stop.stop_requested() && !stopping) {
    if (busy.load() == 0) {
      // Nothing runs: sleep until a handler starts (it wakes us only now).
      watchdogIdle = true;
      poolCv.wait(lock, stop, [&] { return busy.load() > 0 || stopping; });
      watchdogIdle = false;
      continue;
    }
    poolCv.wait_for(lock, stop, kStuck, [&] { return stopping; });
    if (stop.stop_requested() || stopping) break;
    auto now = Clock::now().time_since_epoch().count();
    int total = 0;
    for (auto& loop : loops) total += loop->running.load();
    for (auto& loop : loops) {
      int free = 0;
      for (const auto& s : loop->slots) {
        if (s->finished.load() || s->leave.load()) continue;
        auto since = s->handlerSince.load();
        if (since == 0 || now - since < std::chrono::nanoseconds(kStuck).count()) ++free;
      }
      if (free == 0 && total < static_cast<int>(kMaxLoopThreads)) {
        SpawnLoopThread(*loop);
        ++total;
      }
    }
  }
}

void Server::Impl::Accept() {
  Loop& loop = *loops[nextLoop++ % loops.size()];
  acceptor.async_accept(loop.io, [this, &loop](error_code ec, tcp::socket sock) { OnAccept(ec, std::move(sock), loop); });
}

void Server::Impl::OnAccept(error_code ec, tcp::socket sock, Loop& loop) {
  bool stop;
  {
    std::lock_guard lock(mu);
    stop = closed || shuttingDown;
  }
  if (stop) {
    error_code ignored;
    if (!ec) sock.close(ignored);  // a failed accept hands over no socket
    EndServe(std::nullopt);
    return;
  }
  if (ec) {
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      EndServe(std::nullopt);
      return;
    }
    // Out of descriptors or buffers, or a connection reset before we took it:
    // wait a little and go on, as every other client still deserves service.
    retryDelay = retryDelay.count() == 0 ? std::chrono::milliseconds(5) : std::min(retryDelay * 2, std::chrono::milliseconds(1000));
    retry.expires_after(retryDelay);
    retry.async_wait([this](error_code e) {
      if (e) {
        EndServe(std::nullopt);
        return;
      }
      Accept();
    });
    return;
  }
  retryDelay = std::chrono::milliseconds(0);
  Admit(std::move(sock), loop);
  Accept();
}

void Server::Impl::Admit(tcp::socket sock, Loop& loop) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu);
    if (opt.maxConnections > 0 && conns.size() - evicting >= opt.maxConnections) {
      // Full: the connection that has waited longest without a request gives way.
      std::shared_ptr<Conn> victim;
      for (auto& x : conns) {
        if (!x->evicting.load() && x->Idle()) {
          victim = x;
          break;
        }
      }
      if (!victim) {
        error_code ignored;
        sock.close(ignored);
        return;
      }
      victim->evicting = true;
      ++evicting;
      victim->Post([](Conn& v) { v.CloseNow(); });
    }
    c = std::make_shared<Conn>(this, loop, std::move(sock));
    conns.push_back(c);
    c->self = std::prev(conns.end());
  }
  c->Post([](Conn& conn) { conn.Start(); });
}

void Server::Impl::Forget(Conn* c) {
  std::lock_guard lock(mu);
  if (c->self != std::list<std::shared_ptr<Conn>>::iterator{}) {
    if (c->evicting.load()) --evicting;
    conns.erase(c->self);
    c->self = {};
  }
  cv.notify_all();
}

void Server::Impl::EndServe(std::optional<base::Error> err) {
  std::lock_guard lock(mu);
  if (serveEnded) return;
  serveEnded = true;
  serveError = std::move(err);
  cv.notify_all();
}

void Server::Impl::StopAccepting() {
  draining = true;
  asio::post(acceptStrand, [this] {
    error_code ec;
    acceptor.close(ec);
    retry.cancel();
  });
  EndServe(std::nullopt);
}

void Server::Impl::CloseAll() {
  std::lock_guard lock(mu);
  for (auto& c : conns) c->Post([](Conn& conn) { conn.CloseNow(); });
}

void Server::Impl::CloseIdle() {
  std::lock_guard lock(mu);
  for (auto& c : conns) {
    if (c->Idle()) c->Post([](Conn& conn) {
        if (conn.Idle()) conn.CloseNow();
      });
  }
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), options)) {}

Server::~Server() {
  Close();
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return impl_->conns.empty(); });
  }
  // Every socket is closed, so every pending operation completes, handlers
  // included; the loop threads return once the last one has.
  {
    std::lock_guard lock(impl_->poolMu);
    impl_->stopping = true;
  }
  if (impl_->watchdog.joinable()) {
    impl_->watchdog.request_stop();
    impl_->watchdog.join();
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->poolMu);
    for (auto& loop : impl_->loops) {
      loop->work.reset();
      for (auto& t : loop->threads) threads.push_back(std::move(t));
      loop->threads.clear();
    }
  }
  for (auto& t : threads) t.join();
}

base::Result<void> Server::Serve(Listener listener) {
  if (!listener.Valid()) return base::Fail("http: listener is closed");
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed || impl_->shuttingDown) return base::Fail(std::string(kServerClosedText), kServerClosed);
    if (impl_->serving) return base::Fail("http: server is already serving");
    impl_->serving = true;
  }
  bool v6 = listener.IsV6();
  auto handle = listener.Release();
  error_code ec;
  impl_->acceptor.assign(v6 ? tcp::v6() : tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(handle), ec);
  if (ec) return base::Fail("http: " + ec.message());
  impl_->StartThreads();
  asio::post(impl_->acceptStrand, [impl = impl_.get()] { impl->Accept(); });
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->serveEnded; });
  if (impl_->serveError) return base::Fail(*impl_->serveError);
  return base::Fail(std::string(kServerClosedText), kServerClosed);
}

base::Result<void> Server::Shutdown(const base::Context& ctx) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->shuttingDown = true;
  }
  impl_->StopAccepting();
  for (;;) {
    impl_->CloseIdle();
    {
      std::unique_lock lock(impl_->mu);
      if (impl_->conns.empty()) return {};
      impl_->cv.wait_for(lock, std::chrono::milliseconds(20));
      if (impl_->conns.empty()) return {};
    }
    if (ctx.Done()) {
      Close();
      return base::Fail(*ctx.Err());
    }
  }
}

void Server::Close() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
  }
  impl_->StopAccepting();
  impl_->CloseAll();
  bool started;
  {
    std::lock_guard lock(impl_->poolMu);
    started = impl_->started;
  }
  if (!started) {
    // Never served: nothing runs the strands, so close right here.
    std::lock_guard lock(impl_->mu);
    impl_->conns.clear();
  }
}

std::size_t Server::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

int Server::Threads() const {
  std::lock_guard lock(impl_->poolMu);
  int n = 0;
  for (auto& loop : impl_->loops) n += loop->running.load();
  return n;
}

// ---- listener ---------------------------------------------------------------

base::Result<Listener> Listener::Listen(std::string_view address) {
  auto fail = [&](std::string_view cause) {
    return base::Fail("listen tcp " + std::string(address) + ": " + std::string(cause));
  };
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string host(address.substr(0, colon));
  std::string portText(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return fail("too many colons in address");
  }
  unsigned port = 0;
  if (portText.empty() || portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), ::isdigit)) {
    return fail("unknown port");
  }
  port = static_cast<unsigned>(std::stoul(portText));
  if (port > 65535) return fail("invalid port");

  asio::ip::address ip;
  error_code ec;
  if (host.empty()) {
    ip = asio::ip::address_v6::any();
  } else if (base::EqualFoldASCII(host, "localhost")) {
    ip = asio::ip::address_v4::loopback();
  } else {
    ip = asio::ip::make_address(host, ec);
    if (ec) return fail("no such host");
  }
  asio::io_context io;
  tcp::acceptor acc(io);
  tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  acc.open(ep.protocol(), ec);
  if (ec) return fail("socket: " + LowerFirst(ec.message()));
  if (host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
#if !defined(BOOST_ASIO_WINDOWS)
  // On Windows the same option would let another program take the port.
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  acc.bind(ep, ec);
  if (ec) return fail("bind: " + LowerFirst(ec.message()));
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: " + LowerFirst(ec.message()));
  auto local = acc.local_endpoint(ec);
  Listener l;
  l.v6_ = local.address().is_v6();
  l.port_ = local.port();
  l.addr_ = l.v6_ ? "[" + local.address().to_string() + "]:" + std::to_string(l.port_)
                  : local.address().to_string() + ":" + std::to_string(l.port_);
  l.handle_ = static_cast<std::intptr_t>(acc.release(ec));
  if (ec) return fail(LowerFirst(ec.message()));
  return l;
}

Listener::Listener(Listener&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)), v6_(other.v6_), port_(other.port_), addr_(std::move(other.addr_)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, kInvalid);
    v6_ = other.v6_;
    port_ = other.port_;
    addr_ = std::move(other.addr_);
  }
  return *this;
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (handle_ == kInvalid) return;
  asio::io_context io;
  error_code ec;
  tcp::acceptor acc(io);
  acc.assign(v6_ ? tcp::v6() : tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(handle_), ec);
  acc.close(ec);
  handle_ = kInvalid;
}

std::intptr_t Listener::Release() { return std::exchange(handle_, kInvalid); }

}  // namespace net
