/*
 * Answers requests out of a table of files held in memory, in plain or gzip form. The handler from
 * Under strips its prefix from the path and passes the rest to Serve, which looks the name up,
 * chooses the form from Accept-Encoding, and then compares that form's entity tag with
 * If-None-Match to decide between 304 and 200. Both header checks split their values with
 * EachElement. Nothing here changes after construction: StaticFiles holds only a view, so the
 * table must outlive it and its handlers.
 */
#include "net/static_files.h"

#include <array>
#include <optional>
#include <utility>

#include "base/strings.h"

namespace net {

std::string_view ContentTypeFor(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".icns", "image/icns"},
      {".webmanifest", "application/manifest+json"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".wasm", "application/wasm"},
  }};
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  // A dot before the last slash belongs to a directory: in "v1.2/readme" the dot is at 2 and the
  // slash at 4, so the name has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string_view ext = name.substr(dot);
  for (const auto& [e, type] : kTypes) {
    if (base::EqualFoldASCII(e, ext)) return type;
  }
  return "application/octet-stream";
}

namespace {

// The weight of one Accept-Encoding element ("gzip;q=0.5"): 1 without a q
// parameter, 0 for a zero or unreadable one.
bool Weighted(std::string_view params) {
  while (!params.empty()) {
    auto semi = params.find(';');
    std::string_view p = base::TrimSpace(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    // Other parameters are skipped; the first q decides and later ones are not looked at.
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    std::string_view q = base::TrimSpace(p.substr(2));
    // "0", "0.", "0.000": zero; anything else that starts "0." or "1" counts.
    if (q.empty()) return false;
    if (q[0] == '1') return true;
    if (q[0] != '0') return false;
    return q.find_first_not_of("0.") != std::string_view::npos;
  }
  return true;
}

// The elements of comma-separated field values, trimmed, empty ones left out.
template <class F>
void EachElement(const std::vector<std::string_view>& values, F f) {
  for (std::string_view v : values) {
    while (!v.empty()) {
      auto comma = v.find(',');
      std::string_view e = base::TrimSpace(v.substr(0, comma));
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      if (!e.empty()) f(e);
    }
  }
}

}  // namespace

bool AcceptsGzip(const std::vector<std::string_view>& acceptEncoding) {
  // Unset means not mentioned, which differs from refused: "gzip;q=0, *" leaves named false and
  // any true, and the answer is no because named wins. Repeated codings are or-ed, so one
  // acceptable mention is enough.
  std::optional<bool> named, any;
  EachElement(acceptEncoding, [&](std::string_view e) {
    auto semi = e.find(';');
    std::string_view coding = base::TrimSpace(e.substr(0, semi));
    bool weighted = semi == std::string_view::npos || Weighted(e.substr(semi + 1));
    if (base::EqualFoldASCII(coding, "gzip") || base::EqualFoldASCII(coding, "x-gzip")) {
      named = named.value_or(false) || weighted;
    } else if (coding == "*") {
      any = any.value_or(false) || weighted;
    }
  });
  return named ? *named : any.value_or(false);
}

bool NoneMatchHits(const std::vector<std::string_view>& ifNoneMatch, std::string_view etag) {
  bool hit = false;
  EachElement(ifNoneMatch, [&](std::string_view e) {
    // Only the listed tag loses its weak mark; the quotes stay and take part in the comparison, so
    // W/"abc" matches "abc".
    if (e.starts_with("W/")) e.remove_prefix(2);
    hit = hit || e == "*" || e == etag;
  });
  return hit;
}

// The match is exact, case included. The pointer leads into the table, not into this object.
const EmbeddedFile* StaticFiles::Find(std::string_view name) const {
  for (const auto& f : files_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

void StaticFiles::Serve(ResponseWriter& w, Request& r, std::string_view name) const {
  // The lookup comes before the method check, so a POST to an unknown name gets 404, not 405.
  const EmbeddedFile* f = name.empty() ? nullptr : Find(name);
  if (!f) {
    NotFound(w, r);
    return;
  }
  if (r.Method() != "GET" && r.Method() != "HEAD") {
    w.Header().Set("Allow", "GET, HEAD");
    Error(w, "405 method not allowed", 405);
    return;
  }
  auto& h = w.Header();
  // Decided first because the tag depends on it: for the gzip form, "abc" loses its closing quote
  // and becomes "abc-gzip".
  const bool gzip = !f->gzip.empty() && AcceptsGzip(r.Header().Values("Accept-Encoding"));
  // Each form has a tag of its own: a cache holding one must not answer 304
  // for the other.
  const std::string etag = gzip ? std::string(f->etag.substr(0, f->etag.size() - 1)) + "-gzip\"" : std::string(f->etag);
  // Kept, but asked about on every use: the names do not change with the
  // content, so only the tag tells a new build's file from the old one.
  h.Set("Cache-Control", "no-cache");
  if (!f->etag.empty()) h.Set("ETag", etag);
  // Set for the plain form and for 304 too, since a cache must know that the answer depends on the
  // request header whichever form it got.
  if (!f->gzip.empty()) h.Set("Vary", "Accept-Encoding");
  h.Set("X-Content-Type-Options", "nosniff");
  if (!f->etag.empty() && NoneMatchHits(r.Header().Values("If-None-Match"), etag)) {
    w.WriteHeader(304);
    return;
  }
  const std::string_view body = gzip ? f->gzip : f->data;
  h.Set("Content-Type", ContentTypeFor(f->name));
  if (gzip) h.Set("Content-Encoding", "gzip");
  // The length of the chosen form, sent for HEAD as well, though only GET writes the body.
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  if (r.Method() == "GET") (void)w.Write(body);
}

Handler StaticFiles::Under(std::string prefix) const {
  // Copying the object copies just the view. With the prefix "/assets/", "/assets/css/app.css" is
  // looked up as "css/app.css", and "/assets/" itself leaves an empty name, hence 404.
  return [files = *this, prefix = std::move(prefix)](ResponseWriter& w, Request& r) {
    std::string_view path = r.Path();
    if (!path.starts_with(prefix)) {
      NotFound(w, r);
      return;
    }
    files.Serve(w, r, path.substr(prefix.size()));
  };
}

}  // namespace net
