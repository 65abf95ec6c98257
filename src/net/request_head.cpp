// Head checks and the in-memory parse: the rules a request head must pass, and
// the same parsing the connection does, run over bytes held in memory.
#include "net/request_head.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "net/server.h"
#include "net/wire.h"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;

// Checks run in a fixed order, and the first failure decides the answer: Host, target form,
// percent escapes, then Expect. Passing returns the default HeadCheck, whose status 0 tells the
// caller to go on.
HeadCheck CheckHead(const http::request_header<>& req) {
  unsigned version = req.version();  // the parser admits only HTTP/1.0 and 1.1
  auto [first, last] = req.equal_range(http::field::host);
  auto hosts = std::distance(first, last);
  // More than one Host is refused in either version, but only HTTP/1.1 must send one: an HTTP/1.0
  // head without Host passes. A Host field with an empty value still counts as one.
  if (hosts > 1) return {400, "too many Host headers"};
  if (version == 11 && hosts == 0) return {400, "missing required Host header"};
  std::string_view target(req.target().data(), req.target().size());
  bool originForm = !target.empty() && target[0] == '/';
  bool absoluteForm = target.starts_with("http://") || target.starts_with("https://");
  // "*" passes for OPTIONS alone. A CONNECT target such as "example.com:443" fits none of the
  // three forms and gets 400.
  bool asterisk = target == "*" && req.method() == http::verb::options;
  if (!originForm && !absoluteForm && !asterisk) return {400, ""};
  if (!ValidTargetEscapes(target)) return {400, ""};
  HeadCheck ok;
  auto expect = req[http::field::expect];
  if (!expect.empty()) {
    // The comparison ignores case, so "100-Continue" is accepted. Any other expectation, or this
    // one on HTTP/1.0, gets 417.
    if (!beast::iequals(expect, "100-continue") || version != 11) return {417, ""};
    ok.expectContinue = true;
  }
  return ok;
}

// ---- the same parsing over bytes in memory ------------------------------------

RequestVerdict ParseRequestBytes(std::string_view bytes, std::size_t maxHeaderBytes, std::size_t bodyLimit) {
  RequestVerdict v;
  http::request_parser<http::empty_body> hp;
  // Beast takes a 32-bit limit; without the clamp 4294967296 would wrap to 0.
  hp.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(maxHeaderBytes, UINT32_MAX)));
  // Non-eager parsing stops after the head, so `used` then points at the first body byte and the
  // body is left for the second parser.
  hp.eager(false);
  error_code ec;
  std::size_t used = 0;
  while (!hp.is_header_done()) {
    std::size_t n = hp.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    // Everything left was already offered to the parser, so wanting more means the bytes end
    // inside the head.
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
  // A request without a body is complete here; bytes after its head are not looked at.
  if (hp.is_done()) return v;
  // A declared length is judged before any body byte is read: with a limit of 10, "Content-Length:
  // 11" is refused and 10 passes. A chunked body declares none, so the parser's own limit below
  // catches it.
  if (auto len = hp.content_length(); len && *len > bodyLimit) {
    v.bodyTooLarge = true;
    return v;
  }
  // Beast allows this change of body type only while no body has been parsed. From here on hp is
  // moved from and must not be used.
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
    // A call that takes nothing would repeat for ever; the check below then reports the body as
    // incomplete.
    if (n == 0) break;
  }
  if (!bp.is_done()) {
    v.incomplete = true;
    return v;
  }
  v.body = std::move(bp.get().body());
  return v;
}

}  // namespace net
