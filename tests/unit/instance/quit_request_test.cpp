// The polite quit request against a control panel on loopback: what the page
// must hold, what the quit request carries, which answers count as accepted,
// and a page longer than what is looked at.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "base/context.h"
#include "instance/internal.h"
#include "unit/instance/fixtures.h"

namespace {

using namespace std::chrono_literals;
using instancetest::kToken;

// The page is recognised by this tag: the cases that lack it, or that carry another content value,
// expect no quit request at all.
const std::string kTag = R"(<meta name="application-name" content="Veldrin">)";

// Exactly ten characters follow the token's closing quote here, a count EndingAt relies on.
std::string Script(const std::string& token) { return "<script>const vantryToken = \"" + token + "\";</script>"; }

// A page whose token match (up to its closing quote) ends with byte `end`.
std::string EndingAt(std::size_t end) {
  const std::string script = Script(kToken);
  // Ten bytes follow the closing quote, so the page is end + 10 bytes long and, counting from 1,
  // the quote is byte end. For 262144 the page has 262154 bytes. The padding is computed unsigned:
  // if end + 10 were smaller than the tag and script together, it would wrap round to a huge
  // count.
  const std::size_t afterQuote = std::string_view(";</script>").size();
  return kTag + std::string(end + afterQuote - kTag.size() - script.size(), ' ') + script;
}

// The designated initialisers in Cases must follow this field order. A case that leaves out
// accepted or quitCalled gets false.
struct PanelCase {
  const char* name;
  int pageStatus = 200;
  std::string page;
  int quitStatus = 200;
  std::string quitBody = "{}";
  bool accepted;
  // Kept apart from accepted because a false result has two causes: the page was turned down and
  // nothing was posted, or the quit was posted and its answer, such as 403, did not count.
  bool quitCalled;
};

std::vector<PanelCase> Cases() {
  const std::string good = "<html><head>" + kTag + "</head><body>" + Script(kToken) + "</body></html>";
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  // A page status of 203 is turned down although it is a success code, while the quit may answer
  // 200 or 204. The last four cases pin the limit on the page: the token match, closing quote
  // included, must lie within the first 262144 bytes.
  return {
      {.name = "accepted", .page = good, .accepted = true, .quitCalled = true},
      {.name = "no content", .page = good, .quitStatus = 204, .quitBody = "", .accepted = true, .quitCalled = true},
      {.name = "long quit answer", .page = good, .quitBody = std::string(100000, 'z'), .accepted = true,
       .quitCalled = true},
      {.name = "refused", .page = good, .quitStatus = 403, .accepted = false, .quitCalled = true},
      {.name = "quit redirected", .page = good, .quitStatus = 302, .accepted = false, .quitCalled = true},
      {.name = "page not 200", .pageStatus = 203, .page = good, .accepted = false, .quitCalled = false},
      {.name = "page redirected", .pageStatus = 302, .page = good, .accepted = false, .quitCalled = false},
      {.name = "no application tag", .page = "<html>" + Script(kToken) + "</html>", .accepted = false,
       .quitCalled = false},
      {.name = "other application",
       .page = R"(<meta name="application-name" content="Other">)" + Script(kToken),
       .accepted = false,
       .quitCalled = false},
      {.name = "upper-case token", .page = kTag + Script(upper), .accepted = false, .quitCalled = false},
      {.name = "short token", .page = kTag + Script(std::string(kToken).substr(1)), .accepted = false,
       .quitCalled = false},
      {.name = "longer page, all that counts early",
       .page = kTag + Script(kToken) + std::string(300000, ' '),
       .accepted = true,
       .quitCalled = true},
      {.name = "token only after 262144 bytes",
       .page = kTag + std::string(262144, ' ') + Script(kToken),
       .accepted = false,
       .quitCalled = false},
      {.name = "token's closing quote is byte 262144",
       .page = EndingAt(262144),
       .accepted = true,
       .quitCalled = true},
      {.name = "token's closing quote is byte 262145",
       .page = EndingAt(262145),
       .accepted = false,
       .quitCalled = false},
  };
}

TEST(RequestQuit, PanelAnswers) {
  for (const auto& c : Cases()) {
    std::mutex mu;
    struct {
      int quits = 0;
      std::string token, contentType, body;
    } seen;
    instancetest::LoopbackServer panel([&](net::ResponseWriter& w, net::Request& r) {
      if (r.Method() == "GET" && r.Path() == "/") {
        // The redirect leads to a page with a valid tag and token, so a client that followed it
        // would go on to post the quit and break the expected count of zero.
        if (c.pageStatus == 302) w.Header().Set("Location", "/elsewhere");
        w.WriteHeader(c.pageStatus);
        (void)w.Write(c.page);
        return;
      }
      if (r.Method() == "GET" && r.Path() == "/elsewhere") {
        (void)w.Write(kTag + Script(kToken));
        return;
      }
      if (r.Method() == "POST" && r.Path() == "/api/app/quit") {
        auto body = r.ReadBody(1 << 20);
        {
          std::lock_guard l(mu);
          ++seen.quits;
          seen.token = r.Header().Value("X-Vantry-Token");
          seen.contentType = r.Header().Value("Content-Type");
          // A failed read is stored as its error text in angle brackets, so the comparison with
          // "{}" below fails and shows the cause.
          seen.body = body ? *body : "<" + body.error().Text() + ">";
        }
        if (c.quitStatus == 302) w.Header().Set("Location", "/quit-elsewhere");
        w.WriteHeader(c.quitStatus);
        if (!c.quitBody.empty()) (void)w.Write(c.quitBody);
        return;
      }
      net::NotFound(w, r);
    });
    // A wide limit: on a loaded machine the answer, not the clock, must decide.
    EXPECT_EQ(instance::requestQuit(base::Context::Background(), panel.Addr(), 30s), c.accepted) << c.name;
    // Taken after panel is declared, so it is released before the server is destroyed and a
    // handler waiting for mu cannot be left blocked.
    std::lock_guard l(mu);
    // An exact count, so a repeated quit request fails the case as well as a missing one.
    EXPECT_EQ(seen.quits, c.quitCalled ? 1 : 0) << c.name;
    if (c.quitCalled) {
      EXPECT_EQ(seen.token, kToken) << c.name;
      EXPECT_EQ(seen.contentType, "application/json") << c.name;
      EXPECT_EQ(seen.body, "{}") << c.name;
    }
  }
}

TEST(RequestQuit, FalseWithoutAPanelOrAContext) {
  // A port nobody listens on any more.
  std::string addr;
  {
    // The listener goes away at the end of this block, leaving only its address, which nothing
    // then answers.
    auto l = net::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    addr = l->Addr();
  }
  EXPECT_FALSE(instance::requestQuit(base::Context::Background(), addr));

  int gets = 0;
  std::mutex mu;
  // Counts requests of every method and path and offers a valid page, so the page gives no reason
  // for the false result below.
  instancetest::LoopbackServer panel([&](net::ResponseWriter& w, net::Request&) {
    std::lock_guard l(mu);
    ++gets;
    (void)w.Write(kTag + Script(kToken));
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(instance::requestQuit(ctx, panel.Addr()));
  std::lock_guard l(mu);
  EXPECT_EQ(gets, 0) << "an ended context sends nothing";
}

}  // namespace
