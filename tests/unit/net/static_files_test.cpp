/*
 * Tests the serving of files compiled into the program, from the embedded bytes up to complete
 * HTTP answers. The bytes, tags and gzip forms are first compared with the source files on disk,
 * using a CRC and a little-endian reader written here so that the check does not rest on the code
 * under test. The request tests then run tables of cases through a handler built over the same
 * assets and read the outcome from a response recorder. The header matching and the choice of
 * content type are also called directly, where odd input is easier to list.
 */
#include "net/static_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>

// Declared outside the anonymous namespace so that it can link to a definition in another
// translation unit; inside, it would get internal linkage.
std::span<const net::EmbeddedFile> TestAssets();

namespace {

// Reads in binary mode so that no line-ending translation alters the bytes. A file that can't be
// opened yields an empty string, not an error, so a wrong path shows up as a mismatch in the
// comparison.
std::string SourceFile(const std::string& name) {
  std::ifstream in(std::string(NET_TEST_ASSETS_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The gzip format's CRC-32 (the reflected polynomial 0xedb88320).
uint32_t Crc32(std::string_view data) {
  // Starting from all ones and inverting at the end are both part of the checksum; empty input
  // therefore gives 0.
  uint32_t crc = 0xffffffffu;
  for (unsigned char c : data) {
    crc ^= c;
    // 0u minus the low bit is all ones when that bit is set and zero otherwise, so the polynomial
    // is mixed in only when a 1 is shifted out.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Needs at least four bytes. It goes from the last byte to the first, so the bytes 01 02 00 00
// give 0x0201, which is 513. The cast to unsigned char keeps bytes from 0x80 up from being
// sign-extended into the higher bits.
uint32_t LittleEndian32(std::string_view four) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(four[static_cast<size_t>(i)]);
  return v;
}

TEST(StaticFiles, EmbeddedBytesEqualTheSourceFiles) {
  auto files = TestAssets();
  ASSERT_EQ(files.size(), 5u);
  // Duplicates collapse in the set, so its size matches the file count only if no two files share
  // a tag.
  std::set<std::string_view> tags;
  for (const auto& f : files) {
    SCOPED_TRACE(std::string(f.name));
    EXPECT_EQ(std::string(f.data), SourceFile(std::string(f.name)));
    // 16 lower-case hex digits in quotes.
    EXPECT_EQ(f.etag.size(), 18u);
    EXPECT_TRUE(f.etag.starts_with('"') && f.etag.ends_with('"')) << f.etag;
    EXPECT_EQ(f.etag.substr(1, 16).find_first_not_of("0123456789abcdef"), std::string_view::npos) << f.etag;
    tags.insert(f.etag);
  }
  EXPECT_EQ(tags.size(), files.size()) << "files of different content have different tags";
  net::StaticFiles fs(files);
  ASSERT_NE(fs.Find("sub/dot.png"), nullptr);
  EXPECT_EQ(fs.Find("sub/dot.png")->data.size(), 17u);  // NUL and 0xff bytes survive
  // Only the sheet gains by compression; its gzip form is a member of fixed
  // bytes (no time) whose trailer names the data's checksum and length.
  for (const auto& f : files) EXPECT_EQ(f.gzip.empty(), f.name != "sheet.css") << f.name;
  const auto* sheet = fs.Find("sheet.css");
  ASSERT_NE(sheet, nullptr);
  // A gzip member has a header of at least 10 bytes and a trailer of 8, so anything longer than 18
  // also keeps the substr calls below in range.
  ASSERT_GT(sheet->gzip.size(), 18u);
  EXPECT_LT(sheet->gzip.size(), sheet->data.size() / 2);
  EXPECT_EQ(sheet->gzip.substr(0, 3), std::string_view("\x1f\x8b\x08", 3));
  // Bytes 4 to 7 hold the modification time, and zero means none is given. The explicit length is
  // needed because a view built from the bare literal would stop at its first NUL and be empty.
  EXPECT_EQ(sheet->gzip.substr(4, 4), std::string_view("\0\0\0\0", 4));
  // The last eight bytes are the CRC and then the length, both of the uncompressed data and both
  // little-endian.
  EXPECT_EQ(LittleEndian32(sheet->gzip.substr(sheet->gzip.size() - 8, 4)), Crc32(sheet->data));
  EXPECT_EQ(LittleEndian32(sheet->gzip.substr(sheet->gzip.size() - 4, 4)), sheet->data.size());
}

TEST(StaticFiles, CachedFormsAreCheckedByTagAndSentCompressedWhereAccepted) {
  // The StaticFiles temporary is gone after this statement, so the handler that Under returns must
  // not refer back to it.
  auto handler = net::StaticFiles(TestAssets()).Under("/assets/");
  net::StaticFiles fs(TestAssets());
  const std::string sheet = SourceFile("sheet.css");
  const std::string tag(fs.Find("sheet.css")->etag);
  // The suffix goes inside the quotes: the closing quote is cut off and added again after -gzip,
  // so "abc" would become "abc-gzip".
  const std::string gzTag = tag.substr(0, tag.size() - 1) + "-gzip\"";
  const std::string gz(fs.Find("sheet.css")->gzip);
  const std::string cssTag(fs.Find("app.css")->etag);
  struct Case {
    std::string name, method, path, acceptEncoding, ifNoneMatch;
    int status;
    std::string etag, encoding, vary, body;
  };
  // If-None-Match is compared with the tag of the form that Accept-Encoding selects, so the gzip
  // tag sent without that header gets a full 200. The 304 rows keep ETag and Vary but expect no
  // Content-Encoding and no body. app.css has a single form, hence no Vary.
  const std::vector<Case> cases = {
      {"plain", "GET", "/assets/sheet.css", "", "", 200, tag, "", "Accept-Encoding", sheet},
      {"gzip accepted", "GET", "/assets/sheet.css", "deflate, gzip, br", "", 200, gzTag, "gzip", "Accept-Encoding", gz},
      {"gzip refused by weight", "GET", "/assets/sheet.css", "gzip;q=0, br", "", 200, tag, "", "Accept-Encoding", sheet},
      {"HEAD of the gzip form", "HEAD", "/assets/sheet.css", "gzip", "", 200, gzTag, "gzip", "Accept-Encoding", ""},
      {"a file without a gzip form", "GET", "/assets/app.css", "gzip", "", 200, cssTag, "", "", "body { color: red; }\n"},
      {"unchanged", "GET", "/assets/sheet.css", "", tag, 304, tag, "", "Accept-Encoding", ""},
      {"unchanged, gzip form", "GET", "/assets/sheet.css", "gzip", gzTag, 304, gzTag, "", "Accept-Encoding", ""},
      {"unchanged, weak and in a list", "GET", "/assets/sheet.css", "", "\"0000000000000000\", W/" + tag, 304, tag, "",
       "Accept-Encoding", ""},
      {"the other form's tag", "GET", "/assets/sheet.css", "", gzTag, 200, tag, "", "Accept-Encoding", sheet},
      {"an old tag", "GET", "/assets/sheet.css", "gzip", "\"0000000000000000-gzip\"", 200, gzTag, "gzip",
       "Accept-Encoding", gz},
      {"any", "GET", "/assets/app.css", "", "*", 304, cssTag, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Headers h;
    // An empty table entry leaves the header out instead of sending it with an empty value.
    if (!c.acceptEncoding.empty()) h.Set("Accept-Encoding", c.acceptEncoding);
    if (!c.ifNoneMatch.empty()) h.Set("If-None-Match", c.ifNoneMatch);
    auto req = net::Request::Make(c.method, c.path, h, "");
    net::ResponseRecorder rec;
    handler(rec, req);
    EXPECT_EQ(rec.Status(), c.status);
    const auto& got = rec.Result();
    EXPECT_EQ(got.Value("Cache-Control"), "no-cache");
    EXPECT_EQ(got.Value("ETag"), c.etag);
    EXPECT_EQ(got.Value("Content-Encoding"), c.encoding);
    EXPECT_EQ(got.Value("Vary"), c.vary);
    EXPECT_EQ(rec.Body(), c.body);
    if (c.status == 200) {
      EXPECT_EQ(got.Value("Content-Type"), "text/css; charset=utf-8");
      // The expected length comes from the chosen form and not from the recorded body, so the HEAD
      // row still expects gz.size() with an empty body. 21 is the size of app.css.
      EXPECT_EQ(got.Value("Content-Length"), std::to_string(c.encoding.empty() ? (c.path.ends_with("sheet.css") ? sheet.size() : 21) : gz.size()));
    }
  }
  // A missing file is not a cached answer.
  auto req = net::Request::Make("GET", "/assets/none.css", {}, "");
  net::ResponseRecorder rec;
  handler(rec, req);
  EXPECT_EQ(rec.Status(), 404);
  EXPECT_FALSE(rec.Result().Has("Cache-Control"));
  EXPECT_FALSE(rec.Result().Has("ETag"));
}

TEST(StaticFiles, AcceptEncodingAndIfNoneMatch) {
  struct Enc {
    std::vector<std::string_view> values;
    bool gzip;
  };
  // Coding names match as whole tokens in either case, and a weight that can't be parsed counts as
  // a refusal. An entry naming gzip decides over "*" whichever comes first.
  const std::vector<Enc> encodings = {
      {{}, false},
      {{""}, false},
      {{"gzip"}, true},
      {{"GZip"}, true},
      {{"x-gzip"}, true},
      {{"br", "gzip, deflate"}, true},  // a second field counts as well
      {{"br, deflate"}, false},
      {{"identity"}, false},
      {{"gzip;q=0"}, false},
      {{"gzip; q=0.000"}, false},
      {{"gzip;Q=0."}, false},
      {{"gzip;q=0.001"}, true},
      {{"gzip;q=1.0"}, true},
      {{"gzip;level=1;q=0.5"}, true},
      {{"gzip;q=nonsense"}, false},
      {{"*"}, true},
      {{"*;q=0"}, false},
      {{"gzip;q=0, *"}, false},  // named, it wins over "*"
      {{"*;q=0, gzip"}, true},
      {{"gzipx, xgzip"}, false},
  };
  for (const auto& e : encodings) {
    std::string shown;
    for (auto v : e.values) shown += "[" + std::string(v) + "]";
    EXPECT_EQ(net::AcceptsGzip(e.values), e.gzip) << shown;
  }
  struct Tag {
    std::vector<std::string_view> values;
    bool hit;
  };
  const std::string_view tag = "\"abc\"";
  // The comparison is weak, so a W/ prefix is ignored, but the quotes are required and case
  // matters. Lists and repeated fields are both searched.
  const std::vector<Tag> tags = {
      {{}, false},
      {{"\"abc\""}, true},
      {{"W/\"abc\""}, true},
      {{"\"abd\", \"abc\""}, true},
      {{"\"x\"", "\"abc\""}, true},
      {{"*"}, true},
      {{"abc"}, false},
      {{"\"ABC\""}, false},
      {{"\"abc-gzip\""}, false},
      {{" , ,"}, false},
  };
  for (const auto& t : tags) {
    std::string shown;
    for (auto v : t.values) shown += "[" + std::string(v) + "]";
    EXPECT_EQ(net::NoneMatchHits(t.values, tag), t.hit) << shown;
  }
}

TEST(StaticFiles, ServesByNameUnderThePrefixWithATypeByExtension) {
  struct Case {
    std::string method, path;
    int status;
    std::string type, body;
  };
  // Paths are matched as they stand: the bare prefix, a directory name and a path with ".." all
  // give 404, even where resolving the dots would lead to a real file. A method other than GET or
  // HEAD on an existing file gives 405.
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
  auto handler = net::StaticFiles(TestAssets()).Under("/assets/");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    auto req = net::Request::Make(tc.method, tc.path, {}, "");
    // A fresh recorder for each case keeps status, headers and body from carrying over while the
    // handler is shared.
    net::ResponseRecorder rec;
    handler(rec, req);
    EXPECT_EQ(rec.Status(), tc.status);
    EXPECT_EQ(rec.Result().Value("Content-Type"), tc.type);
    EXPECT_EQ(rec.Body(), tc.body);
  }
}

TEST(StaticFiles, ContentTypes) {
  // The extension is looked up without regard to case and only in the last path component, so the
  // dot in "dir.v1/file" doesn't count and the name falls back to application/octet-stream.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.woff2", "font/woff2"}, {"x/y.SVG", "image/svg+xml"}, {"index.html", "text/html; charset=utf-8"},
      {"dir.v1/file", "application/octet-stream"}, {"noext", "application/octet-stream"},
      {"manifest.webmanifest", "application/manifest+json"}, {"veldrin.icns", "image/icns"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(net::ContentTypeFor(name), type) << name;
}

}  // namespace
