// Every file tool reads through a rooted directory that carries the fence of the
// program's own folders: what an open reached is checked by identity (walking up
// through ".." and comparing device and inode), with the directories found clear
// remembered for the life of the root. These figures show what that check adds
// to opening and reading a small file, against the same root without a fence.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "guard/manager.h"
#include "platform/dirhandle.h"
#include "platform/rootdir.h"

namespace {

constexpr int kNoFence = 0;
constexpr int kTwoDirs = 1;       // two held directories, no files
constexpr int kManagerFence = 2;  // what RootFor hands out: data and key folders, config, audit log and key

const char* FenceName(int kind) {
  switch (kind) {
    case kNoFence: return "no fence";
    case kTwoDirs: return "fence of 2 dirs";
    default: return "manager's fence";
  }
}

// A workspace with a 4 KiB file one level down and one eight levels down, the
// two held directories beside it, and a manager whose data folder is in the
// same scratch folder.
struct Fixture {
  std::string dir;
  std::string ws;
  std::unique_ptr<guard::Manager> m;
  std::shared_ptr<const platform::Fence> twoDirs;

  bool privateMounts = false;  // a mount namespace of its own, for the bind mount case

  Fixture() {
    // Before any folder is held: a held folder keeps the mount it was opened on.
    privateMounts = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    char tmpl[] = "/tmp/veldrin-bench-rootdir-XXXXXX";
    dir = mkdtemp(tmpl);
    ws = dir + "/ws";
    setenv("HALVARD_DATA_DIR", (dir + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/xdg").c_str(), 1);
    // No start-up lock folder of an earlier run on this machine joins the fence.
    setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
    const std::string content(4096, 'x');
    std::filesystem::create_directories(ws + "/gamma");
    std::ofstream(ws + "/gamma/file.txt") << content;
    std::filesystem::create_directories(ws + "/" + Deep());
    std::ofstream(ws + "/" + Deep() + "/file.txt") << content;
    auto fence = std::make_shared<platform::Fence>();
    for (const char* held : {"/held-a", "/held-b"}) {
      std::filesystem::create_directories(dir + held);
      auto h = platform::DirHandle::Open(dir + held);
      if (!h) std::abort();
      fence->dirs.push_back(*h);
    }
    twoDirs = std::move(fence);
    m = guard::NewManager({.reloadPeriod = std::chrono::hours(1)}).value();
    if (!m->AuthorizeWorkspace({ws})) std::abort();
    if (!m->Fence() || m->Fence()->dirs.size() != 2 || m->Fence()->files.size() != 3) std::abort();
  }
  ~Fixture() {
    ::umount2((ws + "/mnt").c_str(), MNT_DETACH);
    std::filesystem::remove_all(dir);
  }

  static std::string Deep() { return "d1/d2/d3/d4/d5/d6/d7/d8"; }

  std::shared_ptr<const platform::Fence> FenceOf(int kind) const {
    if (kind == kTwoDirs) return twoDirs;
    if (kind == kManagerFence) return m->Fence();
    return nullptr;
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

std::string RelOf(int depth) { return depth == 1 ? "gamma/file.txt" : Fixture::Deep() + "/file.txt"; }

bool ReadOnce(benchmark::State& state, platform::RootDir& root, const std::string& rel) {
  auto f = root.OpenRead(rel);
  if (!f) {
    state.SkipWithError(f.error().Text().c_str());
    return false;
  }
  auto data = platform::ReadUpTo(**f, 1 << 20);
  if (!data || data->size() != 4096) {
    state.SkipWithError("short read");
    return false;
  }
  benchmark::DoNotOptimize(data->data());
  return true;
}

// One root, many reads (a search reading file after file): after the first
// read the file's directory is known clear, so what remains per open is the
// check of the directory against that cache and of the file against the
// fenced files.
void BM_OpenRead_SameRoot(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string rel = RelOf(static_cast<int>(state.range(1)));
  auto root = platform::RootDir::Open(F().ws, F().FenceOf(kind));
  if (!root) return state.SkipWithError(root.error().Text().c_str());
  for (auto _ : state) {
    if (!ReadOnce(state, **root, rel)) break;
  }
  state.SetLabel(FenceName(kind));
}
BENCHMARK(BM_OpenRead_SameRoot)->ArgNames({"fence", "depth"})->ArgsProduct({{kNoFence, kTwoDirs, kManagerFence}, {1, 8}});

// A fresh root for every read (one read_file call): the walk up to the top of
// the file system is taken every time.
void BM_OpenRead_FreshRoot(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string rel = RelOf(static_cast<int>(state.range(1)));
  const auto fence = F().FenceOf(kind);
  for (auto _ : state) {
    auto root = platform::RootDir::Open(F().ws, fence);
    if (!root) {
      state.SkipWithError(root.error().Text().c_str());
      break;
    }
    if (!ReadOnce(state, **root, rel)) break;
  }
  state.SetLabel(FenceName(kind));
}
BENCHMARK(BM_OpenRead_FreshRoot)->ArgNames({"fence", "depth"})->ArgsProduct({{kNoFence, kTwoDirs, kManagerFence}, {1, 8}});

// Where a held directory is now (readlink of its descriptor in /proc): every
// path decision asks this of the held folders.
void BM_DirHandle_CurrentPath(benchmark::State& state) {
  const auto& held = F().twoDirs->dirs.front();
  for (auto _ : state) {
    auto now = held->CurrentPath();
    if (!now) {
      state.SkipWithError("no current path");
      break;
    }
    benchmark::DoNotOptimize(now->data());
  }
}
BENCHMARK(BM_DirHandle_CurrentPath);

// RootFor as the tools call it: the path decision, then the root with the
// manager's fence.
void BM_RootFor_ThenRead(benchmark::State& state) {
  const std::string path = F().ws + "/gamma/file.txt";
  for (auto _ : state) {
    auto rooted = F().m->RootFor(path);
    if (!rooted) {
      state.SkipWithError(rooted.error().Text().c_str());
      break;
    }
    if (!ReadOnce(state, *rooted->root, rooted->rel)) break;
  }
}
BENCHMARK(BM_RootFor_ThenRead);

// A fresh root whose file lies in a folder that is a bind mount (of a folder
// beside the workspace): the walk up passes the mount's root, and the fence
// asks where the mount's files come from. Needs a mount namespace of its own
// (root); skipped elsewhere.
void BM_OpenRead_FreshRootThroughABindMount(benchmark::State& state) {
  static const bool mounted = [] {
    if (!F().privateMounts) return false;
    std::filesystem::create_directories(F().dir + "/beside");
    std::ofstream(F().dir + "/beside/file.txt") << std::string(4096, 'x');
    std::filesystem::create_directories(F().ws + "/mnt");
    return ::mount((F().dir + "/beside").c_str(), (F().ws + "/mnt").c_str(), nullptr, MS_BIND, nullptr) == 0;
  }();
  if (!mounted) return state.SkipWithError("no mount namespace here (needs root)");
  const auto fence = F().FenceOf(kManagerFence);
  for (auto _ : state) {
    auto root = platform::RootDir::Open(F().ws, fence);
    if (!root) {
      state.SkipWithError(root.error().Text().c_str());
      break;
    }
    if (!ReadOnce(state, **root, "mnt/file.txt")) break;
  }
  state.SetLabel(FenceName(kManagerFence));
}
BENCHMARK(BM_OpenRead_FreshRootThroughABindMount);

}  // namespace
