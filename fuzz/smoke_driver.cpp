// Runs a fuzz target without libFuzzer: every seed as it is, every file named
// on the command line, then a fixed number of inputs mutated from a small seed
// set with a fixed random seed. Not coverage-guided, but it runs with any
// compiler (and so in the sanitizer build that CI runs), so a crash on odd
// input shows up early.
//
// Long runs: `--seconds N` keeps mutating the seeds and its own outputs for N
// seconds instead of a fixed count (FUZZ_RANDOM_SEED picks another random
// stream). With FUZZ_CRASH_FILE set, a sanitizer report (with
// ASAN_OPTIONS=handle_abort=1 also a failed check of the target) leaves the
// input that caused it in that file.
//
// `--write-seeds DIR` only writes the seed set into DIR, one file per seed, as
// the starting corpus of a libFuzzer run (scripts/fuzz).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Present only in a sanitizer build.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

const std::vector<std::string> kSeeds = {
    "",
    "{}",
    "[]",
    "null",
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"c","version":"1"}}})",
    R"({"jsonrpc":"2.0","id":"x","method":"tools/call","params":{"name":"echo","arguments":{"path":"/a","paths":["b",1,null]}}})",
    R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
    R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
    R"({"a":[1,-2.5e10,true,false,null,"\u00e9\ud83d\ude00\n\\"],"b":{"c":{}}})",
    "/work/a/../b\n/work",
    "a/./b//c/\n../a",
    "/\n/x/y",
    "GET /a%20b?x=1&y=%zz HTTP/1.1\r\nHost: a\r\n\r\n",
    "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
    "POST /t HTTP/1.0\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\nbody",
    "eyJhbGciOiJSUzI1NiIsImtpZCI6ImsxIn0.eyJpc3MiOiJodHRwczovL2lzc3Vlci5leGFtcGxlLmNvbSIsImF1ZCI6ImF1ZCIsImV4cCI6MX0.c2ln",
    // OAuth forms and queries (the first byte picks the route).
    "a=1&a=2&b=%41+c&&=x&d=",
    "Aresponse_type=code&client_id=$CLIENT&redirect_uri=https%3A%2F%2Fclient.example.com%2Fcb%3Fkeep%3D1%26z%3Dlast"
    "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256&state=s"
    "&resource=https%3A%2F%2Fabc-def.trycloudflare.com%2Fs3cret&scope=mcp",
    "Tgrant_type=authorization_code&code=abc&client_id=$CLIENT&code_verifier=vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv"
    "&redirect_uri=https%3A%2F%2Fclient.example.com%2Fcb",
    "TBasic JENMSUVOVDpzZWNyZXQ=\ngrant_type=refresh_token&refresh_token=r%2Bt",
    "Vtoken=abc&client_id=$CLIENT",
    // Registration and the flow after it: an even length allows, an odd one denies.
    R"(R{"redirect_uris":["https://app.example.com/cb?a=1;b=2&state=old&code=x&c%3D=%41&&e"],"token_endpoint_auth_method":"none","client_name":"n"})",
    R"(R{"redirect_uris":["https://app.example.com/cb?a=1;b=2&state=old&code=x&c%3D=%41&&e"],"token_endpoint_auth_method":"none","client_name":"nn"})",
    // The same with the two ways of revoking a family (a use-after-free once).
    R"(R{"redirect_uris":["https://app.example.com/cb?a=1;b=2&state=old&code=x&c%3D=%41&&e"],"token_endpoint_auth_method":"none","client_name":"nnnn"})",
    R"(R{"redirect_uris":["https://app.example.com/cb?a=1;b=2&state=old&code=x&c%3D=%41&&e"],"token_endpoint_auth_method":"none","client_name":"nnnnnn"})",
    R"(R{"redirect_uris":["https://app.example.com/"],"grant_types":["authorization_code"],"response_types":["code"]})",
    // Control panel bodies.
    R"({"workspace_whitelist":["/home/u/a","/srv"],"confirm":true})",
    R"({"request_id":"abc","allow":false} trailing)",
    R"(  {"Port":18000,"TUNNEL_MODE":"cpolar","secret_path":"x","workspace_whitelist":[null,"/a"],"port":17000,"natapp_target_port":null,"clear_tunnel_token":true,"tunnel_token_dpapi":"s"})",
    // Streamable-HTTP requests: headers, an empty line, the body.
    "Mcp-Session-Id: $SID\n\n{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"echo\","
    "\"arguments\":{\"a\":1}}}",
    "Mcp-Session-Id: $SID\n\n{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"tools/call\",\"params\":{\"name\":\"progress\","
    "\"_meta\":{\"progressToken\":\"p\"}}}",
    "Mcp-Session-Id: $SID\nMCP-Protocol-Version: 2025-06-18\n\n{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}",
    "DELETE\nMcp-Session-Id: $SID\n\n",
    "MCP-Protocol-Version: 2026-07-28\nMcp-Method: tools/call\nMcp-Name: =?base64?ZWNobw==?=\n\n"
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":{},"_meta":{)"
    R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},)"
    R"("io.modelcontextprotocol/clientInfo":{"name":"c","version":"1"}}}})",
};

const std::string kBytes = "{}[]\":,\\/. -+eE0123456789abcnrtu\n\t\x00\xff\xc3\xa9\xed\xa0\x80\r%?&=;";

std::string Mutate(std::string s, std::mt19937_64& rng) {
  std::uniform_int_distribution<int> op(0, 4);
  int steps = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < steps; ++k) {
    size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (op(rng)) {
      case 0:  // insert a byte that matters to the parsers
        s.insert(pos, 1, kBytes[rng() % kBytes.size()]);
        break;
      case 1:  // delete
        if (!s.empty() && pos < s.size()) s.erase(pos, 1 + rng() % 3);
        break;
      case 2:  // flip a bit
        if (!s.empty() && pos < s.size()) s[pos] = static_cast<char>(s[pos] ^ (1 << (rng() % 8)));
        break;
      case 3:  // repeat a chunk (nesting, long runs)
        if (!s.empty() && pos < s.size()) s.insert(pos, s.substr(pos, 1 + rng() % 16));
        break;
      default:  // splice another seed in
        s.insert(pos, kSeeds[rng() % kSeeds.size()]);
    }
  }
  return s;
}

const std::string* current = nullptr;
const char* crashFile = nullptr;

void SaveCurrent() {
  if (!current || !crashFile) return;
  if (std::FILE* f = std::fopen(crashFile, "wb")) {
    std::fwrite(current->data(), 1, current->size(), f);
    std::fclose(f);
    std::fprintf(stderr, "input (%zu bytes) saved to %s\n", current->size(), crashFile);
  }
}

void Run(const std::string& input) {
  current = &input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  current = nullptr;
}

int WriteSeeds(const std::string& dir) {
  for (size_t i = 0; i < kSeeds.size(); ++i) {
    const std::string name = dir + "/seed-" + std::to_string(i);
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(kSeeds[i].data(), static_cast<std::streamsize>(kSeeds[i].size()));
    if (!out.flush()) {
      std::fprintf(stderr, "cannot write %s\n", name.c_str());
      return 1;
    }
  }
  std::printf("%zu seeds written to %s\n", kSeeds.size(), dir.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = 0;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--seconds" && i + 1 < argc) {
      seconds = std::atol(argv[++i]);
    } else if (std::string_view(argv[i]) == "--write-seeds" && i + 1 < argc) {
      return WriteSeeds(argv[i + 1]);
    } else {
      files.emplace_back(argv[i]);
    }
  }
  crashFile = std::getenv("FUZZ_CRASH_FILE");
  if (crashFile && __sanitizer_set_death_callback) __sanitizer_set_death_callback(SaveCurrent);
  for (const auto& seed : kSeeds) Run(seed);  // as they are, so that a seed kept for a past crash is replayed
  for (const auto& name : files) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    Run(ss.str());
  }
  const char* env = std::getenv("FUZZ_ITERATIONS");
  const long iterations = env ? std::atol(env) : 20000;
  const char* seedEnv = std::getenv("FUZZ_RANDOM_SEED");
  std::mt19937_64 rng(seedEnv ? std::strtoull(seedEnv, nullptr, 10) : 20261214);
  std::vector<std::string> pool = kSeeds;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  long done = 0;
  for (;; ++done) {
    if (seconds > 0 ? (done % 256 == 0 && std::chrono::steady_clock::now() >= until) : done >= iterations) break;
    std::string input = Mutate(pool[rng() % pool.size()], rng);
    if (input.size() < 4096 && (pool.size() < 2000 || seconds > 0) && rng() % 8 == 0) {
      if (pool.size() < 2000) {
        pool.push_back(input);
      } else {  // a long run keeps moving: a full pool takes turns
        pool[kSeeds.size() + rng() % (pool.size() - kSeeds.size())] = input;
      }
    }
    Run(input);
  }
  std::printf("%ld inputs, no failure\n", done);
  return 0;
}
