/*
 * Checks how process output is collected and turned into text. Buffer keeps the first bytes up to
 * a limit and remembers whether any were dropped, LineSink cuts a stream into lines for a
 * callback, and the decode functions turn raw bytes into UTF-8. The inputs are split or damaged on
 * purpose, since output can arrive in pieces that end in the middle of a line or character.
 */
#include "process/buffer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace process {
namespace {

// Text() appends this after cut output, while Bytes() returns the kept bytes without it.
const std::string kMarker = "\n[输出达到上限，后续输出已省略]";

TEST(BufferTest, KeepsTheFirstLimitBytesAndReportsTheRest) {
  Buffer b(8000);
  b.Write(std::string(10000, 'a'));
  EXPECT_EQ(b.Bytes(), std::string(8000, 'a'));
  EXPECT_TRUE(b.Truncated());
  EXPECT_EQ(b.Text(), std::string(8000, 'a') + kMarker);
}

TEST(BufferTest, ExactlyTheLimitIsNotTruncated) {
  Buffer b(10);
  b.Write("12345");
  b.Write("67890");
  EXPECT_FALSE(b.Truncated());
  EXPECT_EQ(b.Text(), "1234567890");
  // The buffer is full at this point, so the empty write shows that truncation means lost bytes
  // and not merely a full buffer.
  b.Write("");
  EXPECT_FALSE(b.Truncated()) << "an empty write drops nothing";
  b.Write("x");
  EXPECT_TRUE(b.Truncated());
  EXPECT_EQ(b.Bytes(), "1234567890");
}

TEST(BufferTest, SplitsAWriteThatCrossesTheLimit) {
  Buffer b(4);
  b.Write("ab");
  // Two bytes of room are left, so "cd" is kept and "ef" dropped.
  b.Write("cdef");
  EXPECT_EQ(b.Bytes(), "abcd");
  EXPECT_TRUE(b.Truncated());
}

TEST(BufferTest, ConcurrentWritersKeepWholeWrites) {
  // The limit, 1,048,576, is well above the 200,000 bytes written, so nothing is cut.
  Buffer b(1 << 20);
  std::vector<std::jthread> threads;
  for (char c : {'x', 'y'}) {
    threads.emplace_back([&b, c] {
      for (int i = 0; i < 1000; ++i) b.Write(std::string(100, c));
    });
  }
  // Destroying a jthread joins it, so both writers are done before the bytes are read.
  threads.clear();
  std::string data = b.Bytes();
  ASSERT_EQ(data.size(), 200000u);
  // Blocks of x and y may come in any order, but each 100-byte block must hold a single letter,
  // which fails if two writes interleave.
  for (size_t i = 0; i < data.size(); i += 100) EXPECT_EQ(data.substr(i, 100), std::string(100, data[i]));
}

TEST(LineSinkTest, SplitsLinesAcrossWrites) {
  std::vector<std::string> lines;
  LineSink s([&](std::string_view l) { lines.emplace_back(l); }, 8);
  s.Write("one\r\ntw");
  s.Write("o\n\nthree");
  // Joins the waiting "three" to make 18 bytes, which the limit of 8 cuts into "three012",
  // "3456789a" and "bc".
  s.Write("0123456789abc\n");
  s.Write("tail");
  // "tail" has no newline, so it is delivered by Flush.
  s.Flush();
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three012", "3456789a", "bc", "tail"}));
}

struct DecodeCase {
  const char* name;
  std::string in;
  std::string out;
};

// GoogleTest finds this by argument lookup and prints the case name instead of raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, Output) { EXPECT_EQ(decodeOutput(GetParam().in), GetParam().out); }

// A byte order mark selects the encoding and is removed, but one later in the text stays. Inputs
// with zero bytes give their length, or they would end at the first zero. Literals are split where
// a following letter would be read as part of a hex escape. In Utf16Pair the units D83D and DE00
// join into U+1F600; a lone half, or an odd last byte, becomes U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Table, Decode,
    ::testing::Values(
        DecodeCase{"Empty", "", ""},
        DecodeCase{"Utf16LE", std::string("\xFF\xFE" "h\0i\0", 6), "hi"},
        DecodeCase{"Utf16LEOddByte", std::string("\xFF\xFE" "h\0i\0!", 7), "hi\xEF\xBF\xBD"},
        DecodeCase{"Utf16BE", std::string("\xFE\xFF\0h\x4E\x2D", 6), "h\xE4\xB8\xAD"},
        DecodeCase{"Utf16Pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
        DecodeCase{"Utf16LoneSurrogate", std::string("\xFF\xFE\x3D\xD8" "a\0", 6), "\xEF\xBF\xBD" "a"},
        DecodeCase{"BomOnly", "\xEF\xBB\xBF", ""},
        DecodeCase{"Utf8Bom", "\xEF\xBB\xBFok", "ok"},
        DecodeCase{"Utf8", "中文 text", "中文 text"},
        DecodeCase{"BomInTheMiddleStays", "a\xEF\xBB\xBF", "a\xEF\xBB\xBF"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeCodePage, GbkBytes) {
  // "中文" in GBK.
  EXPECT_EQ(decodeCodePage("\xD6\xD0\xCE\xC4", "GBK"), "中文");
  EXPECT_EQ(decodeCodePage("\xD6\xD0\xCE\xC4", "936"), "中文") << "a Windows code page number";
  EXPECT_EQ(decodeCodePage("", "GBK"), "");
}

TEST(DecodeCodePage, UnknownCodePageRepairsUtf8) {
  // An unknown name is not an error: the bytes are taken as UTF-8. The run FF FE becomes one
  // U+FFFD, and the cut-off lead byte C3 another.
  EXPECT_EQ(decodeCodePage("a\xff\xfe" "b\xc3", "NO-SUCH-CHARSET"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

}  // namespace
}  // namespace process
