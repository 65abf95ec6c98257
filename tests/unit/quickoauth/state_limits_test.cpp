// The OAuth server's bounds under load and its state over time: floods of
// registrations and requests, many refreshes, how long registrations live,
// and what the token endpoint accepts. Requests arrive as the tunnel delivers
// them: on a connection from the program's own tunnel client, naming the
// requester in "Cf-Connecting-Ip".
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

#include "base/encoding.h"
#include "base/json.h"
#include "base/time.h"
#include "quickoauth/server.h"
#include "support/testsupport.h"
#include "unit/quickoauth/request_helpers.h"

namespace {

using namespace std::chrono_literals;
using oauthtest::QueryValue;
using oauthtest::StringBody;
using quickoauth::SysTime;

constexpr std::string_view kHost = "limits-test.trycloudflare.com";
const std::string kOrigin = "https://" + std::string(kHost);
const std::string kResource = kOrigin + "/s3cret";
const std::string kRedirect = "https://client.example.com/cb";
const std::string kVerifier = std::string(43, 'v');
constexpr std::string_view kTunnel = "127.0.0.1:40000";  // where the tunnel client connects from

std::string Str(const net::ResponseRecorder& r, std::string_view key) {
  auto v = base::json::Parse(r.Body());
  const base::json::Value* m = v ? v->Find(key) : nullptr;
  return m && m->IsString() ? m->AsString() : "";
}

std::string BasicHeader(const std::string& user, const std::string& pass) {
  std::string b64 = base::Base64URLEncode(user + ":" + pass);
  for (auto& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (b64.size() % 4) b64 += "=";
  return "Basic " + b64;
}

class StateLimits : public ::testing::Test {
 protected:
  StateLimits() { Make(); }

  // A server on the state file in dataDir (again): what a restart does.
  void Make() {
    auto s = quickoauth::Server::NewPersistentForProvider([] { return kResource; }, "quick", dataDir,
                                                          [this] { return now; });
    ASSERT_TRUE(s) << s.error().Text();
    srv = std::move(*s);
  }

  // `from` is the requester the tunnel names ("" for none); `peer` the
  // connection's own address.
  net::ResponseRecorder Call(const std::string& method, const std::string& target, const std::string& from,
                             net::Headers h = {}, const std::string& body = "", std::string_view peer = kTunnel) {
    h.Set("Host", kHost);
    if (!from.empty()) h.Set("Cf-Connecting-Ip", from);
    net::Request::Parts p;
    p.method = method;
    p.target = target;
    p.proto = "HTTP/1.1";
    p.host = std::string(kHost);
    p.remoteAddr = std::string(peer);
    p.fromRelay = peer == kTunnel;
    p.headers = std::move(h);
    p.contentLength = static_cast<std::int64_t>(body.size());
    p.ctx = base::Context::Background();
    p.body = std::make_shared<StringBody>(body);
    net::Request r(std::move(p));
    net::ResponseRecorder w;
    if (!srv->Handle(w, r)) srv->Wrap([](net::ResponseWriter& w2, net::Request&) { (void)w2.Write("endpoint"); })(w, r);
    return w;
  }

  net::ResponseRecorder Register(const std::string& from, const std::string& method = "none",
                                 std::string_view peer = kTunnel) {
    net::Headers h;
    h.Set("Content-Type", "application/json");
    return Call("POST", "/oauth/register", from, h,
                R"({"redirect_uris":[")" + kRedirect + R"("],"client_name":"c","token_endpoint_auth_method":")" +
                    method + R"("})",
                peer);
  }

  std::string RegisterId(const std::string& from) {
    auto r = Register(from);
    EXPECT_EQ(r.Status(), 201) << r.Body();
    return Str(r, "client_id");
  }

  net::ResponseRecorder Authorize(const std::string& clientId, const std::string& from) {
    return Call("GET",
                "/oauth/authorize?response_type=code&client_id=" + clientId + "&redirect_uri=" +
                    net::QueryEscape(kRedirect) + "&code_challenge=" + quickoauth::digest(kVerifier) +
                    "&code_challenge_method=S256&resource=" + net::QueryEscape(kResource),
                from);
  }

  // Walks a request of the client through the owner's approval to a code.
  std::string Code(const std::string& clientId, const std::string& from = "192.0.2.10") {
    auto start = Authorize(clientId, from);
    EXPECT_EQ(start.Status(), 303) << start.Body();
    std::string requestId = QueryValue(start.Result().Value("Location"), "request");
    EXPECT_TRUE(srv->Decide(requestId, true));
    auto back = Call("GET", "/oauth/authorize?request=" + requestId, from);
    return QueryValue(back.Result().Value("Location"), "code");
  }

  net::ResponseRecorder Form(const std::string& path, const std::string& form, net::Headers h = {},
                             const std::string& query = "") {
    h.Set("Content-Type", "application/x-www-form-urlencoded");
    return Call("POST", path + (query.empty() ? "" : "?" + query), "192.0.2.10", h, form);
  }

  net::ResponseRecorder Exchange(const std::string& clientId, const std::string& code) {
    return Form("/oauth/token", "grant_type=authorization_code&client_id=" + clientId + "&code=" + code +
                                    "&redirect_uri=" + net::QueryEscape(kRedirect) + "&code_verifier=" + kVerifier);
  }

  net::ResponseRecorder Refresh(const std::string& clientId, const std::string& refreshToken) {
    return Form("/oauth/token", "grant_type=refresh_token&client_id=" + clientId + "&refresh_token=" + refreshToken);
  }

  // Whether the client is registered: an unknown grant type gets past
  // client authentication only to be refused for what it asks.
  bool Known(const std::string& clientId) {
    return Form("/oauth/token", "grant_type=x&client_id=" + clientId).Body() ==
           "{\"error\":\"unsupported_grant_type\"}\n";
  }

  int Bearer(const std::string& token) {
    net::Headers h;
    h.Set("Authorization", "Bearer " + token);
    return Call("POST", "/s3cret", "192.0.2.10", h).Status();
  }

  testsupport::IsolatedSettings settings;
  std::string dataDir = settings.tmp / "data";
  SysTime now = std::chrono::system_clock::now();
  std::unique_ptr<quickoauth::Server> srv;
};

// Registrations that never got tokens are counted per requester: one address
// (for IPv6 its /64) flooding the endpoint is refused while others still
// register. The tunnel's word on the requester counts only on a connection
// from the tunnel client; requests that name nobody count as one requester.
TEST_F(StateLimits, AFloodOfRegistrationsFromOneAddressLeavesOthersRoom) {
  struct Case {
    const char* name;
    std::function<std::string(int)> flood;  // the requester of the i-th registration
    std::string_view peer;
    std::size_t accepted;  // of kMaxClientsPerAddress + 1 attempts
    std::string other;     // a requester that must still get through
  };
  const std::size_t limit = quickoauth::kMaxClientsPerAddress;
  const std::vector<Case> cases = {
      {"one IPv4 address", [](int) { return std::string("198.51.100.7"); }, kTunnel, limit, "198.51.100.8"},
      {"one IPv6 network in all spellings",
       [](int i) {
         const std::string last = "fff" + std::string(1, "0123456789abcdef"[i % 16]);
         switch (i % 4) {
           case 0:
             return "2001:db8:7:7::" + last;
           case 1:
             return "2001:DB8:7:7:0:0:0:" + last;
           case 2:
             return "2001:0db8:0007:0007:ffff::" + last;
           default:
             return "2001:db8:7:7:1:2:3:" + last;
         }
       },
       kTunnel, limit, "2001:db8:7:8::1"},
      {"a header on a connection not from loopback", [](int i) { return "203.0.113." + std::to_string(i + 1); },
       "192.0.2.50:1000", limit, "203.0.113.200"},
      {"a tunnel that names nobody", [](int) { return std::string(); }, kTunnel, limit, "198.51.100.9"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::size_t accepted = 0;
    for (std::size_t i = 0; i <= limit; ++i) {
      auto r = Register(tc.flood(static_cast<int>(i)), "none", tc.peer);
      if (r.Status() == 201) {
        ++accepted;
      } else {
        EXPECT_EQ(r.Status(), 429);
        EXPECT_EQ(r.Body(), "{\"error\":\"registration_limit\"}\n");
      }
    }
    EXPECT_EQ(accepted, tc.accepted);
    EXPECT_EQ(Register(tc.other).Status(), 201);
  }

  // A registration the owner let in no longer counts against its address.
  std::string approved = RegisterId("198.51.100.20");
  ASSERT_EQ(Exchange(approved, Code(approved)).Status(), 200);
  for (std::size_t i = 0; i < quickoauth::kMaxClientsPerAddress; ++i) {
    ASSERT_EQ(Register("198.51.100.20").Status(), 201) << i;
  }
  EXPECT_EQ(Register("198.51.100.20").Status(), 429);
}

// A full table makes room for a newcomer: the oldest registration never given
// tokens goes, one without a request of its own before one with, so a flood
// from many addresses costs a newcomer nothing. Only a table of registrations
// that all have tokens refuses.
TEST_F(StateLimits, AFullTableMakesRoomWithItsOldestUnapprovedRegistration) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < quickoauth::kMaxClients; ++i) {
    ids.push_back(RegisterId("198.51." + std::to_string(i / quickoauth::kMaxClientsPerAddress) + ".1"));
    now += 1s;
  }
  ASSERT_EQ(Authorize(ids[1], "198.51.0.1").Status(), 303);  // the second has a request open
  EXPECT_EQ(Register("192.0.2.99").Status(), 201);
  EXPECT_FALSE(Known(ids[0]));
  EXPECT_EQ(Register("192.0.2.98").Status(), 201);
  EXPECT_TRUE(Known(ids[1]));
  EXPECT_FALSE(Known(ids[2]));
  EXPECT_TRUE(Known(ids[3]));

  // Every registration has been given tokens: nobody is pushed out.
  auto doc = base::json::Parse(srv->snapshot());
  ASSERT_TRUE(doc);
  for (auto& [table, records] : doc->Members()) {
    if (table != "clients") continue;
    for (auto& [id, c] : records.Members()) {
      for (auto& [field, value] : c.Members()) {
        if (field == "Approved") value = base::json::Value::Bool(true);
      }
    }
  }
  ASSERT_TRUE(srv->restore(base::json::Write(*doc)));
  EXPECT_EQ(Register("192.0.2.97").Body(), "{\"error\":\"registration_limit\"}\n");
}

// Open requests are bounded per client and per address, so the owner's own
// request goes through a flood of others; the table limit is the last line.
TEST_F(StateLimits, AFloodOfRequestsLeavesTheOwnerRoom) {
  auto refused = [](const net::ResponseRecorder& r) { return r.Body() == "{\"error\":\"authorization_limit\"}\n"; };
  // One client, from ever new addresses.
  std::string bot = RegisterId("198.51.100.1");
  for (std::size_t i = 0; i < quickoauth::kMaxGrantsPerClient; ++i) {
    ASSERT_EQ(Authorize(bot, "198.51.100." + std::to_string(i + 1)).Status(), 303) << i;
  }
  EXPECT_TRUE(refused(Authorize(bot, "198.51.100.99")));
  // One address, through ever new clients.
  std::vector<std::string> flood;
  for (std::size_t i = 0; i < quickoauth::kMaxGrantsPerAddress; ++i) {
    if (i % quickoauth::kMaxGrantsPerClient == 0) flood.push_back(RegisterId("203.0.113.5"));
    ASSERT_EQ(Authorize(flood.back(), "203.0.113.5").Status(), 303) << i;
  }
  EXPECT_TRUE(refused(Authorize(RegisterId("203.0.113.5"), "203.0.113.5")));
  // The owner, elsewhere, gets through and gets tokens.
  std::string owner = RegisterId("192.0.2.77");
  std::string code = Code(owner, "192.0.2.77");
  ASSERT_FALSE(code.empty());
  EXPECT_EQ(Exchange(owner, code).Status(), 200);
  // Many addresses with a client each fill the table: the oldest request
  // still waiting gives way to each newcomer, and its page reads as expired.
  now += 1s;
  std::string firstPage = QueryValue(Authorize(RegisterId("198.51.101.200"), "198.51.101.200").Result().Value("Location"),
                                     "request");
  for (int i = 0; i < 64; ++i) {
    now += 1s;
    std::string from = "198.51.101." + std::to_string(i + 1);
    ASSERT_EQ(Authorize(RegisterId(from), from).Status(), 303) << i;
  }
  EXPECT_EQ(srv->Pending().size(), quickoauth::kMaxGrants);
  EXPECT_EQ(Call("GET", "/oauth/authorize?request=" + firstPage, "198.51.101.200").Body(),
            "{\"error\":\"expired_authorization_request\"}\n");
}

// A denied request counts against no limit from the moment of the denial: its
// requester may ask again at once, and a full table gives up denied requests
// before any that still wait. Until its slot is needed, its page still learns
// of the denial.
TEST_F(StateLimits, ADeniedRequestStopsCountingAtOnce) {
  auto requestOf = [](const net::ResponseRecorder& r) { return QueryValue(r.Result().Value("Location"), "request"); };
  std::vector<std::string> pages;
  for (std::size_t i = 0; i < quickoauth::kMaxGrantsPerAddress; ++i) {
    auto r = Authorize(RegisterId("203.0.113.9"), "203.0.113.9");
    ASSERT_EQ(r.Status(), 303) << i;
    pages.push_back(requestOf(r));
  }
  EXPECT_EQ(Authorize(RegisterId("203.0.113.10"), "203.0.113.9").Status(), 429);
  ASSERT_TRUE(srv->Decide(pages[0], false));
  EXPECT_EQ(Authorize(RegisterId("203.0.113.10"), "203.0.113.9").Status(), 303);
  auto told = Call("GET", "/oauth/authorize?request=" + pages[0], "203.0.113.9");
  EXPECT_EQ(told.Status(), 302);
  EXPECT_EQ(QueryValue(told.Result().Value("Location"), "error"), "access_denied");

  // Fill the table from other addresses, deny one that is not the oldest: the
  // next newcomer takes the denied one's slot, not the oldest waiting one's.
  std::vector<std::string> others;
  for (int i = 0; srv->Pending().size() < quickoauth::kMaxGrants; ++i) {
    std::string from = "198.51.102." + std::to_string(i + 1);
    auto r = Authorize(RegisterId(from), from);
    ASSERT_EQ(r.Status(), 303) << i;
    others.push_back(requestOf(r));
  }
  ASSERT_TRUE(srv->Decide(others.back(), false));
  ASSERT_EQ(Authorize(RegisterId("192.0.2.60"), "192.0.2.60").Status(), 303);
  EXPECT_EQ(Call("GET", "/oauth/authorize?request=" + others.back(), "198.51.102.1").Body(),
            "{\"error\":\"expired_authorization_request\"}\n");
  EXPECT_EQ(Call("GET", "/oauth/authorize?request=" + pages[1], "203.0.113.9").Status(), 200);  // still waiting
}

// A registration that never got tokens is gone within minutes, unless a
// request of its own is still open; what registration says of its end is
// true; a client that gets tokens stays while it is used.
TEST_F(StateLimits, HowLongARegistrationLives) {
  SysTime registered = now;
  auto reg = Register("198.51.100.1", "client_secret_post");
  ASSERT_EQ(reg.Status(), 201);
  std::string idle = Str(reg, "client_id");
  auto doc = base::json::Parse(reg.Body());
  std::int64_t endsAt = doc->Find("client_secret_expires_at")->AsInt64().value_or(0);
  SysTime end{std::chrono::seconds(endsAt)};
  EXPECT_GT(end, registered);
  EXPECT_LE(end - registered, 15min);

  std::string waiting = RegisterId("198.51.100.2");
  now = end - 1min;
  ASSERT_EQ(Authorize(waiting, "198.51.100.2").Status(), 303);  // open until end + 9 min

  now = end - 1s;
  EXPECT_EQ(
      Form("/oauth/token", "grant_type=x&client_id=" + idle + "&client_secret=" + Str(reg, "client_secret")).Body(),
      "{\"error\":\"unsupported_grant_type\"}\n");
  now = end;
  EXPECT_EQ(
      Form("/oauth/token", "grant_type=x&client_id=" + idle + "&client_secret=" + Str(reg, "client_secret")).Status(),
      401);
  EXPECT_TRUE(Known(waiting));

  // The owner approves late; the client collects its tokens and stays.
  now = end + 8min;
  auto pending = srv->Pending();
  ASSERT_EQ(pending.size(), 1u);
  ASSERT_TRUE(srv->Decide(pending[0].id, true));
  auto back = Call("GET", "/oauth/authorize?request=" + pending[0].id, "198.51.100.2");
  auto tokens = Exchange(waiting, QueryValue(back.Result().Value("Location"), "code"));
  ASSERT_EQ(tokens.Status(), 200) << tokens.Body();
  now += 1h;
  EXPECT_TRUE(Known(waiting));

  // Used about daily, it keeps working well past a day.
  std::string refresh = Str(tokens, "refresh_token");
  for (int day = 1; day <= 3; ++day) {
    SCOPED_TRACE(day);
    now += 20h;
    auto r = Refresh(waiting, refresh);
    ASSERT_EQ(r.Status(), 200) << r.Body();
    refresh = Str(r, "refresh_token");
    EXPECT_EQ(Bearer(Str(r, "access_token")), 200);
    EXPECT_EQ(Authorize(waiting, "198.51.100.2").Status(), 303);
  }
  // Left unused, it goes in the end.
  now += quickoauth::kClientIdleLife;
  EXPECT_FALSE(Known(waiting));
}

// Redeemed refresh tokens do not fill the tables: one client refreshing
// hundreds of times leaves others able to get tokens, keeps only its newest
// access tokens, and a redeemed token that comes back still ends its family
// (also after a restart).
TEST_F(StateLimits, ManyRefreshesLeaveRoomAndReuseStillRevokes) {
  std::string busy = RegisterId("198.51.100.1");
  auto first = Exchange(busy, Code(busy));
  ASSERT_EQ(first.Status(), 200);
  std::string refresh = Str(first, "refresh_token"), previous, access, olderAccess, oldestAccess;
  for (int i = 0; i < 600; ++i) {
    now += 1s;
    auto r = Refresh(busy, refresh);
    ASSERT_EQ(r.Status(), 200) << i << " " << r.Body();
    previous = std::exchange(refresh, Str(r, "refresh_token"));
    oldestAccess = std::exchange(olderAccess, std::exchange(access, Str(r, "access_token")));
  }
  EXPECT_EQ(Bearer(access), 200);
  EXPECT_EQ(Bearer(olderAccess), 200);  // requests in flight may still carry it
  EXPECT_EQ(Bearer(oldestAccess), 401);

  std::string other = RegisterId("198.51.100.2");
  auto theirs = Exchange(other, Code(other));
  ASSERT_EQ(theirs.Status(), 200) << theirs.Body();
  EXPECT_EQ(Refresh(other, Str(theirs, "refresh_token")).Status(), 200);

  Make();
  auto reuse = Refresh(busy, previous);
  EXPECT_EQ(reuse.Body(), "{\"error\":\"invalid_grant\"}\n");
  EXPECT_EQ(Bearer(access), 401);
  EXPECT_EQ(Refresh(busy, refresh).Status(), 400);
  // Another client's copy of the token ends nothing.
  std::string stranger = RegisterId("198.51.100.3");
  auto mine = Exchange(stranger, Code(stranger));
  auto next = Refresh(stranger, Str(mine, "refresh_token"));
  ASSERT_EQ(next.Status(), 200);
  EXPECT_EQ(Refresh(busy, Str(mine, "refresh_token")).Status(), 400);
  EXPECT_EQ(Bearer(Str(next, "access_token")), 200);
}

// A client's families are bounded: a new one pushes out the one refreshed
// least recently, and other clients' families are untouched.
TEST_F(StateLimits, AClientsFamiliesAreBounded) {
  std::string other = RegisterId("198.51.100.9");
  auto theirs = Exchange(other, Code(other));
  std::string id = RegisterId("198.51.100.1");
  std::vector<std::string> access, refresh;
  for (std::size_t i = 0; i <= quickoauth::kMaxFamiliesPerClient; ++i) {
    now += 1s;
    auto t = Exchange(id, Code(id));
    ASSERT_EQ(t.Status(), 200) << i << " " << t.Body();
    access.push_back(Str(t, "access_token"));
    refresh.push_back(Str(t, "refresh_token"));
    if (i + 1 == quickoauth::kMaxFamiliesPerClient) {  // refreshed, the first is no longer the least recently used
      auto r = Refresh(id, refresh[0]);
      access[0] = Str(r, "access_token");
      refresh[0] = Str(r, "refresh_token");
    }
  }
  EXPECT_EQ(Bearer(access[0]), 200);
  EXPECT_EQ(Bearer(access[1]), 401);
  EXPECT_EQ(Refresh(id, refresh[1]).Status(), 400);
  for (std::size_t i = 2; i < access.size(); ++i) EXPECT_EQ(Bearer(access[i]), 200) << i;
  EXPECT_EQ(Bearer(Str(theirs, "access_token")), 200);
}

// A code that comes back after its exchange ends the tokens that exchange
// gave, also after a restart.
TEST_F(StateLimits, AReplayedCodeRevokesTheFirstExchange) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "after a restart" : "at once");
    std::string id = RegisterId("198.51.100.1");
    std::string code = Code(id);
    auto tokens = Exchange(id, code);
    ASSERT_EQ(tokens.Status(), 200);
    EXPECT_EQ(Bearer(Str(tokens, "access_token")), 200);
    if (restart) Make();
    EXPECT_EQ(Exchange(id, code).Body(), "{\"error\":\"invalid_grant\"}\n");
    EXPECT_EQ(Bearer(Str(tokens, "access_token")), 401);
    EXPECT_EQ(Refresh(id, Str(tokens, "refresh_token")).Status(), 400);
  }
  // Sent by another client, the code ends nothing.
  std::string id = RegisterId("198.51.100.1"), other = RegisterId("198.51.100.2");
  std::string code = Code(id);
  auto tokens = Exchange(id, code);
  EXPECT_EQ(Exchange(other, code).Status(), 400);
  EXPECT_EQ(Bearer(Str(tokens, "access_token")), 200);
}

// The token endpoint reads its parameters from the body only; the same
// values in the URL's query count for nothing.
TEST_F(StateLimits, TheTokenEndpointIgnoresTheQuery) {
  auto reg = Register("198.51.100.1", "client_secret_post");
  std::string id = Str(reg, "client_id"), secret = Str(reg, "client_secret");
  std::string code = Code(id);
  std::string good = "grant_type=authorization_code&client_id=" + id + "&client_secret=" + secret + "&code=" + code +
                     "&redirect_uri=" + net::QueryEscape(kRedirect) + "&code_verifier=" + kVerifier;
  auto without = [&](const std::string& key) {
    std::string form = good;
    auto at = form.find("&" + key + "=");
    auto end = form.find('&', at + 1);
    std::string pair = form.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    form.erase(at, pair.size() + 1);
    return std::pair{form, pair};
  };
  struct Case {
    const char* key;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"client_secret", "invalid_client"},
      {"code", "invalid_grant"},
      {"code_verifier", "invalid_grant"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key);
    auto [form, pair] = without(tc.key);
    EXPECT_EQ(Form("/oauth/token", form, {}, pair).Body(), "{\"error\":\"" + tc.error + "\"}\n");
  }
  EXPECT_EQ(Form("/oauth/token", good, {}, "bad=%zz").Status(), 200);  // a query is not even parsed
}

// A client that fails HTTP Basic authentication is told the scheme; one that
// put its credentials in the form is not challenged.
TEST_F(StateLimits, AFailedBasicAuthenticationIsChallenged) {
  auto basic = Register("198.51.100.1", "client_secret_basic");
  auto post = Register("198.51.100.1", "client_secret_post");
  struct Case {
    const char* name;
    std::string path, form, authorization, challenge;
  };
  const std::vector<Case> cases = {
      {"wrong secret", "/oauth/token", "grant_type=x", BasicHeader(Str(basic, "client_id"), "nope"),
       "Basic realm=\"oauth\""},
      {"unknown client", "/oauth/revoke", "token=t", BasicHeader("NOPE", "x"), "Basic realm=\"oauth\""},
      {"not Basic", "/oauth/token", "grant_type=x&client_id=" + Str(basic, "client_id"), "Bearer abc",
       "Basic realm=\"oauth\""},
      {"form secret wrong", "/oauth/token", "grant_type=x&client_id=" + Str(post, "client_id") + "&client_secret=nope",
       "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    net::Headers h;
    if (!tc.authorization.empty()) h.Set("Authorization", tc.authorization);
    auto r = Form(tc.path, tc.form, h);
    EXPECT_EQ(r.Status(), 401);
    EXPECT_EQ(r.Body(), "{\"error\":\"invalid_client\"}\n");
    EXPECT_EQ(r.Result().Value("WWW-Authenticate"), tc.challenge);
  }
  net::Headers h;
  h.Set("Authorization", BasicHeader(Str(basic, "client_id"), Str(basic, "client_secret")));
  auto ok = Form("/oauth/token", "grant_type=x", h);
  EXPECT_EQ(ok.Body(), "{\"error\":\"unsupported_grant_type\"}\n");
  EXPECT_FALSE(ok.Result().Has("WWW-Authenticate"));
}

// A state file of the earlier layout (redeemed refresh tokens kept as records
// marked Used, none of the newer members) still loads, and a redeemed token
// from it still ends its family.
TEST_F(StateLimits, AnEarlierStateFileStillLoads) {
  const std::string until = base::FormatRFC3339(now + 1h);
  auto cred = [&](bool used) {
    return R"({"Client":"C1","Resource":")" + kResource + R"(","Family":"F1","Expires":")" + until + R"(","Used":)" +
           (used ? "true" : "false") + "}";
  };
  const std::string doc =
      R"({"version":1,"provider":"quick","clients":{"C1":{"Name":"old","Method":"none","SecretHash":")" +
      quickoauth::digest("") + R"(","Resource":")" + kResource + R"(","Redirects":[")" + kRedirect +
      R"("],"Expires":")" + until + R"("}},"grants":{},"codes":{},"access":{")" + quickoauth::digest("access-1") +
      R"(":)" + cred(false) + R"(},"refresh":{")" + quickoauth::digest("refresh-0") + R"(":)" + cred(true) + R"(,")" +
      quickoauth::digest("refresh-1") + R"(":)" + cred(false) + R"(},"revoked":{}})";
  ASSERT_TRUE(srv->restore(doc));
  EXPECT_EQ(Bearer("access-1"), 200);
  auto r = Refresh("C1", "refresh-1");
  ASSERT_EQ(r.Status(), 200) << r.Body();
  EXPECT_EQ(Refresh("C1", "refresh-0").Body(), "{\"error\":\"invalid_grant\"}\n");
  EXPECT_EQ(Bearer(Str(r, "access_token")), 401);
  EXPECT_EQ(Bearer("access-1"), 401);

  // Newer members that do not decode are refused like any other.
  const std::string tables = R"("clients":{},"grants":{},"codes":{},"access":{},"refresh":{},"revoked":{})";
  std::string tooMany = R"("d")";
  for (std::size_t i = 0; i < quickoauth::kMaxRetiredPerFamily; ++i) tooMany += R"(,"d")";
  const std::string head = R"({"version":1,"provider":"quick",)";
  const std::vector<std::string> bad = {
      head + tables + R"(,"retired":[]})",
      head + tables + R"(,"retired":{"F":{"Digests":"d"}}})",
      head + tables + R"(,"retired":{"F":{"Digests":[)" + tooMany + "]}}}",
      head + R"("clients":{"c":{"Approved":"yes"}},"grants":{},"codes":{},"access":{},"refresh":{},"revoked":{}})",
      head + R"("clients":{},"grants":{},"codes":{"d":{"Family":7}},"access":{},"refresh":{},"revoked":{}})",
  };
  for (const auto& broken : bad) {
    SCOPED_TRACE(broken);
    EXPECT_FALSE(srv->restore(broken));
  }
}

}  // namespace
