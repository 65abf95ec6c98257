// The exchange, the handler's side of a request: framing the response (status
// line, fields, Content-Length or chunks) and reading the body, each handed to
// the connection's strand.
#include "net/server_internal.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "net/wire.h"

namespace net {

namespace {

// Handler bytes buffered before they are sent without waiting for the end.
constexpr std::size_t kAutoFlush = 64 * 1024;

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
    // The predicate also covers a result set before the wait begins, when the notification has
    // already gone by.
    cv_.wait(lock, [&] { return value_.has_value(); });
    // value_ still counts as set after the move, so a Waiter serves one Wait(): a second would
    // return a moved-from value.
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace

// The first accepted status wins and freezes the header fields: later changes to headers_ do not
// reach the client.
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
  // The whole write is refused, not just its excess: with 10 declared and 8 written, 2 more bytes
  // pass, while 3 make 11 and none of them is queued.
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
  // Discarding needs a known length within kMaxDiscard and the header parser untouched, since
  // Conn::Discard takes it over. A chunked body (contentLength -1), or one whose reading has
  // begun, closes the connection instead.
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
    // Nothing was flushed early, so pending_ is the whole body: 5 bytes written before Finish() go
    // out with Content-Length 5 and no chunks.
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

// The caller holds mu_. A non-final flush blocks the handler thread until the strand has written
// the bytes, which holds a fast handler to the client's pace; mu_ stays locked meanwhile, so
// nothing the strand does to finish the send may take it. A final flush only queues the send.
base::Result<void> Exchange::FlushLocked(bool final) {
  auto out = std::make_shared<std::string>();
  if (!headSent_) {
    *out = Head(final);
    headSent_ = true;
  }
  if (chunked_) {
    // An empty chunk would read as the end of the body, so a flush with nothing pending adds none.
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
      // self keeps the exchange alive, and through it the connection, until the send ends. On a
      // failed send Conn has already closed itself, so only success goes on to ResponseDone.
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
    // Later Write and Flush calls return this same failure, and Finish() closes the connection
    // instead of flushing.
    failed_ = true;
    failure_ = r.error();
    if (cancel) cancel();
  }
  return r;
}

base::Result<std::string> Exchange::Read(std::size_t limit) {
  {
    std::lock_guard lock(mu_);
    if (preread) {
      // Read already; handed out as a read on demand would have gone.
      if (readStarted) {
        // After a successful read a second one gives an empty body; after a failed one it gives an
        // error.
        if (prereadTaken) return std::string();
        return base::Fail("http: invalid Read on closed Body", kConnectionLost);
      }
      readStarted = true;
      if (!*preread) return base::Fail(preread->error());
      if (preread->value().size() > limit) {
        closeAfter = true;
        return base::Fail(std::string(kBodyTooLargeText), kBodyTooLarge);
      }
      prereadTaken = true;
      return std::move(preread->value());
    }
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
  // After a failure bodyDone stays false with readStarted true, so a Head() still to come
  // announces that the connection closes.
  if (r) bodyDone = true;
  return r;
}

bool Exchange::FromRelay() { return conn->FromRelay(); }

void Exchange::Credentialed() { conn->credentialed = true; }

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
      // Part of the response may have gone out, so no other can be framed on this connection.
      conn->Post([](Conn& c) { c.CloseNow(); });
    }
  }
  // The handler is done: whatever it started on the request context ends now.
  if (cancel) cancel();
}

}  // namespace net
