// Attacks on the control panel, sent byte for byte over a real loopback
// socket: forged or odd Host and Origin headers, guessed or misplaced tokens,
// cross-site simple requests and hostile bodies. Each row is aimed at a route
// that would change something, and each must leave the settings, the service,
// the audit log and the program's life exactly as they were.
//
// Rows covered elsewhere are not repeated here (dashboard_test.cpp): the
// machine's address and another port as Host, Origin "null", a missing token,
// one wrong character, a token too long, a 70000-byte body, "[]" and the body
// that holds text after its first value.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "desktop/dashboard.h"
#include "support/testsupport.h"
#include "unit/desktop/manager_fixture.h"
#include "unit/desktop/panel_attack_fixture.h"
#include "unit/net/raw_conn.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
namespace json = base::json;
using desktoptest::PanelAttackTest;
using desktoptest::State;


// A POST that would turn the file tools off, with the given head lines.
std::string ConfigPost(const std::string& target, const std::string& lines,
                       const std::string& body = R"({"file_tools_enabled":false})",
                       const std::string& type = "application/json") {
  // The caller's lines must each end in CRLF, since Content-Type follows them directly.
  // Content-Length is counted from the body, 28 for the default one, so the framing is right and a
  // refusal comes from what the row sets out to test.
  return "POST " + target + " HTTP/1.1\r\n" + lines + "Content-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The expected replies also fix the order of the panel's checks. The form post has a foreign
// Origin, no token and a body that is not JSON, yet its answer is "Invalid origin", so Origin is
// judged before the other two. Moving that check would change the reply.
TEST_F(PanelAttackTest, ForgedRequestsChangeNothing) {
  // H and T are whole header lines with their CRLF, so a row can join them freely or drop one to
  // test its absence.
  const std::string p = P(), H = Host(), T = Token();
  // Only the text of this number matters, as the requests still go to the panel's own port. Port
  // 65535 falls back to 1 because 65536 is out of range.
  const std::string other = std::to_string(port == 65535 ? 1 : port + 1);
  // The row using this needs a lower-case letter in the token, since digits alone would come out
  // unchanged. The cast to unsigned char is there because toupper is undefined for negative values
  // other than EOF.
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The brackets balance, so the JSON is well formed and its depth of 30000 is what gets refused.
  // Wrapped as the value of "x" it comes to 60006 bytes, shorter than the 70000 of the chunked
  // row.
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');
  // Names the same setting as the JSON probe but is not JSON, so even with a valid token it must
  // end in 400.
  const std::string formBody = "file_tools_enabled=false";
  const std::string jsonBody = R"({"file_tools_enabled":false})";

  struct Case {
    std::string name, request;
    // The status alone is not enough: 403 answers a bad host, origin or token alike, and only the
    // body tells which check refused.
    int status;
    std::string body;  // exact body; JSON replies are compared whole
  };
  // Expected for a form body, for nesting that is too deep and for a body that is too long; the
  // closing newline is part of the exact comparison.
  const std::string kBadBody = "{\"ok\":false,\"message\":\"请求内容无效\"}\n";
  // Two Host headers, or none in HTTP/1.1, give a 400 about the request itself, while HTTP/1.0 may
  // omit Host and so reaches the panel's host check. An absolute target outranks a correct Host
  // header. Repeated Origin or token headers are refused though one copy is right. Chunk size
  // 11170 is hexadecimal for 70000, which the body fills exactly: 6 bytes, then 69992 times a,
  // then 2. In the row answered 200 only the first value, {}, is read, and it changes nothing.
  const std::vector<Case> cases = {
      // ---- Host
      {"another loopback address, right port", ConfigPost("/api/config", "Host: 127.0.0.2:" + p + "\r\n" + T), 403,
       "Invalid host\n"},
      {"localhost with another port", ConfigPost("/api/config", "Host: localhost:" + other + "\r\n" + T), 403,
       "Invalid host\n"},
      {"upper-case LOCALHOST", ConfigPost("/api/config", "Host: LOCALHOST:" + p + "\r\n" + T), 403, "Invalid host\n"},
      {"trailing dot", ConfigPost("/api/config", "Host: localhost.:" + p + "\r\n" + T), 403, "Invalid host\n"},
      {"userinfo before the host", ConfigPost("/api/config", "Host: evil.example@127.0.0.1:" + p + "\r\n" + T), 403,
       "Invalid host\n"},
      {"userinfo-like suffix", ConfigPost("/api/config", "Host: 127.0.0.1:" + p + "@evil.example\r\n" + T), 403,
       "Invalid host\n"},
      {"no port", ConfigPost("/api/config", "Host: 127.0.0.1\r\n" + T), 403, "Invalid host\n"},
      {"port with a leading zero", ConfigPost("/api/config", "Host: 127.0.0.1:0" + p + "\r\n" + T), 403,
       "Invalid host\n"},
      {"long form of ::1", ConfigPost("/api/config", "Host: [0:0:0:0:0:0:0:1]:" + p + "\r\n" + T), 403,
       "Invalid host\n"},
      {"no Host in HTTP/1.1", ConfigPost("/api/config", T), 400, "400 Bad Request: missing required Host header"},
      {"no Host in HTTP/1.0",
       "POST /api/config HTTP/1.0\r\n" + T + "Content-Length: " + std::to_string(jsonBody.size()) + "\r\n\r\n" + jsonBody,
       403, "Invalid host\n"},
      {"two Host headers, both allowed", ConfigPost("/api/config", H + "Host: localhost:" + p + "\r\n" + T), 400,
       "400 Bad Request: too many Host headers"},
      {"absolute-form target naming another host", ConfigPost("http://evil.example/api/config", H + T), 403,
       "Invalid host\n"},
      {"absolute-form target with another port", ConfigPost("http://127.0.0.1:" + other + "/api/config", H + T), 403,
       "Invalid host\n"},
      // ---- Origin
      {"a page on another loopback port", ConfigPost("/api/config", H + "Origin: http://127.0.0.1:" + other + "\r\n" + T),
       403, "Invalid origin\n"},
      {"https origin", ConfigPost("/api/config", H + "Origin: https://127.0.0.1:" + p + "\r\n" + T), 403,
       "Invalid origin\n"},
      {"own origin as a prefix", ConfigPost("/api/config", H + "Origin: http://127.0.0.1:" + p + ".evil.example\r\n" + T),
       403, "Invalid origin\n"},
      {"own origin as a suffix", ConfigPost("/api/config", H + "Origin: http://evil.example/http://127.0.0.1:" + p + "\r\n" + T),
       403, "Invalid origin\n"},
      {"own origin with a path", ConfigPost("/api/config", H + "Origin: http://127.0.0.1:" + p + "/\r\n" + T), 403,
       "Invalid origin\n"},
      {"upper-case scheme", ConfigPost("/api/config", H + "Origin: HTTP://127.0.0.1:" + p + "\r\n" + T), 403,
       "Invalid origin\n"},
      {"own origin first, a foreign one second",
       ConfigPost("/api/config", H + "Origin: http://127.0.0.1:" + p + "\r\nOrigin: http://evil.example\r\n" + T), 403,
       "Invalid origin\n"},
      {"a foreign origin first, own second",
       ConfigPost("/api/config", H + "Origin: http://evil.example\r\nOrigin: http://127.0.0.1:" + p + "\r\n" + T), 403,
       "Invalid origin\n"},
      // ---- token
      {"empty token", ConfigPost("/api/config", H + "X-Vantry-Token:\r\n"), 403, "Forbidden\n"},
      {"upper-case token", ConfigPost("/api/config", H + "X-Vantry-Token: " + upper + "\r\n"), 403, "Forbidden\n"},
      {"token with a blank inside", ConfigPost("/api/config", H + "X-Vantry-Token: " + token.substr(0, 24) + " " +
                                                              token.substr(24) + "\r\n"),
       403, "Forbidden\n"},
      {"token and more after a blank", ConfigPost("/api/config", H + "X-Vantry-Token: " + token + " x\r\n"), 403,
       "Forbidden\n"},
      {"token in the query", ConfigPost("/api/config?X-Vantry-Token=" + token + "&token=" + token, H), 403,
       "Forbidden\n"},
      {"token in a cookie", ConfigPost("/api/config", H + "Cookie: X-Vantry-Token=" + token + "\r\n"), 403,
       "Forbidden\n"},
      {"a wrong token first, the right one second",
       ConfigPost("/api/config", H + "X-Vantry-Token: " + std::string(48, '0') + "\r\n" + T), 403, "Forbidden\n"},
      {"the API through the assets prefix", "GET /assets/../api/status HTTP/1.1\r\n" + H + "Connection: close\r\n\r\n",
       404, "404 page not found\n"},
      // ---- cross-site simple requests (a form or a text/plain fetch from a web page)
      {"form post from a page on another loopback port",
       ConfigPost("/api/config", H + "Origin: http://127.0.0.1:" + other + "\r\n", formBody,
                  "application/x-www-form-urlencoded"),
       403, "Invalid origin\n"},
      {"text/plain JSON without Origin or token", ConfigPost("/api/config", H, jsonBody, "text/plain"), 403,
       "Forbidden\n"},
      {"form body with the token", ConfigPost("/api/config", H + T, formBody, "application/x-www-form-urlencoded"), 400,
       kBadBody},
      // ---- bodies
      {"nesting beyond the reader's depth", ConfigPost("/api/config", H + T, "{\"x\":" + deep + "}"), 400, kBadBody},
      {"chunked body over the limit",
       "POST /api/config HTTP/1.1\r\n" + H + T +
           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n11170\r\n" +
           "{\"x\":\"" + std::string(0x11170 - 8, 'a') + "\"}\r\n0\r\n\r\n",
       400, kBadBody},
      {"a second value after the first is never read",
       ConfigPost("/api/config", H + T, R"({} {"file_tools_enabled":false})"), 200,
       "{\"ok\":true,\"message\":\"设置已保存；控制面板端口修改在下次启动生效\"}\n"},
      {"quit with a foreign origin", "POST /api/app/quit HTTP/1.1\r\n" + H + "Origin: http://localhost:" + p + "\r\n" + T +
                                         "Content-Length: 2\r\nConnection: close\r\n\r\n{}",
       403, "Invalid origin\n"},
      {"service start with a foreign host", "POST /api/service/start HTTP/1.1\r\nHost: evil.example:" + p + "\r\n" + T +
                                                "Content-Length: 2\r\nConnection: close\r\n\r\n{}",
       403, "Invalid host\n"},
  };
  // Taken once, ahead of the loop, so a lasting change made by one row also fails the rows after
  // it; the first failing name is the one to look at.
  const State before = Now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string r = Send(c.request);
    EXPECT_EQ(nettest::StatusOf(r), c.status) << r;
    EXPECT_EQ(nettest::BodyOf(r), c.body);
    // Matters most for rows that carry the token in an odd place, such as the query, where an
    // error text could echo it.
    EXPECT_EQ(nettest::BodyOf(r).find(token), std::string::npos) << "the reply shows the token";
    EXPECT_TRUE(Now() == before) << "the attack changed something";
  }

  // The same probe with everything right does change the settings, so the
  // rows above could have seen a change.
  std::string ok = Send(ConfigPost("/api/config", H + T));
  EXPECT_EQ(nettest::StatusOf(ok), 200) << ok;
  // SetUp made sure the tools were on and the rows left them so, which makes this request the
  // cause. It has to come last, because afterwards the state no longer equals the one taken before
  // the loop.
  EXPECT_FALSE(manager->Get().FileToolsEnabled);
}


}  // namespace
