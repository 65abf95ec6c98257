#pragma once
// Files built into the program (the control panel's page and assets) and the
// handler that serves them by name.
#include <span>
#include <string_view>

#include "net/http.h"

namespace net {

struct EmbeddedFile {
  std::string_view name;  // "css/app.css": relative, '/'-separated
  std::string_view data;
};

// Content type by the name's extension ("text/css; charset=utf-8"),
// "application/octet-stream" for extensions it does not know.
std::string_view ContentTypeFor(std::string_view name);

class StaticFiles {
 public:
  explicit StaticFiles(std::span<const EmbeddedFile> files) : files_(files) {}

  const EmbeddedFile* Find(std::string_view name) const;
  // Answers with the file `name` (GET and HEAD), or 404 "404 page not found".
  void Serve(ResponseWriter& w, Request& r, std::string_view name) const;
  // A handler for the files under `prefix` ("/assets/"): the prefix is removed
  // from the request path before the lookup.
  Handler Under(std::string prefix) const;

 private:
  std::span<const EmbeddedFile> files_;
};

}  // namespace net
