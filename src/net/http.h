#pragma once
// The HTTP vocabulary shared by the server, the handlers built on it and the
// client: header maps, requests, response writers and the small helpers every
// handler needs. Nothing here pulls in Beast; the wire work lives in the
// server's and the client's sources so that the rest of the program compiles
// quickly.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace net {

// Error kinds callers may test for with Error::Is.
inline constexpr std::string_view kBodyTooLarge = "net.body_too_large";
inline constexpr std::string_view kServerClosed = "net.server_closed";
inline constexpr std::string_view kConnectionLost = "net.connection_lost";
inline constexpr std::string_view kTimeout = "net.timeout";

// The text of kServerClosed; serving ends with it after Shutdown or Close.
inline constexpr std::string_view kServerClosedText = "http: Server closed";
inline constexpr std::string_view kBodyTooLargeText = "http: request body too large";

// Header fields in the order they were added; names compare ignoring ASCII case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, if present.
  std::optional<std::string_view> Get(std::string_view name) const;
  // The first value, or "" when absent.
  std::string Value(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Replaces every field of that name with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& All() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Where a request's body comes from: the connection for a served request, a
// string for one made in memory.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the rest of the body; fails with kBodyTooLarge when it is longer than
  // `limit` bytes. A second call returns what is left (nothing).
  virtual base::Result<std::string> Read(std::size_t limit) = 0;
  // The handler has asked for the request's context: from now on a client
  // that goes away must end it. (Watching costs a little on every request,
  // so only handlers that can use it pay for it.)
  virtual void ContextWanted() {}
  // Whether the connection comes from the relay the server believes about
  // who sent a request (the tunnel client this program started).
  virtual bool FromRelay() { return false; }
  // The request presented a valid credential: under connection pressure its
  // connection is kept before those of strangers.
  virtual void Credentialed() {}
};

class Request {
 public:
  Request() = default;

  const std::string& Method() const { return method_; }
  // The request target as sent ("/p%20q?x=1").
  const std::string& Target() const { return target_; }
  // The target's path, percent-decoded; "" for a target that is not a path.
  const std::string& Path() const { return path_; }
  // The target's query without "?", still encoded.
  const std::string& RawQuery() const { return rawQuery_; }
  // "HTTP/1.1" or "HTTP/1.0".
  const std::string& Proto() const { return proto_; }
  // The Host header (or the host of an absolute target).
  const std::string& Host() const { return host_; }
  // "ip:port" of the peer; IPv6 in brackets.
  const std::string& RemoteAddr() const { return remoteAddr_; }
  const net::Headers& Header() const { return headers_; }
  // Declared body length; -1 when unknown (chunked), 0 when there is none.
  std::int64_t ContentLength() const { return contentLength_; }

  // Ends when the client goes away (watched from the first call on, once the
  // body is read), when the server closes, when the handler's connection
  // fails, and when the handler returns.
  const base::Context& Context() const {
    if (!contextWanted_ && body_) {
      contextWanted_ = true;
      body_->ContextWanted();
    }
    return ctx_;
  }

  // The body, read on demand through the caller's limit.
  base::Result<std::string> ReadBody(std::size_t limit);

  // Whether the request came through the program's own tunnel client, the only
  // peer whose word on the original client (its address, its user agent) is
  // believed.
  bool FromRelay() const;
  // Who the request's credential names (an OAuth client, the fixed bearer),
  // set by the check that accepted it; "" before that.
  const std::string& Principal() const { return principal_; }
  void SetPrincipal(std::string principal);

  // A request held in memory, for handlers called without a connection.
  static Request Make(std::string method, std::string target, net::Headers headers, std::string body,
                      base::Context ctx = base::Context::Background());

  // Filled in by the server.
  struct Parts {
    std::string method, target, proto, host, remoteAddr;
    net::Headers headers;
    std::int64_t contentLength = 0;
    base::Context ctx;
    std::shared_ptr<BodySource> body;
    bool fromRelay = false;  // for requests made in memory; a served one asks its connection
  };
  explicit Request(Parts p);

 private:
  std::string method_, target_, path_, rawQuery_, proto_, host_, remoteAddr_;
  net::Headers headers_;
  std::int64_t contentLength_ = 0;
  base::Context ctx_;
  std::shared_ptr<BodySource> body_;
  bool fromRelay_ = false;
  std::string principal_;
  mutable bool contextWanted_ = false;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response headers; changes after the status is written have no effect.
  virtual net::Headers& Header() = 0;
  // Sends the status (once; later calls are ignored). Write without it means 200.
  virtual void WriteHeader(int status) = 0;
  // Adds to the body. Fails once the connection is gone or a write timed out.
  virtual base::Result<void> Write(std::string_view data) = 0;
  // Sends everything written so far and waits until the peer's socket took it;
  // a streamed response (Server-Sent Events) calls it after each event.
  virtual base::Result<void> Flush() = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// "Not Found" for 404; "" for codes it does not know.
std::string_view StatusText(int status);

// Plain-text error answer: the text plus a line feed, with "Content-Type"
// "text/plain; charset=utf-8" and "X-Content-Type-Options" "nosniff".
void Error(ResponseWriter& w, std::string_view text, int status);
// 404 with "404 page not found".
void NotFound(ResponseWriter& w, Request& r);

// Redirects with `status` to `url`: the Location header, and for GET and HEAD
// a short HTML body linking to it.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int status);

// Escapes text for HTML content and attribute values (& < > " ' and NUL).
std::string HTMLEscape(std::string_view s);

// Decodes an application/x-www-form-urlencoded text ("+" is a space). Fails on
// a bad percent escape or a ';' separator.
base::Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view query);
// The same, skipping malformed pairs instead of failing (how URL queries are
// read where a bad pair should not spoil the good ones).
std::vector<std::pair<std::string, std::string>> ParseQueryLenient(std::string_view query);
// Form encoding of the pairs in the order given ("a=b&c=d", spaces as "+").
std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs);
// Decodes one form-encoded component ("+" is a space).
base::Result<std::string> QueryUnescape(std::string_view s);
// Percent-encodes for a query component (spaces as "+").
std::string QueryEscape(std::string_view s);

// A response kept in memory: status, headers and body, for handlers whose
// answer is inspected (or held back) before it is sent.
class ResponseRecorder : public ResponseWriter {
 public:
  net::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  base::Result<void> Write(std::string_view data) override;
  base::Result<void> Flush() override;

  int Status() const { return status_ == 0 ? 200 : status_; }
  bool WroteHeader() const { return status_ != 0; }
  const std::string& Body() const { return body_; }
  // The headers as they stood when the status was written (or now, if not yet).
  const net::Headers& Result() const { return status_ == 0 ? headers_ : snapshot_; }
  bool Flushed() const { return flushed_; }

  // Replays the recorded answer onto another writer.
  base::Result<void> CopyTo(ResponseWriter& w) const;

 private:
  net::Headers headers_, snapshot_;
  int status_ = 0;
  std::string body_;
  bool flushed_ = false;
};

}  // namespace net
