// Loopback ports only: which addresses give a port, the texts of those that do
// not, and how the replacement reports a bad current or former address.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "base/context.h"
#include "instance/instance.h"
#include "instance/internal.h"

namespace {

struct Case {
  const char* address;
  // The alternative held decides which branch the test takes, so an expected port must be written
  // as an int.
  std::variant<int, const char*> want;  // the port, or the error text
};

class AddressPort : public ::testing::TestWithParam<Case> {};

TEST_P(AddressPort, PortOrError) {
  const auto& c = GetParam();
  auto r = instance::addressPort(c.address);
  if (std::holds_alternative<int>(c.want)) {
    // Stops here on failure, because the next line dereferences the result.
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, std::get<int>(c.want));
  } else {
    ASSERT_FALSE(r) << "port " << *r;
    EXPECT_EQ(r.error().Text(), std::get<const char*>(c.want));
  }
}

// Ports 1 and 65535 are the accepted ends, with 0 and 65536 just outside. "0080" is read as
// decimal 80, and a digit run too long for an integer is refused like other bad ports. An empty
// port after the colon is an invalid port, whereas no colon at all gives the missing-port text.
INSTANTIATE_TEST_SUITE_P(
    Table, AddressPort,
    ::testing::Values(Case{"127.0.0.1:18926", 18926}, Case{"localhost:1", 1}, Case{"[::1]:65535", 65535},
                      Case{"127.200.3.4:8080", 8080}, Case{"127.0.0.1:0080", 80},
                      Case{"0.0.0.0:18926", "只检查本机回环端口"}, Case{"192.168.1.10:80", "只检查本机回环端口"},
                      Case{"[::]:80", "只检查本机回环端口"}, Case{"example.com:80", "只检查本机回环端口"},
                      Case{":80", "只检查本机回环端口"}, Case{"127.0.0.1:0", "无效的本机端口"},
                      Case{"127.0.0.1:65536", "无效的本机端口"}, Case{"127.0.0.1:99999999999999999999", "无效的本机端口"},
                      Case{"127.0.0.1:-1", "无效的本机端口"}, Case{"127.0.0.1:http", "无效的本机端口"},
                      Case{"127.0.0.1:", "无效的本机端口"},
                      Case{"127.0.0.1", "address 127.0.0.1: missing port in address"},
                      Case{"::1:80", "address ::1:80: too many colons in address"}));

TEST(ReplaceAddresses, BadCurrentAddressIsNamedAndBadFormerAddressIsReturnedAsIs) {
  const auto bg = base::Context::Background();
  // Each case fills just one of the two lists, so the error can come from nowhere else.
  struct {
    std::vector<std::string> current, former;
    std::string want;
  } cases[] = {
      {{"0.0.0.0:18926"}, {}, "检查启动端口 0.0.0.0:18926: 只检查本机回环端口"},
      {{"127.0.0.1:0"}, {}, "检查启动端口 127.0.0.1:0: 无效的本机端口"},
      {{"127.0.0.1"}, {}, "检查启动端口 127.0.0.1: address 127.0.0.1: missing port in address"},
      {{}, {"0.0.0.0:8926"}, "只检查本机回环端口"},
      {{}, {"localhost:70000"}, "无效的本机端口"},
  };
  for (const auto& c : cases) {
    auto r = instance::ReplaceIncludingLegacy(bg, c.current, c.former, nullptr, {});
    ASSERT_FALSE(r) << c.want;
    // Compares the whole text: a current address gets a prefix naming it, a former one gets the
    // bare addressPort message.
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

}  // namespace
