/*
 * Checks the UTF-8 helpers at the edges of the encoding. Decode reads one code point at a position
 * and reports validity and size, Append encodes one, Valid judges a whole string and ToValid
 * repairs one. Bad input is handled differently by the two readers: Decode reports it a byte at a
 * time, while ToValid folds a run of bad bytes into a single U+FFFD.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using base::utf8::kReplacement;

TEST(Utf8DecodeTest, ValidSequencesAtEveryLengthBoundary) {
  struct {
    std::string in;
    char32_t cp;
    size_t size;
  } cases[] = {
      {std::string(1, '\0'), 0x0, 1},
      {"A", 0x41, 1},
      {"\x7f", 0x7f, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7ff, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xed\x9f\xbf", 0xd7ff, 3},
      {"\xee\x80\x80", 0xe000, 3},
      {"\xef\xbf\xbd", 0xfffd, 3},
      {"\xef\xbf\xbf", 0xffff, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf0\x9f\x98\x80", 0x1f600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
  };
  for (const auto& c : cases) {
    // The extra text after the sequence means the reported size has to come from the sequence
    // itself and not from where the input ends.
    auto r = base::utf8::Decode(c.in + "tail", 0);
    EXPECT_TRUE(r.valid) << std::hex << static_cast<uint32_t>(c.cp);
    EXPECT_EQ(r.cp, c.cp);
    EXPECT_EQ(r.size, c.size);
  }
}

TEST(Utf8DecodeTest, InvalidSequencesCountAsOneByte) {
  // A size of 1 lets a caller step past the bad byte and try again at the next. In e2 28 a1 the 28
  // is an ordinary parenthesis, which a larger step would swallow.
  const std::string bad[] = {
      "\x80",              // lone continuation
      "\xbf",              //
      "\xc0\x80",          // overlong forms
      "\xc1\xbf",          //
      "\xe0\x80\x80",      //
      "\xe0\x9f\xbf",      //
      "\xf0\x80\x80\x80",  //
      "\xf0\x8f\xbf\xbf",  //
      "\xed\xa0\x80",      // surrogates
      "\xed\xbf\xbf",      //
      "\xf4\x90\x80\x80",  // past U+10FFFF
      "\xf5\x80\x80\x80",  //
      "\xf8\x88\x80\x80\x80",
      "\xfe",
      "\xff",
      "\xc2",              // truncated
      "\xe2\x82",          //
      "\xf0\x9f\x98",      //
      "\xc2\x41",          // continuation missing
      "\xe2\x28\xa1",      //
      "\xf0\x9f\x28\x80",  //
  };
  for (const auto& in : bad) {
    auto r = base::utf8::Decode(in, 0);
    EXPECT_FALSE(r.valid) << testing::PrintToString(in);
    EXPECT_EQ(r.cp, kReplacement) << testing::PrintToString(in);
    EXPECT_EQ(r.size, 1u) << testing::PrintToString(in);
  }
}

TEST(Utf8DecodeTest, DecodesFromTheGivenPosition) {
  std::string s = "a\xe2\x82\xac" "b";
  auto r = base::utf8::Decode(s, 1);
  EXPECT_TRUE(r.valid);
  EXPECT_EQ(r.cp, U'\u20ac');
  EXPECT_EQ(r.size, 3u);
  // A sequence cut off by the end of the view is truncated, not read past.
  auto cut = base::utf8::Decode(std::string_view(s).substr(0, 3), 1);
  EXPECT_FALSE(cut.valid);
  EXPECT_EQ(cut.size, 1u);
}

TEST(Utf8AppendTest, EncodesAndReplacesImpossibleCodePoints) {
  // Surrogates and values above 0x10ffff cannot be encoded, so they are written as ef bf bd. The
  // other entries sit where the encoded length changes, such as 0x7ff at two bytes and 0x800 at
  // three.
  struct {
    char32_t cp;
    std::string want;
  } cases[] = {
      {0x41, "A"},
      {0x7f, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7ff, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xffff, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10ffff, "\xf4\x8f\xbf\xbf"},
      {0xd800, "\xef\xbf\xbd"},
      {0xdfff, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
      {0xffffffff, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    // Starting from "x" shows that earlier content is kept.
    std::string out = "x";
    base::utf8::Append(out, c.cp);
    EXPECT_EQ(out, "x" + c.want) << std::hex << static_cast<uint32_t>(c.cp);
  }
}

TEST(Utf8ValidTest, WholeStrings) {
  EXPECT_TRUE(base::utf8::Valid(""));
  EXPECT_TRUE(base::utf8::Valid("plain ascii"));
  EXPECT_TRUE(base::utf8::Valid("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  EXPECT_FALSE(base::utf8::Valid("abc\xff"));
  EXPECT_FALSE(base::utf8::Valid("a\xc0\x80"));
  EXPECT_FALSE(base::utf8::Valid("\xed\xa0\x80"));
  EXPECT_FALSE(base::utf8::Valid("ok\xe2\x82"));
}

TEST(Utf8ToValidTest, OneReplacementPerRun) {
  // In e2 82 e2 82 ac the first two bytes form one bad run, which ends where the complete euro
  // sign begins, so the result is one replacement followed by that sign.
  const std::string R = "\xef\xbf\xbd";
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"valid \xc3\xa9", "valid \xc3\xa9"},
      {"a\xff" "b", "a" + R + "b"},
      {"a\xff\xfe\xfd" "b", "a" + R + "b"},
      {"\xff" "a\xff", R + "a" + R},
      {"\xe2\x82", R},             // a truncated sequence is one run
      {"\xed\xa0\x80", R},         // an encoded surrogate is one run
      {"a\xc0\xaf" "b", "a" + R + "b"},
      {"\xe2\x82\xe2\x82\xac", R + "\xe2\x82\xac"},
      // A real U+FFFD is valid text and ends a run.
      {R + "\xff", R + R},
      {"\xff" + R, R + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::utf8::ToValid(c.in), c.want) << testing::PrintToString(c.in);
    // Whatever the input, the repaired text must itself pass Valid.
    EXPECT_TRUE(base::utf8::Valid(base::utf8::ToValid(c.in)));
  }
}

}  // namespace
