#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TrimSpaceTest, AsciiAndUnicodeSpaces) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"abc", "abc"},
      {" \t\n\v\f\rabc \r\n", "abc"},
      {"  a b  ", "a b"},                                            // inner spaces stay
      {"\xc2\xa0x\xc2\xa0", "x"},                                    // U+00A0
      {"\xe3\x80\x80\xe6\x97\xa5\xe6\x9c\xac\xe3\x80\x80", "\xe6\x97\xa5\xe6\x9c\xac"},  // U+3000
      {"\xe3\x80\x80", ""},
      {"\xc2\x85x", "x"},                                            // U+0085
      {"\xe2\x80\x80x\xe2\x80\x8a", "x"},                            // U+2000, U+200A
      {"\xe1\x9a\x80x\xe2\x80\xaf", "x"},                            // U+1680, U+202F
      {"\xe2\x80\xa8x\xe2\x80\xa9\xe2\x81\x9f", "x"},                // U+2028, U+2029, U+205F
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},                            // U+200B is not a space
      {"x\xef\xbb\xbf", "x\xef\xbb\xbf"},                            // nor is U+FEFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::TrimSpace(c.in), c.want) << testing::PrintToString(c.in);
  }
}

TEST(TrimSpaceTest, InvalidBytesAtTheEndsAreLeftAlone) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"\xff x \xff", "\xff x \xff"},
      {" \xffx\x80 ", "\xffx\x80"},
      {" \xc2", "\xc2"},
      {"  \xe3\x80", "\xe3\x80"},                    // U+3000 cut short
      {"x\xe3\x80\x80\x80", "x\xe3\x80\x80\x80"},    // U+3000 with a stray byte after it
      {"\xa0x\xa0", "\xa0x\xa0"},                    // a Latin-1 NBSP byte is not a space
      {" \xc0\xa0", "\xc0\xa0"},                     // nor is an overlong space
      {"\x80\xe3\x80\x80", "\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::TrimSpace(c.in), c.want) << testing::PrintToString(c.in);
  }
}

TEST(TrimSpaceTest, ReturnsAViewIntoTheInput) {
  std::string s = "  word  ";
  std::string_view v = base::TrimSpace(s);
  EXPECT_EQ(v.data(), s.data() + 2);
  EXPECT_EQ(v.size(), 4u);
}

TEST(EqualFoldASCIITest, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(base::EqualFoldASCII("", ""));
  EXPECT_TRUE(base::EqualFoldASCII("Hello-World", "hELLO-wORLD"));
  EXPECT_FALSE(base::EqualFoldASCII("abc", "abd"));
  EXPECT_FALSE(base::EqualFoldASCII("abc", "ab"));
  // Pairs that differ only in bit 0x20 but are not letters.
  EXPECT_FALSE(base::EqualFoldASCII("[", "{"));
  EXPECT_FALSE(base::EqualFoldASCII("@", "`"));
  EXPECT_FALSE(base::EqualFoldASCII("\x10", "0"));
  // Non-ASCII letters are compared as bytes.
  EXPECT_FALSE(base::EqualFoldASCII("\xc3\x89", "\xc3\xa9"));
}

TEST(ToLowerASCIITest, LowersOnlyAsciiLetters) {
  EXPECT_EQ(base::ToLowerASCII(""), "");
  EXPECT_EQ(base::ToLowerASCII("HeLLo WORLD 123 [@]"), "hello world 123 [@]");
  EXPECT_EQ(base::ToLowerASCII("\xc3\x89T\xc3\x89"), "\xc3\x89t\xc3\x89");
}

}  // namespace
