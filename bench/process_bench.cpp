// What a command costs to launch, and whether capturing its output slows it:
// the producer writing into our bounded buffer should be as fast as writing to
// /dev/null.
#include <benchmark/benchmark.h>

#include "process/process.h"

namespace {

void BM_StartToExit_True(benchmark::State& state) {
  for (auto _ : state) {
    auto cmd = process::Program({}, "/bin/true", {});
    if (!process::start(*cmd) || !process::Wait(*cmd)) state.SkipWithError("true failed");
  }
}
BENCHMARK(BM_StartToExit_True)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StartToExit_ShellTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto cmd = process::Command({}, "true");
    if (!process::start(*cmd) || !process::Wait(*cmd)) state.SkipWithError("sh -c true failed");
  }
}
BENCHMARK(BM_StartToExit_ShellTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr const char* k100MB = "head -c 100000000 /dev/zero";

void BM_Write100MB_Captured64KiB(benchmark::State& state) {
  for (auto _ : state) {
    auto cmd = process::Command({}, k100MB);
    auto buf = std::make_shared<process::Buffer>(64 * 1024);
    cmd->Stdout = buf;
    if (!process::start(*cmd) || !process::Wait(*cmd)) state.SkipWithError("capture failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 100000000);
}
BENCHMARK(BM_Write100MB_Captured64KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Write100MB_ToDevNull(benchmark::State& state) {
  for (auto _ : state) {
    auto cmd = process::Command({}, std::string(k100MB) + " > /dev/null");
    if (!process::start(*cmd) || !process::Wait(*cmd)) state.SkipWithError("baseline failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 100000000);
}
BENCHMARK(BM_Write100MB_ToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The floor for any capture through a pipe: the same producer feeding a shell
// pipe into cat, which only copies to /dev/null.
void BM_Write100MB_ShellPipeFloor(benchmark::State& state) {
  for (auto _ : state) {
    auto cmd = process::Command({}, std::string(k100MB) + " | cat > /dev/null");
    if (!process::start(*cmd) || !process::Wait(*cmd)) state.SkipWithError("pipe floor failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 100000000);
}
BENCHMARK(BM_Write100MB_ShellPipeFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
