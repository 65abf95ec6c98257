// The OAuth state file under faults from outside: a disk that fills up and a
// process killed in the middle of a save.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>

#include "base/json.h"
#include "quickoauth/server.h"
#include "secretstore/secretstore.h"
#include "support/faults.h"
#include "support/testsupport.h"

namespace {

using testsupport::ListDir;
using testsupport::ReadFile;

constexpr std::string_view kHost = "abc-def.trycloudflare.com";
const std::string kResource = "https://" + std::string(kHost) + "/s3cret";
const std::string kRedirect = "https://client.example.com/cb";

std::unique_ptr<quickoauth::Server> Load(const std::string& dataDir) {
  auto s = quickoauth::Server::NewPersistentForProvider([] { return kResource; }, "quick", dataDir);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

net::ResponseRecorder Call(quickoauth::Server& srv, const std::string& method, const std::string& target,
                           const std::string& body = "") {
  net::Headers h;
  h.Set("Host", std::string(kHost));
  h.Set("Content-Type", "application/json");
  auto r = net::Request::Make(method, target, h, body);
  net::ResponseRecorder w;
  EXPECT_TRUE(srv.Handle(w, r)) << target;
  return w;
}

net::ResponseRecorder Register(quickoauth::Server& srv) {
  return Call(srv, "POST", "/oauth/register",
              R"({"redirect_uris":[")" + kRedirect + R"("],"client_name":"Bot","token_endpoint_auth_method":"none"})");
}

std::string ClientId(const net::ResponseRecorder& r) {
  auto v = base::json::Parse(r.Body());
  auto* id = v ? v->Find("client_id") : nullptr;
  return id && id->IsString() ? id->AsString() : "";
}

// Starts an authorisation request of a new client; the waiting request's id.
std::string WaitingRequest(quickoauth::Server& srv) {
  std::string id = ClientId(Register(srv));
  auto start = Call(srv, "GET",
                    "/oauth/authorize?response_type=code&client_id=" + id + "&redirect_uri=" +
                        net::QueryEscape(kRedirect) + "&code_challenge=" + quickoauth::digest(std::string(43, 'v')) +
                        "&code_challenge_method=S256&resource=" + net::QueryEscape(kResource) + "&scope=mcp&state=x");
  std::string location = start.Result().Value("Location");
  auto at = location.find("request=");
  return at == std::string::npos ? "" : location.substr(at + 8, location.find('&', at) - at - 8);
}

size_t Clients(const quickoauth::Server& srv) {
  auto doc = base::json::Parse(srv.snapshot());
  auto* clients = doc ? doc->Find("clients") : nullptr;
  return clients && clients->IsObject() ? clients->Members().size() : 0;
}

std::vector<std::string> Temps(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& name : ListDir(dir)) {
    if (name.starts_with(".oauth-state-")) out.push_back(name);
  }
  return out;
}

struct DiskCase {
  const char* name;
  // Changes the state once; what the caller was told on a full disk.
  std::function<void(quickoauth::Server&, bool diskFull)> change;
};

TEST(OAuthSaveFaults, AFullDiskKeepsTheOldStateFileAndTheServerGoesOn) {
  const DiskCase cases[] = {
      {"a client registers",
       [](quickoauth::Server& srv, bool diskFull) {
         auto r = Register(srv);
         if (!diskFull) {
           EXPECT_EQ(r.Status(), 201) << r.Body();
           return;
         }
         EXPECT_EQ(r.Status(), 500);
         EXPECT_EQ(r.Body(), "{\"error\":\"oauth_state_storage_unavailable\"}\n");
       }},
      {"the owner allows a request",
       [](quickoauth::Server& srv, bool diskFull) {
         // The request is started on a disk with room, so only the decision meets the full one.
         static std::string request;
         if (!diskFull && request.empty()) {
           request = WaitingRequest(srv);
           ASSERT_FALSE(request.empty());
           return;
         }
         auto d = srv.Decide(request, true);
         if (!diskFull) {
           EXPECT_TRUE(d) << d.error().Text();
           request.clear();
           return;
         }
         ASSERT_FALSE(d);
         EXPECT_EQ(d.error().Text(), "保存 OAuth 授权失败，请检查本机数据目录权限");
         EXPECT_EQ(srv.Pending().size(), 1u) << "the refused save left the request decided";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string outcome = testsupport::OnSmallDataDir([&](const std::string& dataDir) {
      auto srv = Load(dataDir);
      ASSERT_TRUE(srv);
      c.change(*srv, false);
      const std::string path = srv->statePath();
      const std::string before = ReadFile(path);
      ASSERT_FALSE(before.empty());
      const std::string inMemory = srv->snapshot();

      std::string filler = testsupport::FillDisk(dataDir);
      c.change(*srv, true);
      EXPECT_EQ(ReadFile(path), before) << "the old state file changed on a full disk";
      EXPECT_EQ(srv->snapshot(), inMemory) << "a failed save kept its change in memory";
      EXPECT_EQ(Temps(dataDir), std::vector<std::string>{});

      ASSERT_EQ(std::remove(filler.c_str()), 0);
      c.change(*srv, false);
      EXPECT_NE(ReadFile(path), before);
      auto reloaded = Load(dataDir);
      ASSERT_TRUE(reloaded);
      EXPECT_EQ(reloaded->snapshot(), srv->snapshot());
    });
    if (outcome.starts_with("skip: ")) GTEST_SKIP() << outcome.substr(6);
    EXPECT_EQ(outcome, "");
  }
}

// A process killed at a random moment while it registers client after client
// (each registration saves the state file) leaves a state file that loads
// whole, holding the clients of one of its saves. The temporary file of the
// interrupted save stays behind; it is readable by the owner alone.
TEST(OAuthSaveFaults, AKillDuringStateSavesLeavesAWholeDocument) {
  testsupport::IsolatedSettings settings;
  const std::string dataDir = settings.tmp / "data";
  auto srv = Load(dataDir);
  ASSERT_TRUE(srv);
  ASSERT_EQ(Register(*srv).Status(), 201);
  const std::string baseline = ReadFile(srv->statePath());
  const size_t baseClients = Clients(*srv);
  constexpr size_t kPerChild = 12;  // under the bound on registrations from one requester

  std::random_device seedSource;
  const unsigned seed = seedSource();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delayUs(0, 20000);
  SCOPED_TRACE("seed " + std::to_string(seed));
  int killed = 0, changed = 0;
  for (int round = 0; round < 200; ++round) {
    bool byKill = testsupport::KillDuring(
        std::chrono::microseconds(delayUs(rng)),
        [&] {
          // What a registration touches, sealing included, without saving: an
          // answer that changes nothing writes nothing.
          (void)Call(*srv, "GET", "/.well-known/oauth-authorization-server");
          (void)secretstore::Protect(srv->snapshot());
        },
        [&] {
          for (size_t i = 0; i < kPerChild; ++i) (void)Register(*srv);
          for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));  // waits for its kill
        });
    killed += byKill ? 1 : 0;
    const std::string now = ReadFile(srv->statePath());
    if (now == baseline) continue;
    ++changed;
    auto loaded = Load(dataDir);
    ASSERT_TRUE(loaded) << "round " << round << " left a state file that does not load: " << now;
    const size_t n = Clients(*loaded);
    ASSERT_GT(n, baseClients) << "round " << round;
    ASSERT_LE(n, baseClients + kPerChild) << "round " << round;
    // Back to the starting state, so every child meets the same file.
    testsupport::WriteFile(srv->statePath(), baseline);
  }
  EXPECT_EQ(killed, 200);
  std::printf("[          ] %d of 200 kills came after a save; %zu temporary files left\n", changed,
              Temps(dataDir).size());
  const auto left = Temps(dataDir);
  for (const auto& name : left) {
    EXPECT_EQ(testsupport::FileMode(dataDir + "/" + name), 0600u) << name;
  }

  // A start leaves temporary files young enough to belong to a save in
  // progress, and removes them once they are older than any save.
  ASSERT_TRUE(Load(dataDir));
  EXPECT_EQ(Temps(dataDir), left);
  for (const auto& name : left) ASSERT_TRUE(testsupport::Backdate(dataDir + "/" + name, std::chrono::minutes(11)));
  auto after = Load(dataDir);
  ASSERT_TRUE(after);
  EXPECT_EQ(Temps(dataDir), std::vector<std::string>{});
  EXPECT_GE(Clients(*after), baseClients);
}

}  // namespace
