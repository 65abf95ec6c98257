/*
 * Turns a method, URL, headers and body into one HTTP request and hands it to a transport. Get and
 * Post both go through Do, which parses the URL, builds the header list, works out the deadline
 * and then sends. The first check that fails ends the call before anything reaches the transport's
 * Send.
 */
#include "net/client.h"

#include <boost/url/parse.hpp>

#include "net/client_transport.h"

namespace net {

using detail::Target;

namespace {

constexpr std::string_view kUserAgent = "Veldrin/1.0";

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
  // An IPv6 host loses its brackets here, while hostPort keeps them for the Host header.
  t.host = u->host_type() == boost::urls::host_type::ipv6 ? std::string(u->encoded_host_address())
                                                           : std::string(u->encoded_host());
  t.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.hostPort = std::string(u->encoded_host_and_port());
  if (u->has_port() && u->port().empty()) t.hostPort.pop_back();  // "host:" -> "host"
  t.path = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

class Client::Impl {
 public:
  explicit Impl(ClientOptions o) : opt(std::move(o)), transport(detail::MakeTransport(opt)) {}
  // Must stay declared before transport: members are built in this order, and MakeTransport is
  // given opt because o has been moved from by then.
  ClientOptions opt;
  std::unique_ptr<detail::Transport> transport;
};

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
  if (auto setup = impl_->transport->SetupError(); !setup.empty()) return base::Fail(prefix + ": " + setup);
  if (ctx.Done()) return base::Fail(prefix, *ctx.Err());

  detail::Outgoing out;
  out.method = std::string(method);
  out.headers.emplace_back("Host", target->hostPort);
  out.headers.emplace_back("User-Agent", std::string(kUserAgent));
  for (const auto& [k, v] : headers.All()) {
    // A line break would end the field early and start another, and a colon would move the end of
    // the name.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
      return base::Fail(prefix + ": invalid header field " + k);
    }
    // A caller's value replaces the program's own.
    std::erase_if(out.headers, [&](const auto& h) { return EqualFold(h.first, k); });
    // The erase also removes the caller's own earlier entry, so of names differing just in case
    // the last one wins.
    out.headers.emplace_back(k, v);
  }
  // The caller has no say over this field, unlike Host and User-Agent.
  std::erase_if(out.headers, [](const auto& h) { return EqualFold(h.first, "Connection"); });
  out.headers.emplace_back("Connection", "close");
  // These methods count as having a body even when it is empty; a GET or DELETE has one just when
  // it holds bytes.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    out.body = std::move(body);
    out.hasBody = true;
  }

  auto deadline = std::chrono::steady_clock::now() + impl_->opt.timeout;
  bool ctxDeadline = false;
  // The earlier limit wins: with a 30 s timeout and 5 s left on ctx, deadline is ctx's and
  // ctxDeadline tells the transport so.
  if (auto d = ctx.Deadline(); d && *d < deadline) {
    deadline = *d;
    ctxDeadline = true;
  }
  auto r = impl_->transport->Send(*target, out, ctx, deadline, ctxDeadline);
  if (!r) return base::Fail(prefix, r.error());
  return r;
}

}  // namespace net
