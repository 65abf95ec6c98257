#include <optional>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "net/client_transport.h"
#include "net/wire.h"

// The transport that brings its own TLS: Asio sockets, OpenSSL through
// Asio's stream, the system's default trust paths plus the caller's CA.
namespace net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// One request on its own event loop; the caller's thread runs it.
class Exchange {
 public:
  Exchange(const ClientOptions& opt, ssl::context& tls, const Target& t, http::request<http::string_body> req)
      : opt_(opt), tls_(tls), target_(t), req_(std::move(req)), resolver_(io_), socket_(io_) {}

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
      stream_.emplace(std::move(socket_), tls_);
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
    p.body_limit(static_cast<std::uint64_t>(opt_.maxBodyBytes));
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

  const ClientOptions& opt_;
  ssl::context& tls_;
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

class AsioTransport final : public Transport {
 public:
  explicit AsioTransport(ClientOptions o) : opt_(std::move(o)), tls_(ssl::context::tls_client) {
    error_code ec;
    tls_.set_default_verify_paths(ec);
    tls_.set_verify_mode(ssl::verify_peer, ec);
    tls_.set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1,
                     ec);
    if (!opt_.extraCAPem.empty()) {
      tls_.add_certificate_authority(asio::buffer(opt_.extraCAPem), ec);
      if (ec) setupError_ = "tls: extra CA: " + ec.message();
    }
  }

  std::string SetupError() const override { return setupError_; }

  base::Result<Response> Send(const Target& target, const Outgoing& out, const base::Context& ctx,
                              std::chrono::steady_clock::time_point deadline, bool ctxDeadline) override {
    http::request<http::string_body> req;
    req.method_string(out.method);
    req.target(target.path);
    req.version(11);
    for (const auto& [k, v] : out.headers) req.insert(k, v);
    if (out.hasBody) {
      req.body() = out.body;
      req.prepare_payload();
    }
    Exchange ex(opt_, tls_, target, std::move(req));
    return ex.Run(ctx, deadline, ctxDeadline);
  }

 private:
  const ClientOptions opt_;
  ssl::context tls_;
  std::string setupError_;
};

}  // namespace

std::unique_ptr<Transport> MakeTransport(const ClientOptions& options) {
  return std::make_unique<AsioTransport>(options);
}

}  // namespace net::detail
