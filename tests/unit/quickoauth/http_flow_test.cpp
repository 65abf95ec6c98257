// The flow over real HTTP on loopback, the way a tunnel delivers it: the
// public host in the Host header, our server and client in between.
#include <gtest/gtest.h>

#include <future>

#include "base/json.h"
#include "net/client.h"
#include "net/server.h"
#include "quickoauth/server.h"
#include "support/testsupport.h"

namespace {

// Stands in the Host header, in the resource address and in the authorize query. The server
// compares these with one another, so all are built from this constant while the bytes travel over
// loopback.
constexpr std::string_view kHost = "loop-back.trycloudflare.com";

// Each step feeds the next: registration gives id and secret, the authorize redirect gives the
// waiting address, the decision releases the code, and code plus verifier buy the access token.
TEST(OAuthOverHTTP, RegisterAuthorizeApproveExchangeAndCall) {
  testsupport::IsolatedSettings settings;
  auto made = quickoauth::Server::NewPersistentForProvider(
      [] { return "https://" + std::string(kHost) + "/mcp-secret"; }, "quick", settings.tmp / "data");
  ASSERT_TRUE(made) << made.error().Text();
  auto& oauth = **made;
  auto endpoint = oauth.Wrap([](net::ResponseWriter& w, net::Request& r) { (void)w.Write("tools for " + r.Path()); });
  // One port serves both: Handle returns false for a path outside the OAuth routes, and the
  // wrapped endpoint then answers after its bearer check.
  net::Server srv([&](net::ResponseWriter& w, net::Request& r) {
    if (!oauth.Handle(w, r)) endpoint(w, r);
  });
  // Port 0 lets the system pick a free port. Addr gives the real one and has to be read before the
  // listener is moved away.
  auto l = net::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string base = "http://" + l->Addr();
  // Serve blocks, so it needs a thread of its own; a deferred task would not start before wait.
  // The lambda is mutable because it moves the listener on.
  auto serving = std::async(std::launch::async, [&, l = std::move(*l)]() mutable { return srv.Serve(std::move(l)); });

  net::Client client;
  auto ctx = base::Context::Background();
  net::Headers h;
  h.Set("Host", kHost);
  // Both helpers hold h by reference, so a header set later goes out with the calls after it.
  auto get = [&](const std::string& path) { return client.Get(ctx, base + path, h); };
  auto post = [&](const std::string& path, const std::string& type, const std::string& body) {
    return client.Post(ctx, base + path, type, body, h);
  };

  auto meta = get("/.well-known/oauth-protected-resource/mcp-secret");
  ASSERT_TRUE(meta) << meta.error().Text();
  EXPECT_EQ(meta->status, 200);
  EXPECT_NE(meta->body.find("\"resource\":\"https://loop-back.trycloudflare.com/mcp-secret\""), std::string::npos);

  auto reg = post("/oauth/register", "application/json",
                  R"({"redirect_uris":["https://app.example.com/back"],"client_name":"loop","token_endpoint_auth_method":"client_secret_post"})");
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->status, 201) << reg->body;
  auto doc = *base::json::Parse(reg->body);
  std::string id = doc.Find("client_id")->AsString(), secret = doc.Find("client_secret")->AsString();

  // The challenge carries only the digest of this text; the token request must send the text
  // itself.
  std::string verifier(64, 'q');
  auto start = get("/oauth/authorize?response_type=code&client_id=" + id +
                   "&redirect_uri=https%3A%2F%2Fapp.example.com%2Fback&code_challenge=" + quickoauth::digest(verifier) +
                   "&code_challenge_method=S256&state=s1&resource=" +
                   net::QueryEscape("https://" + std::string(kHost) + "/mcp-secret"));
  ASSERT_TRUE(start);
  ASSERT_EQ(start->status, 303);  // not followed: the client sees the redirect itself
  std::string waiting = start->headers.Value("Location");
  EXPECT_EQ(get(waiting)->status, 200);
  auto pending = oauth.Pending();
  ASSERT_EQ(pending.size(), 1u);
  ASSERT_TRUE(oauth.Decide(pending[0].id, true));
  auto back = get(waiting);
  ASSERT_EQ(back->status, 302);
  std::string location = back->headers.Value("Location");
  auto query = *net::ParseQuery(location.substr(location.find('?') + 1));
  std::string code;
  for (auto& [k, v] : query) {
    if (k == "code") code = v;
  }
  ASSERT_FALSE(code.empty()) << location;

  auto tok = post("/oauth/token", "application/x-www-form-urlencoded",
                  "grant_type=authorization_code&code=" + code + "&client_id=" + id + "&client_secret=" + secret +
                      "&redirect_uri=https%3A%2F%2Fapp.example.com%2Fback&code_verifier=" + verifier);
  ASSERT_TRUE(tok);
  ASSERT_EQ(tok->status, 200) << tok->body;
  std::string access = base::json::Parse(tok->body)->Find("access_token")->AsString();

  // Sent before h has an Authorization header, so the same call shows both outcomes.
  auto denied = post("/mcp-secret", "application/json", "{}");
  EXPECT_EQ(denied->status, 401);
  h.Set("Authorization", "Bearer " + access);
  auto call = post("/mcp-secret", "application/json", "{}");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->status, 200);
  EXPECT_EQ(call->body, "tools for /mcp-secret");

  // Close has to come first: wait returns only once Serve has ended.
  srv.Close();
  serving.wait();
}

}  // namespace
