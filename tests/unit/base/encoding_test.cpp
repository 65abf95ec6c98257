/*
 * Checks the hex, Base32 and Base64URL coders with known vectors, round trips and lists of input
 * to refuse. Decoders return an optional, so refused input differs from input that decodes to an
 * empty string. Base64URL decoding has two modes: lenient drops line breaks and ignores unused
 * bits, strict refuses line breaks and unused bits that are not zero. Both refuse padding, foreign
 * characters and impossible lengths.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using base::Base64Mode;

// Holds the zero byte and all bytes from 0x80 up, which catches code that stops at a terminator or
// extends the sign of a char.
std::string AllBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(HexTest, EncodeIsLowerCaseAndRoundTrips) {
  EXPECT_EQ(base::HexEncode(""), "");
  // The length is given because the literal begins with a zero byte and would otherwise make an
  // empty string.
  EXPECT_EQ(base::HexEncode(std::string("\x00\xff\x10\xab", 4)), "00ff10ab");
  const std::string all = AllBytes();
  auto back = base::HexDecode(base::HexEncode(all));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, all);
}

TEST(HexTest, DecodeAcceptsEitherCase) {
  auto r = base::HexDecode("ABcd0F");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "\xab\xcd\x0f");
  auto empty = base::HexDecode("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
}

TEST(HexTest, DecodeRefusesBadInput) {
  // Odd lengths, a wrong digit in either half of a pair, blanks, a prefix and a sign. The last
  // entry is two bytes long, so only the digit check can refuse it.
  for (std::string_view bad : {"0", "abc", "zz", "0g", "g0", " 00", "00 ", "0x00", "-1", "\xc3\xa9"}) {
    EXPECT_FALSE(base::HexDecode(bad).has_value()) << bad;
  }
}

TEST(Base32Test, Rfc4648VectorsWithoutPadding) {
  // Each character carries 5 bits, with zeros filling the last one: "f" is 01100110, split into
  // 01100 (12, M) and 11000 (24, Y).
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},           {"f", "MY"},           {"fo", "MZXQ"},          {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base::Base32Encode(in), want) << in;
  // Five bytes are 40 bits and fill 8 characters exactly; all ones give index 31, the last letter
  // of the alphabet.
  EXPECT_EQ(base::Base32Encode(std::string(5, '\xff')), "77777777");
  EXPECT_EQ(base::Base32Encode(std::string(5, '\0')), "AAAAAAAA");
}

TEST(Base64URLTest, Rfc4648VectorsWithoutPadding) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},          {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(base::Base64URLEncode(in), want) << in;
    for (Base64Mode mode : {Base64Mode::kLenient, Base64Mode::kStrict}) {
      auto back = base::Base64URLDecode(want, mode);
      ASSERT_TRUE(back.has_value()) << want;
      EXPECT_EQ(*back, in);
    }
  }
}

// The bytes fb ff split into 62, 63 and, with two zero bits added, 60. Only 62 and 63 differ
// between the two alphabets.
TEST(Base64URLTest, UsesTheUrlAlphabet) {
  // The standard alphabet would give "+/8".
  EXPECT_EQ(base::Base64URLEncode("\xfb\xff"), "-_8");
  auto back = base::Base64URLDecode("-_8", Base64Mode::kStrict);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "\xfb\xff");
}

TEST(Base64URLTest, RoundTripsEveryLength) {
  const std::string all = AllBytes();
  for (size_t n = 0; n <= all.size(); ++n) {
    // Takes the last n bytes, so even short inputs hold high values: n = 1 is the byte 0xff.
    std::string in = all.substr(all.size() - n);
    std::string enc = base::Base64URLEncode(in);
    EXPECT_EQ(enc.find('='), std::string::npos);
    auto back = base::Base64URLDecode(enc, Base64Mode::kStrict);
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(*back, in) << n;
  }
}

TEST(Base64URLTest, RefusedInEveryMode) {
  // A length of 4n + 1 is impossible, since the one character left over carries 6 bits, less than
  // a byte. The last entry states its length so that the zero byte inside it is kept.
  const std::string bad[] = {
      "Zg==",      // padding
      "Zg=",       //
      "Zm9v=",     //
      "Zm9v+",     // standard alphabet
      "Zm9v/",     //
      "+/8",       //
      "Zm 9v",     // blank
      "Zm9v\t",    //
      "Z",         // impossible length
      "Zm9vY",     //
      "Zm9vYmFyZ", //
      "Zm9v\xc3\xa9",
      std::string("Zm\0v", 4),
  };
  for (const auto& in : bad) {
    EXPECT_FALSE(base::Base64URLDecode(in, Base64Mode::kLenient).has_value()) << in;
    EXPECT_FALSE(base::Base64URLDecode(in, Base64Mode::kStrict).has_value()) << in;
  }
}

TEST(Base64URLTest, LenientSkipsLineBreaks) {
  auto r = base::Base64URLDecode("Zm9v\r\nYmFy\n", Base64Mode::kLenient);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "foobar");
  // A break may also fall inside a group of characters.
  auto split = base::Base64URLDecode("Z\ng", Base64Mode::kLenient);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(*split, "f");
  // Line breaks do not count toward the length.
  EXPECT_FALSE(base::Base64URLDecode("Zm9vY\r\n", Base64Mode::kLenient).has_value());
  // Four characters in all, but only Z is left once the breaks are dropped.
  EXPECT_FALSE(base::Base64URLDecode("\n\nZ\n", Base64Mode::kLenient).has_value());
}

TEST(Base64URLTest, StrictRefusesLineBreaksAndNonZeroTrailingBits) {
  EXPECT_FALSE(base::Base64URLDecode("Zm9v\nYmFy", Base64Mode::kStrict).has_value());
  EXPECT_FALSE(base::Base64URLDecode("Zm9vYmFy\r", Base64Mode::kStrict).has_value());

  // "Zh" holds the 8 bits of "f" followed by 0001, where "Zg" has 0000. Lenient decoding drops
  // those bits, so both texts give "f"; strict accepts only "Zg", which leaves one valid text for
  // each byte string.
  struct {
    const char* text;
    std::string bytes;  // what lenient decoding yields
  } trailing[] = {
      {"AB", std::string(1, '\0')},   // one byte: four unused bits
      {"Zh", "f"},                    //
      {"AAB", std::string(2, '\0')},  // two bytes: two unused bits
      {"Zm9", "fo"},                  // "Zm8" is the canonical form
  };
  for (const auto& c : trailing) {
    EXPECT_FALSE(base::Base64URLDecode(c.text, Base64Mode::kStrict).has_value()) << c.text;
    auto lenient = base::Base64URLDecode(c.text, Base64Mode::kLenient);
    ASSERT_TRUE(lenient.has_value()) << c.text;
    EXPECT_EQ(*lenient, c.bytes) << c.text;
  }
  // The unused bits are zero here, so strict decoding accepts it.
  auto zero = base::Base64URLDecode("AA", Base64Mode::kStrict);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero, std::string(1, '\0'));
}

}  // namespace
