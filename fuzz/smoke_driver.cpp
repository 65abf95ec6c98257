// Runs a fuzz target without libFuzzer: every file named on the command line,
// then a fixed number of inputs mutated from a small seed set with a fixed
// random seed. Not coverage-guided, but it runs with any compiler (and so in
// the sanitizer build that CI runs), so a crash on odd input shows up early.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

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

void Run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    Run(ss.str());
  }
  const char* env = std::getenv("FUZZ_ITERATIONS");
  const long iterations = env ? std::atol(env) : 20000;
  std::mt19937_64 rng(20261214);
  std::vector<std::string> pool = kSeeds;
  for (long i = 0; i < iterations; ++i) {
    std::string input = Mutate(pool[rng() % pool.size()], rng);
    if (input.size() < 4096 && pool.size() < 2000 && rng() % 8 == 0) pool.push_back(input);
    Run(input);
  }
  std::printf("%ld inputs, no failure\n", iterations);
  return 0;
}
