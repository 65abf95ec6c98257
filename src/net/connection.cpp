// The connection state machine: reading a request head, handing the request to
// a handler, reading its body on the handler's behalf, writing the response,
// then waiting for the next request or closing. Everything here runs on the
// connection's strand.
#include "net/server_internal.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/strings.h"
#include "net/request_head.h"
#include "net/url.h"
#include "net/wire.h"

namespace net {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// A response goes out in slices, each under a fresh stall deadline, so a slow client that keeps
// taking data is not cut off. 150 KiB becomes writes of 64, 64 and 22 KiB.
constexpr std::size_t kWriteSlice = 64 * 1024;
// Bodies up to this size are read before the handler starts. The handler runs
// on this loop's thread: a read it waited for would need a second thread to
// run it, which the pool adds only after a pause.
constexpr std::int64_t kPrereadLimit = 64 * 1024;
// How long a closing connection drains what the client still sends, so the
// client reads our answer instead of a reset.
constexpr auto kLinger = std::chrono::milliseconds(500);

// A zero or negative duration means no limit, expressed as max(), which Arm's callback recognises
// as nothing to wait for.
Clock::time_point After(std::chrono::milliseconds d) {
  return d.count() > 0 ? Clock::now() + d : Clock::time_point::max();
}

// The brackets keep the port's colon apart from those of an IPv6 address: ::1 with port 8080 gives
// [::1]:8080.
std::string FormatEndpoint(const std::string& ip, bool v6, unsigned short port) {
  return v6 ? "[" + ip + "]:" + std::to_string(port) : ip + ":" + std::to_string(port);
}

// A request body that grows only with what has arrived. Beast's string body
// reserves the declared length up front, so every slow upload claiming 64 KiB
// cost that much at once, and its first page stayed resident after it went.
// The discarding form keeps nothing.
template <bool Keep>
struct ArrivingBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& v) { return v.size(); }
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        asio::const_buffer b = *it;
        if (Keep) body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      return n;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace

struct Conn::Reading {
  beast::flat_buffer buf;
  std::optional<http::request_parser<http::empty_body>> hp;
  std::shared_ptr<http::request_parser<ArrivingBody<true>>> bp;
  std::shared_ptr<http::request_parser<ArrivingBody<false>>> discard;
};

// The strand's: the bytes read ahead and the parsers of the request at hand.
Conn::Conn(Server::Impl* s, Loop& l, tcp::socket sock)
    : srv(s), loop(l), strand_(asio::make_strand(l.io)), sock_(std::move(sock)), timer_(strand_),
      rd_(std::make_unique<Reading>()) {}

// Defined here because the unique_ptr to Reading needs the complete type to delete it.
Conn::~Conn() = default;

void Conn::Start() {
  error_code ec;
  sock_.non_blocking(true, ec);
  sock_.set_option(tcp::no_delay(true), ec);
  auto ep = sock_.remote_endpoint(ec);
  if (!ec) remote_ = FormatEndpoint(ep.address().to_string(), ep.address().is_v6(), ep.port());
  auto own = sock_.local_endpoint(ec);
  if (!ec) local_ = FormatEndpoint(own.address().to_string(), own.address().is_v6(), own.port());
  ReadHeader();
}

bool Conn::FromRelay() {
  int known = relay_.load();
  if (known >= 0) return known == 1;
  // The peer of a TCP connection never changes, so one answer serves every
  // request on it; two threads asking at once both get the same one.
  bool yes = srv->opt.relayPeer && !remote_.empty() && !local_.empty() && srv->opt.relayPeer(remote_, local_);
  relay_ = yes ? 1 : 0;
  return yes;
}

void Conn::ReleaseSource() {
  if (source_.empty()) return;
  srv->GiveSource(source_);
  source_.clear();
}

void Conn::CloseNow() {
  if (phase.load() == kClosed) return;
  phase = kClosed;
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  timer_.cancel();
  midBody = false;
  ReleaseSource();
  if (ex_ && ex_->cancel) ex_->cancel();
  // The exchange points back at us; let go so neither outlives its use. The
  // parsers stay: an aborted read still touches them on its way out.
  ex_.reset();
  srv->Forget(this);
}

// One timer serves every deadline: it is re-armed only when a deadline moves
// earlier, and a firing that finds the deadline moved later just waits again.
void Conn::SetDeadline(Clock::time_point t) {
  // With the timer armed for 10 s, a move to 30 s only stores the value, and the firing at 10 s
  // waits again; a move to 5 s re-arms at once.
  deadline_ = t;
  if (t < armed_) Arm(t);
}

void Conn::Arm(Clock::time_point t) {
  armed_ = t;
  timer_.expires_at(t);
  // Changing the expiry cancels the pending wait, but a callback already queued still arrives
  // without an error. The generation number lets it see that a newer wait has replaced it.
  timer_.async_wait([self = shared_from_this(), gen = ++timerGen_](error_code ec) {
    if (ec || gen != self->timerGen_ || self->phase.load() == kClosed) return;
    // No wait is pending now, so the next finite deadline must count as earlier and arm the timer.
    self->armed_ = Clock::time_point::max();
    if (Clock::now() >= self->deadline_) {
      self->CloseNow();
    } else if (self->deadline_ != Clock::time_point::max()) {
      self->Arm(self->deadline_);
    }
  });
}

// While the body is still unread the wish is only recorded, since bytes arriving then are body and
// say nothing about a vanished client; ReadBodySome starts the watch once the body is complete.
void Conn::WantContext(const std::shared_ptr<Exchange>& ex) {
  if (phase.load() == kClosed || ex != ex_ || contextWanted_) return;
  contextWanted_ = true;
  if (ex->bodyDone && !watching_) Watch();
}

// ---- connection: reading requests -------------------------------------------

void Conn::ReadHeader() {
  if (phase.load() == kClosed) return;
  if (phase.load() != kNew) phase = kHeader;
  // The read deadline of the whole request counts from here, so time spent on the head is taken
  // from the time for the body.
  requestStart_ = Clock::now();
  rd_->hp.emplace();
  rd_->hp->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(srv->opt.maxHeaderBytes, UINT32_MAX)));
  // Beast's default limit would already refuse a large Content-Length while parsing the head. The
  // limit belongs to whoever reads the body and is set there.
  rd_->hp->body_limit(boost::none);
  auto limit = srv->opt.readHeaderTimeout.count() > 0 ? srv->opt.readHeaderTimeout : srv->opt.readTimeout;
  SetDeadline(After(limit));
  http::async_read_header(sock_, rd_->buf, *rd_->hp,
                          asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t) {
                            self->OnHeader(ec);
                          }));
}

void Conn::WaitNext() {
  phase = kIdle;
  midBody = false;
  ex_.reset();
  rd_->bp.reset();
  rd_->discard.reset();
  if (srv->draining.load()) {
    CloseNow();
    return;
  }
  if (rd_->buf.size() > 0) {  // a pipelined request is already here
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
  sock_.async_read_some(rd_->buf.prepare(4096),
                        asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t n) {
                          if (self->phase.load() == kClosed) return;
                          if (ec || n == 0) {
                            self->CloseNow();
                            return;
                          }
                          self->rd_->buf.commit(n);
                          self->ReadHeader();
                        }));
}

void Conn::OnHeader(error_code ec) {
  if (phase.load() == kClosed) return;
  // The header deadline must not stay in force while the handler runs, or it would close the
  // connection under it.
  SetDeadline(Clock::time_point::max());
  if (ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      Reject(431, "");
    } else if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == http::error::partial_message ||
               ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      // The client has gone or the read was aborted, so there is nobody to send an error status
      // to.
      CloseNow();
    } else {
      Reject(400, "");
    }
    return;
  }
  Dispatch();
}

// Answers a request that never reaches a handler. No Exchange exists yet, so only the stall
// time-out bounds the write. If the write fails, the connection is already closed and LingerClose
// returns at once.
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
  // Set once for the whole drain and not renewed by the reads, so a client that keeps sending is
  // still closed after half a second.
  SetDeadline(Clock::now() + kLinger);
  auto sink = std::make_shared<std::array<char, 4096>>();
  // The function holds a pointer to itself so that it can start the next read, and with it the
  // connection. Each read gets a copy, so clearing the original does not destroy the one that is
  // running.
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
  rd_->buf.consume(rd_->buf.size());
  sock_.async_read_some(asio::buffer(*sink), asio::bind_executor(strand_, *drain));
}

void Conn::Dispatch() {
  auto& req = rd_->hp->get();
  unsigned version = req.version();
  std::string_view target(req.target().data(), req.target().size());
  auto check = CheckHead(req);
  if (check.status != 0) {
    Reject(check.status, check.detail);
    return;
  }
  bool expectContinue = check.expectContinue;
  if (srv->opt.maxPerSource > 0 && !srv->opt.sourceHeader.empty()) {
    auto told = req.find(srv->opt.sourceHeader);
    if (told != req.end() && FromRelay()) {
      std::string key = SourceKey(base::TrimSpace(std::string_view(told->value().data(), told->value().size())));
      if (!key.empty()) {
        if (!srv->TakeSource(key)) {
          Reject(429, "");
          return;
        }
        source_ = std::move(key);
      }
    }
  }

  auto ex = std::make_shared<Exchange>();
  ex->conn = shared_from_this();
  ex->isHead = req.method() == http::verb::head;
  ex->http10 = version == 10;
  ex->keepAlive = req.keep_alive();
  ex->expectContinue = expectContinue;
  if (rd_->hp->is_done()) {
    ex->bodyDone = true;
    ex->contentLength = 0;
  } else if (auto len = rd_->hp->content_length()) {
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
  midBody = !ex->bodyDone;
  // Small bodies, and the first part of a chunked one, are read before the
  // handler starts, so a client sending slowly holds no handler thread (a
  // client that asked to be told to go on is told so: the body will be read).
  const bool small = ex->contentLength > 0 && ex->contentLength <= kPrereadLimit;
  if (!ex->bodyDone && (small || ex->contentLength < 0)) {
    rd_->bp = std::make_shared<http::request_parser<ArrivingBody<true>>>(std::move(*rd_->hp));
    rd_->bp->body_limit(boost::none);  // the handler's own limit is checked as the body grows
    std::size_t limit = small ? static_cast<std::size_t>(ex->contentLength) : SIZE_MAX;
    auto parts_ = std::make_shared<Request::Parts>(std::move(parts));
    auto start = [self = shared_from_this(), ex, parts_, limit] {
      self->ReadBodySome(
          limit,
          [self, ex, parts_](base::Result<std::string> r) {
            ex->preread = std::move(r);
            self->StartHandler(ex, std::move(*parts_));
          },
          [self, ex, parts_] {  // a long chunked body: the handler reads on
            ex->partialPreread = true;
            self->StartHandler(ex, std::move(*parts_));
          });
    };
    if (expectContinue) {
      ex->expectContinue = false;
      Send(std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n"),
           [self = shared_from_this(), ex, start](base::Result<void> r) {
             if (!r) return;  // the connection is gone
             start();
           });
      return;
    }
    start();
    return;
  }
  StartHandler(ex, std::move(parts));
}

void Conn::StartHandler(std::shared_ptr<Exchange> ex, Request::Parts parts) {
  // The connection may have closed while the body was being read ahead.
  if (phase.load() == kClosed || ex != ex_) return;
  // The watch for a vanished client starts when the handler asks for its
  // context (ContextWanted) and the body is read.
  srv->RunHandler(loop, [ex, parts = std::move(parts), h = &srv->handler, log = &srv->opt.log]() mutable {
    Request r(std::move(parts));
    try {
      (*h)(*ex, r);
    } catch (const std::exception& e) {
      // A failing handler costs its own connection, not the process.
      if (*log) (*log)("http: panic serving " + r.RemoteAddr() + ": " + e.what());
      ex->Abort();
    } catch (...) {
      if (*log) (*log)("http: panic serving " + r.RemoteAddr());
      ex->Abort();
    }
    // Reached after a normal return and after an exception alike.
    ex->Finish();
  });
}

// While a handler runs, a closed connection ends its context. Waiting for
// readability consumes nothing: a pipelined request stays in the socket.
void Conn::Watch() {
  watching_ = true;
  sock_.async_wait(tcp::socket::wait_read,
                   asio::bind_executor(strand_, [self = shared_from_this(), ex = ex_](error_code ec) {
                     // ResponseDone clears watching_ before cancelling, so a wait that had already
                     // completed is ignored here, as is one that belongs to an earlier exchange.
                     if (!self->watching_ || ex != self->ex_ || self->phase.load() == kClosed) return;
                     if (ec == asio::error::operation_aborted) return;
                     char b;
                     error_code rc;
                     // Readable can mean data or the end of the stream. Peeking tells them apart
                     // and leaves the byte in place; zero bytes mean that the client closed.
                     std::size_t n = ec ? 0 : self->sock_.receive(asio::buffer(&b, 1), tcp::socket::message_peek, rc);
                     if (!ec && rc == asio::error::would_block) {
                       self->Watch();
                       return;
                     }
                     // If data is there, the watch ends for this request: the unread byte would
                     // make every further wait complete at once.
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
  if (ex->partialPreread) {  // the parser holds what came before the handler started
    ReadBodySome(limit, done, nullptr);
    return;
  }
  rd_->bp = std::make_shared<http::request_parser<ArrivingBody<true>>>(std::move(*rd_->hp));
  rd_->bp->body_limit(static_cast<std::uint64_t>(limit));
  if (ex->expectContinue) {
    ex->expectContinue = false;
    auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
    Send(cont, [self = shared_from_this(), limit, done](base::Result<void> r) {
      if (!r) {
        done(base::Fail(r.error()));
        return;
      }
      self->ReadBodySome(limit, done, nullptr);
    });
    return;
  }
  ReadBodySome(limit, done, nullptr);
}

void Conn::ReadBodySome(std::size_t limit, std::function<void(base::Result<std::string>)> done,
                        std::function<void()> enough) {
  if (rd_->bp->get().body().size() > limit) {
    SetDeadline(Clock::time_point::max());
    ex_->closeAfter = true;
    done(base::Fail(std::string(kBodyTooLargeText), kBodyTooLarge));
    return;
  }
  if (rd_->bp->is_done()) {
    SetDeadline(Clock::time_point::max());
    ex_->bodyDone = true;
    midBody = false;
    std::string body = std::move(rd_->bp->get().body());
    if (contextWanted_) Watch();
    done(std::move(body));
    return;
  }
  if (enough && rd_->bp->get().body().size() >= static_cast<std::size_t>(kPrereadLimit)) {
    SetDeadline(Clock::time_point::max());
    enough();
    return;
  }
  auto stall = srv->opt.stallTimeout.count() > 0 ? Clock::now() + srv->opt.stallTimeout : Clock::time_point::max();
  SetDeadline(std::min(ex_->readDeadline, stall));
  http::async_read_some(sock_, rd_->buf, *rd_->bp,
                        asio::bind_executor(strand_, [self = shared_from_this(), limit, done, enough](error_code ec, std::size_t) {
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
                          self->ReadBodySome(limit, done, enough);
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
  // The exchange's write deadline bounds the whole response, the stall time-out this slice; the
  // earlier one wins.
  SetDeadline(std::min(ex_ ? ex_->writeDeadline : Clock::time_point::max(), stall));
  std::size_t n = std::min(kWriteSlice, data->size() - off);
  asio::async_write(sock_, asio::buffer(data->data() + off, n),
                    asio::bind_executor(strand_, [self = shared_from_this(), data, off, done](error_code ec, std::size_t n) {
                      if (ec || self->phase.load() == kClosed) {
                        // Part of the response may be out already, so no other answer can follow
                        // on this connection. Closing first also cancels the handler's context
                        // before `done` learns of the failure.
                        self->CloseNow();
                        done(base::Fail("http: write failed: connection closed or timed out", kConnectionLost));
                        return;
                      }
                      self->SendSlice(data, off + n, done);
                    }));
}

void Conn::ResponseDone(std::shared_ptr<Exchange> ex) {
  if (phase.load() == kClosed || ex != ex_) return;
  ReleaseSource();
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
  rd_->discard = std::make_shared<http::request_parser<ArrivingBody<false>>>(std::move(*rd_->hp));
  rd_->discard->body_limit(static_cast<std::uint64_t>(kMaxDiscard));
  auto dl = std::min(ex_->readDeadline, srv->opt.stallTimeout.count() > 0 ? Clock::now() + srv->opt.stallTimeout
                                                                           : Clock::time_point::max());
  SetDeadline(dl);
  http::async_read(sock_, rd_->buf, *rd_->discard,
                   asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t) {
                     if (self->phase.load() == kClosed) return;
                     self->SetDeadline(Clock::time_point::max());
                     if (ec) {
                       self->CloseNow();
                       return;
                     }
                     self->WaitNext();
                   }));
}

}  // namespace net
