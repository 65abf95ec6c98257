// The stdio transport through the built program, since it serves descriptor 0:
// line framing, the size limit, blank lines, CRLF, standard output holding
// nothing but one JSON response per line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include "base/json.h"
#include "process/process.h"
#include "support/testsupport.h"
#include "unit/tools/stdio_fixture.h"

namespace {

using Json = base::json::Value;
using toolstest::StdioTest;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// The product is 8388608, the number spelled out in the refusal messages expected below. Those
// texts are literals, so a new limit has to be entered here and in each of them.
constexpr size_t kLimit = 8 * 1024 * 1024;


// A ping request padded to exactly `size` bytes.
std::string PaddedPing(const std::string& id, size_t size) {
  // The id is pasted in as raw JSON, so "2" arrives as the number 2. With a one-digit id the head
  // takes 57 bytes and the tail 3, so a size of 8388608 gets 8388548 letters of padding. A size
  // smaller than head plus tail would make the unsigned subtraction wrap round.
  const std::string head = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping","params":{"pad":")";
  const std::string tail = R"("}})";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

TEST_F(StdioTest, FramingLimitsAndOutput) {
  std::string input;
  input += R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\r\n";
  input += "\n";
  input += " \t \r\n";
  input += PaddedPing("2", 10'000'000) + "\n";    // refused
  input += PaddedPing("3", kLimit) + "\n";         // exactly the limit: served
  input += PaddedPing("4", kLimit + 1) + "\r\n";  // one byte over: refused
  // Broken JSON has no id to echo, so the answer expected for it carries a null id and code
  // -32700.
  input += "{oops\n";
  input += R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n";
  input += R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n";
  input += R"({"jsonrpc":"2.0","id":"list","method":"tools/list"})" "\r\n";
  input += R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"get_config"}})" "\n";
  input += R"({"jsonrpc":"2.0","id":6,"method":"ping"})";  // no final line break

  auto r = Serve(input);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The result is used further down, but the call also checks the framing: no carriage return in
  // the output, and one JSON object on each line.
  auto responses = Responses(r.out);

  const std::string tooLarge =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: message larger than 8388608 bytes"}})";
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    // These three replies have long bodies that depend on the program's setup, so only their ids
    // enter the comparison. The other replies are compared byte for byte.
    if (line.find(R"("id":"list")") != std::string::npos || line.find(R"("id":5)") != std::string::npos ||
        line.find(R"("id":"init")") != std::string::npos) {
      lines.push_back(IdOf(base::json::Parse(line).value()));
    } else {
      lines.push_back(line);
    }
  }
  // Twelve lines go in and nine replies come out: the two blank lines and the notification get
  // none. The order is left open, and tooLarge is listed twice because each refused ping must get
  // its own refusal.
  EXPECT_THAT(lines, UnorderedElementsAreArray({
                         std::string(R"({"jsonrpc":"2.0","id":1,"result":{}})"),
                         tooLarge,
                         std::string(R"({"jsonrpc":"2.0","id":3,"result":{}})"),
                         tooLarge,
                         std::string(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"),
                         std::string(R"("init")"),
                         std::string(R"("list")"),
                         std::string("5"),
                         std::string(R"({"jsonrpc":"2.0","id":6,"result":{}})"),
                     }));

  for (const Json& resp : responses) {
    if (IdOf(resp) == R"("list")") {
      // The count covers the whole tool list, so adding or removing a tool means changing it here.
      EXPECT_EQ(resp.Find("result")->Find("tools")->Items().size(), 14u);
    }
    if (IdOf(resp) == "5") {
      const Json* result = resp.Find("result");
      // An ASSERT, because the lines after it dereference the pointer.
      ASSERT_NE(result, nullptr);
      EXPECT_FALSE(result->Find("isError")->AsBool());
      EXPECT_THAT(result->Find("content")->Items().at(0).Find("text")->AsString(),
                  HasSubstr("\nworkspace_whitelist=\n  "))
          << "a text with line breaks still travels on one line";
    }
  }
}

// The ids run from 0 to 59 and the match ignores order but not number, so a lost, doubled or
// merged reply fails the test.
TEST_F(StdioTest, ManyRequestsEachGetExactlyOneLine) {
  std::string input;
  std::vector<std::string> want;
  for (int i = 0; i < 60; ++i) {
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})" "\n";
    want.push_back(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":{}})");
  }
  auto r = Serve(input);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_THAT(lines, UnorderedElementsAreArray(want));
  EXPECT_EQ(r.out.back(), '\n');
}

TEST_F(StdioTest, OversizedLastLineWithoutLineBreakIsStillRefused) {
  // A last line without a line break is served like any other line, so an
  // oversized one is owed the same refusal as in the middle of the input.
  auto r = Serve(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n" + PaddedPing("2", kLimit + 100));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Here the whole output is compared, so the order counts too: the ping's reply comes first, then
  // the refusal.
  EXPECT_EQ(r.out, R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n"
                   R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: message larger than 8388608 bytes"}})"
                   "\n");
}

// Input that is over before its first byte counts as a normal end, with exit code 0, and not as a
// blank or broken message.
TEST_F(StdioTest, EmptyInputEndsCleanlyWithoutOutput) {
  auto r = Serve("");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
