#pragma once
// Files built into the program (the control panel's page and assets) and the
// handler that serves them by name.
#include <span>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace net {

struct EmbeddedFile {
  std::string_view name;  // "css/app.css": relative, '/'-separated
  std::string_view data;
  std::string_view gzip;  // the data gzip-compressed; empty when not worth it
  std::string_view etag;  // a quoted entity tag that changes with the data
};

// Whether Accept-Encoding values let the answer be gzip-compressed: "gzip"
// (or "x-gzip", or "*" when gzip is not named) with a weight above zero.
bool AcceptsGzip(const std::vector<std::string_view>& acceptEncoding);
// Whether If-None-Match values name `etag` (compared weakly) or are "*".
bool NoneMatchHits(const std::vector<std::string_view>& ifNoneMatch, std::string_view etag);

// Content type by the name's extension ("text/css; charset=utf-8"),
// "application/octet-stream" for extensions it does not know.
std::string_view ContentTypeFor(std::string_view name);

class StaticFiles {
 public:
  explicit StaticFiles(std::span<const EmbeddedFile> files) : files_(files) {}

  const EmbeddedFile* Find(std::string_view name) const;
  // Answers with the file `name` (GET and HEAD), or 404 "404 page not found".
  // The answer may be kept by the client but is checked again each time
  // ("no-cache" with the file's entity tag: 304 while unchanged), and is
  // gzip-compressed for a client that accepts it where the file has that form.
  void Serve(ResponseWriter& w, Request& r, std::string_view name) const;
  // A handler for the files under `prefix` ("/assets/"): the prefix is removed
  // from the request path before the lookup.
  Handler Under(std::string prefix) const;

 private:
  std::span<const EmbeddedFile> files_;
};

}  // namespace net
