// Policy decisions sit on every tool call: a path decision, a command check and
// the audit records. These figures show what one costs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "guard/manager.h"
#include "guard/tool_policy.h"

namespace {

// One manager for the whole run, with a confirmed three-entry workspace in a
// scratch folder.
struct Fixture {
  // Root of the scratch tree: the workspace, the data folder and the configuration folder all lie
  // below it, so removing it clears everything.
  std::string dir;
  std::unique_ptr<guard::Manager> m;

  Fixture() {
    char tmpl[] = "/tmp/veldrin-bench-XXXXXX";
    // mkdtemp overwrites the X characters in place, which is why the template is a writable array
    // and not a string literal.
    dir = mkdtemp(tmpl);
    // Both variables are set before NewManager runs, so that a manager reading them finds folders
    // inside the scratch tree.
    setenv("HALVARD_DATA_DIR", (dir + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/xdg").c_str(), 1);
    for (const char* sub : {"/alpha/src/module", "/beta", "/gamma"}) std::filesystem::create_directories(dir + "/ws" + sub);
    std::ofstream(dir + "/ws/gamma/file.txt") << "x";
    std::ofstream(dir + "/ws/alpha/src/module/main.cpp") << "x";
    m = guard::NewManager({.reloadPeriod = std::chrono::hours(1)}).value();
    auto r = m->AuthorizeWorkspace({dir + "/ws/beta", dir + "/ws/alpha", dir + "/ws/gamma"});
    // Without the authorisation the path benchmarks would time a different decision, so the setup
    // ends the process.
    if (!r) std::abort();
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

// The static is built once, on the first call, even when several benchmark threads arrive
// together, and is destroyed at normal exit.
Fixture& F() {
  static Fixture f;
  return f;
}

void BM_IsPathAllowed_Existing(benchmark::State& state) {
  // Building the path here also constructs the fixture before the timed loop starts.
  const std::string path = F().dir + "/ws/gamma/file.txt";
  for (auto _ : state) benchmark::DoNotOptimize(F().m->IsPathAllowed(path));
}
BENCHMARK(BM_IsPathAllowed_Existing);

void BM_IsPathAllowed_DeepExisting(benchmark::State& state) {
  const std::string path = F().dir + "/ws/alpha/src/module/main.cpp";
  for (auto _ : state) benchmark::DoNotOptimize(F().m->IsPathAllowed(path));
}
BENCHMARK(BM_IsPathAllowed_DeepExisting);

void BM_IsPathAllowed_NotYetExisting(benchmark::State& state) {
  // Only gamma exists; new, dir and the file are all missing.
  const std::string path = F().dir + "/ws/gamma/new/dir/file.txt";
  for (auto _ : state) benchmark::DoNotOptimize(F().m->IsPathAllowed(path));
}
BENCHMARK(BM_IsPathAllowed_NotYetExisting);

void BM_IsPathAllowed_Outside(benchmark::State& state) {
  // This lies beside ws, not below it, so none of the three authorised folders contains it.
  const std::string path = F().dir + "/elsewhere/file.txt";
  for (auto _ : state) benchmark::DoNotOptimize(F().m->IsPathAllowed(path));
}
BENCHMARK(BM_IsPathAllowed_Outside);

std::string Command(size_t size) {
  std::string cmd = "cd /srv/app && git status --porcelain && ";
  while (cmd.size() < size) cmd += "grep -rn 'pattern' src/ | head -n 20 && ";
  // Trims the overshoot to the exact size. For 200, the 41-character start plus four 40-character
  // pieces makes 201, so one trailing space is cut; other sizes may end in the middle of a
  // command.
  cmd.resize(size);
  return cmd;
}

void BM_IsCommandDangerous(benchmark::State& state) {
  const std::string cmd = Command(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(guard::IsCommandDangerous(cmd));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cmd.size()));
}
BENCHMARK(BM_IsCommandDangerous)->Arg(200)->Arg(4096);

void BM_RedactAuditText_1KiB(benchmark::State& state) {
  std::string text;
  while (text.size() < 1024) text += "GET /api?user=bob&api_key=abc123 Authorization: Bearer x.y.z https://u:p@h/ ";
  text.resize(1024);
  for (auto _ : state) benchmark::DoNotOptimize(F().m->RedactAuditText(text));
}
BENCHMARK(BM_RedactAuditText_1KiB);

void BM_LogAudit(benchmark::State& state) {
  guard::AuditEntry e;
  e.OperationID = "op-123";
  e.ClientName = "bench-client";
  e.ClientVersion = "1.0";
  e.Phase = "finished";
  e.Action = "tools/call";
  e.Tool = "read_file";
  e.Target = F().dir + "/ws/gamma/file.txt";
  e.Verdict = "SUCCESS";
  e.DurationMs = 3;
  for (auto _ : state) F().m->LogAudit(e);
  state.SetItemsProcessed(state.iterations());
}
// The four-thread run shares one manager, so wall-clock time is what shows whether the threads
// hold each other up.
BENCHMARK(BM_LogAudit)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
