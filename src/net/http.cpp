/*
 * Splits and decodes request targets, keeps header fields, builds requests, and supplies the
 * response and query-string helpers that handlers use. A request derives its path, query and
 * sometimes its host once, at construction, while its body stays behind a source that is read on
 * demand. The percent-decoder serves both paths and form text; only form text turns a plus sign
 * into a space. The response helpers rely on one order: headers first, then the status, then the
 * body. The recorder keeps to the same order by freezing a copy of the headers when the status is
 * set.
 */
#include "net/http.h"

#include "base/strings.h"

#include <algorithm>
#include <array>

namespace net {

namespace {

// Returns -1 for anything but a hex digit, which Unescape also uses as its mark for a missing
// digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; `plusIsSpace` for form encoding.
base::Result<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // The bounds tests turn an escape cut off by the end of the text, such as "%4", into the
      // same failure as a bad digit.
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return base::Fail("invalid URL escape \"" + std::string(s.substr(i, std::min<std::size_t>(3, s.size() - i))) +
                          "\"");
      }
      // "%2F" gives 2 * 16 + 15 = 47, the slash. The result may be any byte, NUL included.
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own increment steps past the percent sign.
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// What a served or in-memory request's target splits into.
struct TargetParts {
  std::string path, rawQuery, host;
};

// Never fails. "/a%20b?x=1" gives path "/a b" and query "x=1"; "*" has neither a leading slash nor
// a host, so its path stays empty.
TargetParts SplitTarget(std::string_view target) {
  TargetParts t;
  std::string_view rest = target;
  auto startsFold = [&](std::string_view prefix) {
    return rest.size() >= prefix.size() && base::EqualFoldASCII(rest.substr(0, prefix.size()), prefix);
  };
  if (startsFold("http://") || startsFold("https://")) {
    rest.remove_prefix(rest.find("//") + 2);
    // A query may follow the host directly, so '?' ends the host too. What is left then starts
    // with '?', the path before it is empty, and it becomes "/" below.
    auto slash = rest.find_first_of("/?");
    t.host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  // The split comes before decoding, so an encoded "%3F" stays part of the path instead of
  // starting a query.
  auto q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  if (q != std::string_view::npos) t.rawQuery = std::string(rest.substr(q + 1));
  if (!path.empty() && (path[0] == '/' || !t.host.empty())) {
    auto decoded = Unescape(path, false);
    // A path with a bad escape is kept as it was sent, since there is no way to report an error
    // from here.
    t.path = decoded ? *decoded : std::string(path);
    if (t.path.empty()) t.path = "/";
  }
  return t;
}

}  // namespace

// The view points into the stored field, so it is valid only until the fields are changed.
std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (base::EqualFoldASCII(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::string Headers::Value(std::string_view name) const {
  auto v = Get(name);
  return v ? std::string(*v) : std::string();
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (base::EqualFoldASCII(k, name)) out.emplace_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const { return Get(name).has_value(); }

void Headers::Set(std::string_view name, std::string_view value) {
  // Deleting first means the field moves to the end of the order. Neither argument may be a view
  // into this object's own fields, as the deletion would end it before Add copies it.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::EqualFoldASCII(f.first, name); });
}

namespace {
class StringBody : public BodySource {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  base::Result<std::string> Read(std::size_t limit) override {
    // A body of exactly `limit` bytes passes. A longer one is dropped, so the call after the
    // failure succeeds with an empty string.
    if (s_.size() > limit) {
      s_.clear();
      return base::Fail(std::string(kBodyTooLargeText), kBodyTooLarge);
    }
    // The exchange leaves a definitely empty string behind, which a plain move would not promise.
    return std::exchange(s_, std::string());
  }

 private:
  std::string s_;
};

}  // namespace

Request::Request(Parts p)
    : method_(std::move(p.method)),
      target_(std::move(p.target)),
      proto_(std::move(p.proto)),
      host_(std::move(p.host)),
      remoteAddr_(std::move(p.remoteAddr)),
      headers_(std::move(p.headers)),
      contentLength_(p.contentLength),
      ctx_(std::move(p.ctx)),
      body_(std::move(p.body)),
      fromRelay_(p.fromRelay) {
  // Reads the member, because the target in `p` has already been moved from.
  TargetParts t = SplitTarget(target_);
  path_ = std::move(t.path);
  rawQuery_ = std::move(t.rawQuery);
  // An absolute-form target names the host itself; a Host header beside it
  // is ignored (RFC 9112, 3.2.2), so host checks see the host the request is for.
  if (!t.host.empty()) host_ = std::move(t.host);
}

base::Result<std::string> Request::ReadBody(std::size_t limit) {
  if (!body_) return std::string();
  return body_->Read(limit);
}

bool Request::FromRelay() const { return fromRelay_ || (body_ && body_->FromRelay()); }

void Request::SetPrincipal(std::string principal) {
  // The name is stored even without a body source; with one, the source is also told that a
  // credential was accepted.
  principal_ = std::move(principal);
  if (body_) body_->Credentialed();
}

Request Request::Make(std::string method, std::string target, net::Headers headers, std::string body,
                      base::Context ctx) {
  Parts p;
  p.method = std::move(method);
  p.target = std::move(target);
  p.proto = "HTTP/1.1";
  // Host and body length must be taken before the headers and body are moved away below.
  p.host = headers.Value("Host");
  p.remoteAddr = "192.0.2.1:1234";
  p.contentLength = static_cast<std::int64_t>(body.size());
  p.headers = std::move(headers);
  p.ctx = std::move(ctx);
  p.body = std::make_shared<StringBody>(std::move(body));
  return Request(std::move(p));
}

std::string_view StatusText(int status) {
  static constexpr std::array<std::pair<int, std::string_view>, 44> kTexts{{
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  }};
  // The returned view refers to a string literal, so callers may keep it.
  for (const auto& [code, text] : kTexts) {
    if (code == status) return text;
  }
  return "";
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  auto& h = w.Header();
  // A length set earlier for another answer would not match the text written here.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // NUL becomes the UTF-8 bytes of U+FFFD, the replacement character.
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void Redirect(ResponseWriter& w, Request& r, std::string_view url, int status) {
  auto& h = w.Header();
  h.Set("Location", url);
  bool page = r.Method() == "GET" || r.Method() == "HEAD";
  // A type the handler already chose is kept. HEAD gets the same header as GET but no body.
  if (page && !h.Has("Content-Type")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (r.Method() == "GET") {
    (void)w.Write("<a href=\"" + HTMLEscape(url) + "\">" + std::string(StatusText(status)) + "</a>.\n\n");
  }
}

// "a=1&b=%zz&c" gives (a, 1) and (c, ""): the bad escape drops only its own pair, and a missing
// '=' means an empty value. Repeated keys are all kept, in order.
std::vector<std::pair<std::string, std::string>> ParseQueryLenient(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    auto eq = part.find('=');
    auto key = Unescape(part.substr(0, eq), true);
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (key && value) out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

base::Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // The test sees the text before decoding, so a semicolon written as "%3B" is accepted. One
    // failure discards the pairs already read.
    if (part.find(';') != std::string_view::npos) return base::Fail("invalid semicolon separator in query");
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto key = Unescape(part.substr(0, eq), true);
    if (!key) return base::Fail(key.error());
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!value) return base::Fail(value.error());
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

base::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes are taken as unsigned so that the shift gives an index from 0 to 15; byte 0xC3
  // becomes "%C3".
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Testing the output is enough to find the first pair, since even an empty key and value write
    // "=".
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

void ResponseRecorder::WriteHeader(int status) {
  // The first status wins, and with it the header copy; later header changes do not reach Result.
  if (status_ != 0) return;
  status_ = status;
  snapshot_ = headers_;
}

base::Result<void> ResponseRecorder::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  body_.append(data);
  return {};
}

base::Result<void> ResponseRecorder::Flush() {
  // Flushing fixes the status and headers even when nothing has been written.
  if (status_ == 0) WriteHeader(200);
  flushed_ = true;
  return {};
}

base::Result<void> ResponseRecorder::CopyTo(ResponseWriter& w) const {
  // Replaces all headers the other writer held, and must come before its status is written. A
  // recorded flush is not replayed.
  w.Header() = Result();
  w.WriteHeader(Status());
  if (body_.empty()) return {};
  return w.Write(body_);
}

}  // namespace net
