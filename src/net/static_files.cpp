/*
 * Serves a fixed set of in-memory files over HTTP. Under makes a handler that strips a path prefix
 * and passes the rest to Serve, which looks the name up with Find and takes the content type from
 * ContentTypeFor. The bytes are never copied into the object: it holds a span, so the file array
 * must outlive it and every handler made from it.
 */
#include "net/static_files.h"

#include <array>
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
  // A dot before the last slash belongs to a directory: "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  // The last dot counts and stays in the extension, so "app.min.js" gives ".js"; case is ignored,
  // so ".JS" matches too.
  std::string_view ext = name.substr(dot);
  for (const auto& [e, type] : kTypes) {
    if (base::EqualFoldASCII(e, ext)) return type;
  }
  return "application/octet-stream";
}

// Names match exactly, case included. The pointer refers to the caller's array; null means no such
// file.
const EmbeddedFile* StaticFiles::Find(std::string_view name) const {
  for (const auto& f : files_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

void StaticFiles::Serve(ResponseWriter& w, Request& r, std::string_view name) const {
  const EmbeddedFile* f = name.empty() ? nullptr : Find(name);
  // Existence is checked before the method, so a POST to an unknown name gets 404, not 405. An
  // empty name, from a request for the bare prefix, is 404 as well.
  if (!f) {
    NotFound(w, r);
    return;
  }
  if (r.Method() != "GET" && r.Method() != "HEAD") {
    w.Header().Set("Allow", "GET, HEAD");
    Error(w, "405 method not allowed", 405);
    return;
  }
  w.Header().Set("Content-Type", ContentTypeFor(f->name));
  w.Header().Set("Content-Length", std::to_string(f->data.size()));
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  // HEAD gets the same headers, Content-Length included, but no body.
  if (r.Method() == "GET") (void)w.Write(f->data);
}

Handler StaticFiles::Under(std::string prefix) const {
  return [files = *this, prefix = std::move(prefix)](ResponseWriter& w, Request& r) {
    std::string_view path = r.Path();
    // With prefix "/assets/", "/assets/css/app.css" becomes "css/app.css". Without this test a
    // path shorter than the prefix would make substr throw.
    if (!path.starts_with(prefix)) {
      NotFound(w, r);
      return;
    }
    files.Serve(w, r, path.substr(prefix.size()));
  };
}

}  // namespace net
