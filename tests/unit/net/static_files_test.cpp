/*
 * Checks embedded files against their sources on disk, then how they are looked up and served.
 * TestAssets supplies the embedded set and SourceFile reads the matching originals. The serving
 * test calls the handler directly with made-up requests and a recorder, so no socket or running
 * server is involved.
 */
#include "net/static_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

std::span<const net::EmbeddedFile> TestAssets();

namespace {

std::string SourceFile(const std::string& name) {
  // Binary mode keeps line endings and control bytes as they are on disk, which a byte-for-byte
  // comparison needs. A file that cannot be opened reads as an empty string.
  std::ifstream in(std::string(NET_TEST_ASSETS_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(StaticFiles, EmbeddedBytesEqualTheSourceFiles) {
  auto files = TestAssets();
  ASSERT_EQ(files.size(), 4u);
  for (const auto& f : files) {
    SCOPED_TRACE(std::string(f.name));
    EXPECT_EQ(std::string(f.data), SourceFile(std::string(f.name)));
  }
  net::StaticFiles fs(files);
  ASSERT_NE(fs.Find("sub/dot.png"), nullptr);
  EXPECT_EQ(fs.Find("sub/dot.png")->data.size(), 17u);  // NUL and 0xff bytes survive
}

TEST(StaticFiles, ServesByNameUnderThePrefixWithATypeByExtension) {
  struct Case {
    std::string method, path;
    int status;
    std::string type, body;
  };
  // A path must match a file name exactly after the prefix: a folder, the bare prefix and a path
  // with ".." all give 404, even where resolving the dots would reach app.css. HEAD keeps the type
  // of the GET answer but has no body.
  const std::vector<Case> cases = {
      {"GET", "/assets/app.css", 200, "text/css; charset=utf-8", "body { color: red; }\n"},
      {"GET", "/assets/app.js", 200, "text/javascript; charset=utf-8", "console.log(\"<b>&\");\n"},
      {"GET", "/assets/sub/dot.png", 200, "image/png", SourceFile("sub/dot.png")},
      {"GET", "/assets/LICENSE", 200, "application/octet-stream", "no extension"},
      {"HEAD", "/assets/app.css", 200, "text/css; charset=utf-8", ""},
      {"GET", "/assets/missing.css", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/assets/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/assets/sub", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/assets/../assets/app.css", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/app.css", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"POST", "/assets/app.css", 405, "text/plain; charset=utf-8", "405 method not allowed\n"},
  };
  // The StaticFiles object is a temporary that is gone after this statement, so the handler must
  // work without it.
  auto handler = net::StaticFiles(TestAssets()).Under("/assets/");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    auto req = net::Request::Make(tc.method, tc.path, {}, "");
    net::ResponseRecorder rec;
    handler(rec, req);
    EXPECT_EQ(rec.Status(), tc.status);
    EXPECT_EQ(rec.Result().Value("Content-Type"), tc.type);
    EXPECT_EQ(rec.Body(), tc.body);
  }
}

// The extension is matched without regard to case, and a dot in a folder name does not count:
// "dir.v1/file" has no extension and gets the fallback type.
TEST(StaticFiles, ContentTypes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.woff2", "font/woff2"}, {"x/y.SVG", "image/svg+xml"}, {"index.html", "text/html; charset=utf-8"},
      {"dir.v1/file", "application/octet-stream"}, {"noext", "application/octet-stream"},
      {"manifest.webmanifest", "application/manifest+json"}, {"veldrin.icns", "image/icns"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(net::ContentTypeFor(name), type) << name;
}

}  // namespace
