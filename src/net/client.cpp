#include "net/client.h"

#include <atomic>
#include <optional>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "net/wire.h"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr std::string_view kUserAgent = "Veldrin/1.0";

struct Target {
  bool tls = false;
  std::string host;      // for DNS and SNI, without brackets
  std::string hostPort;  // the Host header
  std::string port;
  std::string path;      // path and query
};

base::Result<Target> ParseTarget(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return base::Fail("invalid URL: " + u.error().message());
  Target t;
  std::string scheme = u->scheme();
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return base::Fail("unsupported protocol scheme \"" + scheme + "\"");
  }
  if (!u->has_authority() || u->encoded_host().empty()) return base::Fail("no Host in request URL");
  if (u->has_userinfo()) return base::Fail("user information in URLs is not supported");
  t.host = u->host_type() == boost::urls::host_type::ipv6 ? std::string(u->encoded_host_address())
                                                           : std::string(u->encoded_host());
  t.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.hostPort = std::string(u->encoded_host_and_port());
  if (u->has_port() && u->port().empty()) t.hostPort.pop_back();  // "host:" -> "host"
  t.path = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

}  // namespace

class Client::Impl {
 public:
  explicit Impl(ClientOptions o) : opt(std::move(o)), tls(ssl::context::tls_client) {
    error_code ec;
    tls.set_default_verify_paths(ec);
    tls.set_verify_mode(ssl::verify_peer, ec);
    tls.set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                        ssl::context::no_tlsv1_1,
                    ec);
    if (!opt.extraCAPem.empty()) {
      tls.add_certificate_authority(asio::buffer(opt.extraCAPem), ec);
      caError = ec;
    }
  }

  ClientOptions opt;
  ssl::context tls;
  error_code caError;
};

namespace {

// One request on its own event loop; the caller's thread runs it.
class Exchange {
 public:
  Exchange(Client::Impl& c, const Target& t, http::request<http::string_body> req)
      : client_(c), target_(t), req_(std::move(req)), resolver_(io_), socket_(io_) {}

  // `ctxDeadline`: the deadline is the context's, so reaching it is the
  // context's deadline whichever of the two wakes first.
  base::Result<Response> Run(const base::Context& ctx, std::chrono::steady_clock::time_point deadline,
                             bool ctxDeadline) {
    auto onDone = ctx.OnDone([this] {
      asio::post(io_, [this] {
        canceled_ = true;
        Abort();
      });
    });
    asio::co_spawn(io_, Main(), asio::detached);
    io_.run_until(deadline);
    if (!finished_) {
      asio::post(io_, [this] {
        timedOut_ = true;
        Abort();
      });
      io_.restart();
      io_.run();
    }
    onDone.reset();
    if (canceled_ && !result_) return base::Fail(*ctx.Err());
    if (timedOut_ && ctxDeadline && !result_) {
      return base::Fail(ctx.Err().value_or(base::Error("context deadline exceeded", base::kDeadlineExceeded)));
    }
    if (timedOut_ && !result_) return base::Fail("context deadline exceeded (Client.Timeout exceeded)", kTimeout);
    if (!result_) return base::Fail(error_);
    return std::move(*result_);
  }

 private:
  void Abort() {
    aborted_ = true;
    error_code ec;
    resolver_.cancel();
    socket_.lowest_layer().close(ec);
    if (stream_) stream_->lowest_layer().close(ec);
  }

  asio::awaitable<void> Main() {
    auto fail = [&](std::string text) {
      error_ = base::Error(std::move(text));
      finished_ = true;
    };
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    auto endpoints = co_await resolver_.async_resolve(target_.host, target_.port, token);
    if (ec) co_return fail("dial tcp: lookup " + target_.host + ": " + LowerFirst(ec.message()));
    // A cancelled resolver still delivers a lookup that was under way, and the
    // socket Abort closed is not open yet: connecting would reopen it and run
    // on past the abort.
    if (aborted_) co_return fail("dial tcp " + target_.hostPort + ": operation aborted");
    co_await asio::async_connect(socket_, endpoints, token);
    if (ec) co_return fail("dial tcp " + target_.hostPort + ": connect: " + LowerFirst(ec.message()));
    if (target_.tls) {
      stream_.emplace(std::move(socket_), client_.tls);
      // An IP literal is no server name (RFC 6066), so it is not sent as one.
      error_code notIP;
      asio::ip::make_address(target_.host, notIP);
      if (notIP && !SSL_set_tlsext_host_name(stream_->native_handle(), target_.host.c_str())) {
        co_return fail("tls: cannot set the server name");
      }
      stream_->set_verify_callback(ssl::host_name_verification(target_.host));
      co_await stream_->async_handshake(ssl::stream_base::client, token);
      if (ec) co_return fail("tls: " + LowerFirst(ec.message()));
      co_await Exchange::Talk(*stream_, ec);
    } else {
      co_await Exchange::Talk(socket_, ec);
    }
  }

  template <class Stream>
  asio::awaitable<void> Talk(Stream& s, error_code& ec) {
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await http::async_write(s, req_, token);
    if (ec) {
      error_ = base::Error("write: " + LowerFirst(ec.message()));
      finished_ = true;
      co_return;
    }
    beast::flat_buffer buf;
    http::response_parser<http::string_body> p;
    p.body_limit(static_cast<std::uint64_t>(client_.opt.maxBodyBytes));
    p.header_limit(1 << 20);
    if (req_.method() == http::verb::head) p.skip(true);
    co_await http::async_read(s, buf, p, token);
    if (ec == http::error::body_limit) {
      error_ = base::Error("http: response body too large", kBodyTooLarge);
      finished_ = true;
      co_return;
    }
    if (ec) {
      error_ = base::Error("read: " + LowerFirst(ec.message()));
      finished_ = true;
      co_return;
    }
    Response r;
    auto& m = p.get();
    r.status = static_cast<int>(m.result_int());
    for (const auto& f : m) r.headers.Add(std::string(f.name_string()), std::string(f.value()));
    r.body = std::move(m.body());
    result_.emplace(std::move(r));
    finished_ = true;
    // The answer is complete; no TLS close is awaited, as a server that never
    // answers it would hold the caller until the deadline.
  }

  Client::Impl& client_;
  const Target& target_;
  http::request<http::string_body> req_;
  asio::io_context io_;
  tcp::resolver resolver_;
  tcp::socket socket_;
  std::optional<ssl::stream<tcp::socket>> stream_;
  std::optional<Response> result_;
  base::Error error_;
  bool finished_ = false, canceled_ = false, timedOut_ = false, aborted_ = false;
};

}  // namespace

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Client::~Client() = default;

base::Result<Response> Client::Get(const base::Context& ctx, std::string_view url, const Headers& headers) {
  return Do(ctx, "GET", url, headers, {});
}

base::Result<Response> Client::Post(const base::Context& ctx, std::string_view url, std::string_view contentType,
                                    std::string body, const Headers& headers) {
  Headers h = headers;
  h.Set("Content-Type", contentType);
  return Do(ctx, "POST", url, h, std::move(body));
}

base::Result<Response> Client::Do(const base::Context& ctx, std::string_view method, std::string_view url,
                                  const Headers& headers, std::string body) {
  std::string prefix = std::string(method) + " \"" + std::string(url) + "\"";
  auto target = ParseTarget(url);
  if (!target) return base::Fail(prefix, target.error());
  if (impl_->caError) return base::Fail(prefix + ": tls: extra CA: " + impl_->caError.message());
  if (ctx.Done()) return base::Fail(prefix, *ctx.Err());

  http::request<http::string_body> req;
  req.method_string(std::string(method));
  req.target(target->path);
  req.version(11);
  req.set(http::field::host, target->hostPort);
  req.set(http::field::user_agent, kUserAgent);
  for (const auto& [k, v] : headers.All()) {
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
      return base::Fail(prefix + ": invalid header field " + k);
    }
    req.set(k, v);
  }
  req.set(http::field::connection, "close");
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req.body() = std::move(body);
    req.prepare_payload();
  }

  auto deadline = std::chrono::steady_clock::now() + impl_->opt.timeout;
  bool ctxDeadline = false;
  if (auto d = ctx.Deadline(); d && *d < deadline) {
    deadline = *d;
    ctxDeadline = true;
  }
  Exchange ex(*impl_, *target, std::move(req));
  auto r = ex.Run(ctx, deadline, ctxDeadline);
  if (!r) return base::Fail(prefix, r.error());
  return r;
}

}  // namespace net
