// Invalid bytes in a legacy code page, as the Linux conversion (iconv) reports
// them. Windows converts as the system's own conversion does, which puts its
// own stand-ins (or "?") for them.
#include <gtest/gtest.h>

#include "process/buffer.h"

namespace process {
namespace {

TEST(DecodeCodePage, InvalidRunsBecomeOneReplacement) {
  // 0xFF is no GBK byte at all: a run of them is one U+FFFD.
  EXPECT_EQ(decodeCodePage("a\xFF\xFF" "b\xD6\xD0", "GBK"), "a\xEF\xBF\xBD" "b中");
  // A lead byte cut off at the end.
  EXPECT_EQ(decodeCodePage("ok\xD6", "GBK"), "ok\xEF\xBF\xBD");
}

}  // namespace
}  // namespace process
