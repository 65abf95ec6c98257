// Legacy code pages on Windows, named as the Linux build names them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/process.h"

namespace {

TEST(WindowsCodePageTest, NamesAndNumbers) {
  const std::string gbk = "\xD6\xD0\xCE\xC4";  // 中文 in code page 936
  const struct {
    const char* codePage;
    std::string bytes;
    std::optional<std::string> want;
  } cases[] = {
      {"936", gbk, "中文"},
      {"CP936", gbk, "中文"},
      {"cp936", gbk, "中文"},
      {"GBK", gbk, "中文"},
      {"gb2312", gbk, "中文"},
      {"windows-1252", "caf\xE9", "café"},
      {"UTF-8", "ok", "ok"},
      {"936", "", ""},
      {"no-such-charset", gbk, std::nullopt},
      {"CP", gbk, std::nullopt},
      {"0", gbk, std::nullopt},
      {"99999", gbk, std::nullopt},  // not a code page the system has
  };
  for (const auto& c : cases) EXPECT_EQ(platform::ConvertCodePage(c.bytes, c.codePage), c.want) << c.codePage;
}

TEST(WindowsCodePageTest, TheSystemsOwnForEmptyAndNoLostText) {
  EXPECT_EQ(platform::ConvertCodePage("plain ASCII", ""), "plain ASCII");
  // A lead byte with nothing after it still gives text, not nothing.
  auto cut = platform::ConvertCodePage("\xD6\xD0\xCE", "936");
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(cut->starts_with("中")) << *cut;
}

}  // namespace
