// Figures for the helpers every request passes through: the JSON writer and
// reader on a settings-sized document, and SHA-256 on token-sized and bulk input.
#include <benchmark/benchmark.h>

#include "base/json.h"
#include "base/sha256.h"
#include "guard/config.h"

namespace {

// Feeds fixed inputs to the configuration codec, the JSON quoter and SHA-256, building each input
// before its timed loop. Results go through DoNotOptimize so the compiler cannot drop the work.
// Most runs also report bytes processed, which gives a throughput beside the time.
guard::Config SampleConfig() {
  guard::Config c;
  c.WorkspaceWhitelist = {"/home/owner/projects/alpha", "/home/owner/projects/beta", "/srv/data"};
  c.WorkspaceConfirmed = true;
  c.SecretPath = std::string(48, 'a');
  c.CustomDomain = "mcp.example.org";
  return c;
}

void BM_EncodeStoredConfig(benchmark::State& state) {
  guard::Config c = SampleConfig();
  guard::ProtectedTokens sealed{.TunnelTokenDPAPI = std::string(120, 'x'), .CpolarTokenDPAPI = "", .NatappTokenDPAPI = ""};
  for (auto _ : state) benchmark::DoNotOptimize(guard::encodeStoredConfig(c, sealed));
}
BENCHMARK(BM_EncodeStoredConfig);

void BM_DecodeStoredConfig(benchmark::State& state) {
  const std::string text = guard::encodeStoredConfig(SampleConfig(), {});
  for (auto _ : state) {
    // Both targets are constructed anew on every pass, so no decode starts from fields the
    // previous one filled; their construction is part of the figure.
    guard::Config c;
    guard::ProtectedTokens sealed;
    benchmark::DoNotOptimize(guard::decodeStoredConfig(text, c, sealed));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeStoredConfig);

void BM_QuoteMixedText(benchmark::State& state) {
  std::string text;
  // Each repeat mixes markup characters, quotes, a newline and multi-byte characters, so quoting
  // meets more than plain ASCII.
  for (int i = 0; i < 200; ++i) text += "path <a> & \"b\"\n 中文 ";
  for (auto _ : state) benchmark::DoNotOptimize(base::json::Quote(text, true));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_QuoteMixedText);

void BM_Sha256(benchmark::State& state) {
  const std::string data(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(base::Sha256::Sum(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
// With padding, 64 bytes take two SHA-256 blocks and 1 MiB takes 16385.
BENCHMARK(BM_Sha256)->Arg(64)->Arg(1 << 20);

}  // namespace
