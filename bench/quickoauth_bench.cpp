// The built-in OAuth server's hot paths: the bearer check every MCP request
// passes (with every table full), and a token request that changes the state
// and so waits for the encrypted state file to reach the disk.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "net/http.h"
#include "quickoauth/server.h"

namespace {

// Drives the OAuth server object directly with requests built in memory, so no socket takes part.
// State is written as JSON text and loaded through restore, with tokens stored under their digest
// while requests carry the plain token. One benchmark repeats the same bearer check; the other is
// a chain in which each reply supplies the refresh token for the next request.
const std::string kHost = "bench-host.trycloudflare.com";
// Built from kHost, so it must stay below it: the Host header, the server's resource callback and
// every stored record then agree on the same name.
const std::string kResource = "https://" + kHost + "/secret";

// A date this far ahead keeps the records from expiring during a run.
std::string Stamp() { return "2200-01-01T00:00:00Z"; }

// A state with every table at its limit; access token "token-0" is valid.
std::string FullState() {
  std::string s = R"({"version":1,"provider":"quick","clients":{)";
  for (int i = 0; i < 128; ++i) {
    // The comma goes before every entry but the first. The inner parentheses make a std::string
    // first, because two plain literals cannot be added: i = 0 gives "client-0": and i = 1 gives
    // ,"client-1":.
    s += (i ? "," : "") + ("\"client-" + std::to_string(i) + "\":") +
         R"({"Name":"c","Method":"none","SecretHash":")" + quickoauth::digest("") + R"(","Resource":")" + kResource +
         R"(","Redirects":["https://a.example.com/cb"],"Expires":")" + Stamp() + "\"}";
  }
  s += R"(},"grants":{)";
  for (int i = 0; i < 32; ++i) {
    s += (i ? "," : "") + ("\"grant-" + std::to_string(i) + "\":") + R"({"ID":"grant-)" + std::to_string(i) +
         R"(","Client":"client-0","Redirect":"https://a.example.com/cb","State":"","Challenge":"x","Resource":")" +
         kResource + R"(","Decision":"","Expires":")" + Stamp() + "\"}";
  }
  s += R"(},"codes":{)";
  for (int i = 0; i < 64; ++i) {
    s += (i ? "," : "") + ("\"code-" + std::to_string(i) + "\":") + R"({"Grant":{"ID":"g","Client":"client-0","Resource":")" +
         kResource + R"(","Expires":")" + Stamp() + R"("},"Expires":")" + Stamp() + "\"}";
  }
  // Both tables get the same 512 keys, digests of token-0 to token-511, and each index has its own
  // family, f0 to f511.
  for (std::string table : {"access", "refresh"}) {
    s += "},\"" + table + "\":{";
    for (int i = 0; i < 512; ++i) {
      s += (i ? "," : "") + ("\"" + quickoauth::digest("token-" + std::to_string(i)) + "\":") +
           R"({"Client":"client-0","Resource":")" + kResource + R"(","Family":"f)" + std::to_string(i) +
           R"(","Expires":")" + Stamp() + R"(","Used":false})";
    }
  }
  // The revoked family matches none of f0 to f511, so this entry fills the table without touching
  // a token above.
  s += R"(},"revoked":{"other-family":")" + Stamp() + "\"}}";
  return s;
}

void BM_WrapAccept(benchmark::State& state) {
  quickoauth::Server srv([] { return kResource; }, "quick");
  if (!srv.restore(FullState())) {
    state.SkipWithError("restore failed");
    return;
  }
  // The inner handler writes nothing, so a header found on the recorder afterwards can only come
  // from the wrapper refusing the request.
  auto wrapped = srv.Wrap([](net::ResponseWriter&, net::Request&) {});
  net::Headers h;
  h.Set("Host", kHost);
  h.Set("Authorization", "Bearer token-0");
  auto req = net::Request::Make("POST", "/secret", h, "");
  for (auto _ : state) {
    // A new recorder per pass keeps the header check from seeing an earlier answer.
    net::ResponseRecorder w;
    wrapped(w, req);
    if (w.WroteHeader()) {
      state.SkipWithError("refused");
      return;
    }
  }
}
BENCHMARK(BM_WrapAccept);

// Refresh-token rotation, the state saved on every request.
void BM_TokenRequestSaved(benchmark::State& state) {
  // The process id keeps runs going on at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("veldrin-oauth-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);
  auto made = quickoauth::Server::NewPersistentForProvider([] { return kResource; }, "quick", (dir / "data").string());
  if (!made) {
    state.SkipWithError(made.error().Text().c_str());
    return;
  }
  auto& srv = **made;
  std::string empty = R"({"version":1,"provider":"quick","clients":{"client-0":{"Name":"c","Method":"none","SecretHash":")" +
                      quickoauth::digest("") + R"(","Resource":")" + kResource +
                      R"(","Redirects":["https://a.example.com/cb"],"Expires":")" + Stamp() +
                      R"("}},"grants":{},"codes":{},"access":{},"refresh":{")" + quickoauth::digest("seed") +
                      R"(":{"Client":"client-0","Resource":")" + kResource + R"(","Family":"f","Expires":")" + Stamp() +
                      R"(","Used":false}},"revoked":{}})";
  std::string refresh = "seed";
  int n = 0;
  for (auto _ : state) {
    // True on the first pass too, which loads the seed before any request; after that at 200, 400
    // and so on.
    if (n++ % 200 == 0) {  // the tables fill up; start again from one token
      state.PauseTiming();
      (void)srv.restore(empty);
      // The token has to go back together with the state, since the restored state knows only the
      // digest of "seed".
      refresh = "seed";
      state.ResumeTiming();
    }
    net::Headers h;
    h.Set("Host", kHost);
    h.Set("Content-Type", "application/x-www-form-urlencoded");
    auto req = net::Request::Make("POST", "/oauth/token", h,
                                  "grant_type=refresh_token&client_id=client-0&refresh_token=" + refresh);
    net::ResponseRecorder w;
    srv.Handle(w, req);
    if (w.Status() != 200) {
      state.SkipWithError(w.Body().c_str());
      break;
    }
    // Relies on the status check above: only a 200 reply is expected to carry the next token.
    refresh = base::json::Parse(w.Body())->Find("refresh_token")->AsString();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TokenRequestSaved)->Unit(benchmark::kMicrosecond);

}  // namespace
