#pragma once
// A tunnel manager over a folder of stand-in clients (stand_in_client.cpp,
// copied under the names cloudflared, cpolar and natapp with the platform's
// program suffix), with the manager's log lines collected and the stand-ins'
// records read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"
#include "support/testsupport.h"
#include "tunnel/manager.h"

namespace tunneltest {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::FileExists;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

// What program file names end with here ("" or ".exe").
inline const std::string kExe(platform::ExecutableSuffix());
inline const std::string kSeparator(1, static_cast<char>(std::filesystem::path::preferred_separator));

inline std::filesystem::path U8(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

// Copies the stand-in into dir as `file` (the name as it is, no suffix added).
inline void CopyStandIn(const std::string& dir, const std::string& file) {
  std::filesystem::copy_file(U8(TUNNEL_STAND_IN), U8(dir) / U8(file), std::filesystem::copy_options::overwrite_existing);
}

// The stand-in's actions, one a line (see stand_in_client.cpp).
inline std::string Script(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto l : lines) out += std::string(l) + "\n";
  return out;
}

inline bool HasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// What cloudflared prints for a quick tunnel that comes up.
inline const std::string kQuickOutput =
    Script({"err 2026-12-14T00:00:00Z INF Requesting new quick Tunnel on trycloudflare.com...",
            "err 2026-12-14T00:00:01Z INF |  https://fuzzy-cat-run.trycloudflare.com                                |",
            "err 2026-12-14T00:00:02Z INF Registered tunnel connection connIndex=0 location=ams01",
            "err 2026-12-14T00:00:02Z INF Registered tunnel connection connIndex=1 location=fra02", "sleep 30000"});

class Tunnel : public ::testing::Test {
 protected:
  Tunnel() {
    for (const char* name : {"cloudflared", "cpolar", "natapp"}) Install(bin.path(), name);
  }

  // The stand-in as the named client in dir.
  static void Install(const std::string& dir, const std::string& name) { CopyStandIn(dir, name + kExe); }

  std::unique_ptr<tunnel::Manager> Make() {
    tunnel::ManagerOptions o;
    o.binDir = bin.path();
    o.restartDelay = 300ms;
    o.onLog = [this](std::string_view line) {
      std::lock_guard lock(mu);
      logs.emplace_back(line);
    };
    return std::make_unique<tunnel::Manager>(o);
  }

  std::vector<std::string> Logs() {
    std::lock_guard lock(mu);
    return logs;
  }
  int Logged(const std::string& line) {
    auto l = Logs();
    return static_cast<int>(std::count(l.begin(), l.end(), line));
  }
  bool LoggedPrefix(const std::string& prefix) {
    for (const auto& l : Logs()) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }
  // Runs whose record is whole.
  int Runs() {
    int n = 0;
    for (const auto& f : ListDir(dump.path())) n += f.starts_with("args.") ? 1 : 0;
    return n;
  }
  std::string Dumped(const std::string& what, int run = 0) { return ReadFile(dump / (what + "." + std::to_string(run))); }
  // How often a "beat" action has beaten so far.
  size_t Beats(const std::string& name) { return FileExists(dump / name) ? ReadFile(dump / name).size() : 0; }

  TempDir bin, dump, tmp;
  ScopedEnv dumpEnv{"FAKE_DUMP", dump.path()};
  // The private folders go here: TMPDIR is read on Linux, TMP (then TEMP) on Windows.
  ScopedEnv tmpEnv{"TMPDIR", tmp.path()}, tmpEnv2{"TMP", tmp.path()}, tmpEnv3{"TEMP", tmp.path()};
  ScopedEnv script{"FAKE_SCRIPT", Script({"sleep 30000"})};
  std::mutex mu;
  std::vector<std::string> logs;
};

}  // namespace tunneltest
