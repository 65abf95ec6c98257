// What a command costs to launch, and whether capturing its output slows it:
// the producer writing into our bounded buffer should be as fast as writing to
// /dev/null.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

namespace {

// Ending a fork-and-exit chain: each member forks the next into a session of
// its own and exits after 20 ms, so twenty or so are alive at any moment and
// each lives only moments. Timed from the kill (what force_terminate does)
// until no member is left; argument 1 is the command's own cgroup, 0 the stop
// sweeps.
constexpr const char* kForkChain = R"(use POSIX ();
my $until = time + 30;
for (my $g = 0; $g < 100000 && time < $until; ++$g) {
  my $pid = fork;
  POSIX::_exit(0) unless defined $pid;
  if ($pid) { select(undef, undef, undef, 0.02); POSIX::_exit(0); }
  POSIX::setsid();
}
)";

std::string MarkerOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  for (std::string entry; std::getline(in, entry, '\0');) {
    if (entry.starts_with("VELDRIN_TREE=")) return entry.substr(13);
  }
  return "";
}

// Members still running (zombies do not count).
int Running(const std::string& marker) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    int pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') continue;
    if (MarkerOf(pid) == marker) ++n;
  }
  return n;
}

void BM_KillForkChain(benchmark::State& state) {
  const bool cgroup = state.range(0) == 1;
  if (!cgroup) ::setenv("VELDRIN_NO_CGROUP", "1", 1);
  const std::string script = "/tmp/veldrin-bench-chain-" + std::to_string(::getpid()) + ".pl";
  { std::ofstream(script) << kForkChain; }
  int survived = 0;
  for (auto _ : state) {
    auto cmd = process::Command({}, "perl " + script + " >/dev/null 2>&1 & exec sleep 100");
    if (!process::start(*cmd)) {
      state.SkipWithError("start failed");
      break;
    }
    std::string marker;
    for (int i = 0; i < 1000 && (marker = MarkerOf(cmd->Pid())).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 3000 && Running(marker) < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto t0 = std::chrono::steady_clock::now();
    (void)process::Terminate(cmd.get());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (Running(marker) > 0) ++survived;
    (void)process::Wait(*cmd);
  }
  state.counters["survived"] = survived;
  ::unlink(script.c_str());
  ::unsetenv("VELDRIN_NO_CGROUP");
}
BENCHMARK(BM_KillForkChain)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace
