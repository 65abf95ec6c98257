#pragma once
// A connection service over a fresh configuration, with stand-in tunnel
// clients (shell scripts) in a folder of their own, and calls to its endpoint.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/service.h"
#include "guard/manager.h"
#include "net/client.h"
#include "support/testsupport.h"

namespace desktoptest {

using namespace std::chrono_literals;

inline constexpr std::string_view kNoAuthorisation =
    "没有可用的连接授权方式：请在连接设置中开启固定令牌（兼容模式），或选择使用内置 OAuth 的隧道（快速隧道、cpolar 或 NATAPP）";
inline constexpr std::string_view kQuickHost = "fuzzy-cat-run.trycloudflare.com";

// A stand-in tunnel client: each run writes its arguments to $FAKE_DUMP/args.N,
// then does what $FAKE_SCRIPT says.
inline constexpr const char* kFakeClient = R"SH(#!/bin/sh
n=$(ls "$FAKE_DUMP" | grep -c '^args\.' )
printf '%s\n' "$@" > "$FAKE_DUMP/args.$n"
eval "$FAKE_SCRIPT"
)SH";

// What cloudflared prints for a quick tunnel that comes up.
inline constexpr const char* kQuickOutput =
    "echo 'INF |  https://fuzzy-cat-run.trycloudflare.com                                |' >&2; "
    "echo 'INF Registered tunnel connection connIndex=0 location=ams01' >&2; sleep 30";

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"cloudflared", "cpolar", "natapp"}) {
      testsupport::WriteFile(bin / name, kFakeClient);
      std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                   std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                                   std::filesystem::perms::others_exec);
    }
    auto m = guard::NewManager();
    ASSERT_TRUE(m) << m.error().Text();
    manager = std::move(*m);
    original = manager->Get();
  }

  // Puts the settings of the test's start in force (from the defaults each time).
  void Configure(const std::function<void(guard::Config&)>& edit) {
    guard::Config c = original;
    edit(c);
    auto r = manager->Save(c);
    ASSERT_TRUE(r) << r.error().Text();
  }

  std::unique_ptr<desktop::Service> Make(std::string address = "127.0.0.1:0", bool noTunnel = false,
                                         std::string binDir = "") {
    desktop::ServiceOptions o;
    o.tunnelBinDir = binDir.empty() ? bin.path() : binDir;
    o.tunnelRestartDelay = 300ms;
    o.verifier.log = [this](std::string_view line) { Log(line); };
    return desktop::Service::New(*manager, std::move(address), noTunnel, [this](std::string_view l) { Log(l); }, o);
  }

  // A started quick-tunnel run with the fixed bearer allowed beside OAuth;
  // null when the start failed.
  std::unique_ptr<desktop::Service> StartQuickWithLegacyToken() {
    Configure([](guard::Config& c) {
      c.TunnelMode = "quick";
      c.AllowLegacyToken = true;
    });
    auto s = Make();
    auto started = s->Start();
    EXPECT_TRUE(started) << started.error().Text();
    return started ? std::move(s) : nullptr;
  }

  void Log(std::string_view line) {
    std::lock_guard lock(mu);
    logs.emplace_back(line);
  }
  bool Logged(const std::string& line) {
    std::lock_guard lock(mu);
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }

  std::string Secret() const { return original.SecretPath; }
  // The first tunnel client's arguments, once it has written them.
  std::string Args() { return testsupport::FileExists(dump / "args.0") ? testsupport::ReadFile(dump / "args.0") : ""; }
  int Runs() {
    int n = 0;
    for (const auto& f : testsupport::ListDir(dump.path())) n += f.starts_with("args.") ? 1 : 0;
    return n;
  }

  base::Result<net::Response> Call(const std::string& addr, const std::string& method, const std::string& path,
                                   const net::Headers& h = {}, std::string body = "") {
    return client.Do(base::Context::Background(), method, "http://" + addr + path, h, std::move(body));
  }
  static net::ClientOptions ClientOpts() {
    net::ClientOptions o;
    o.timeout = 30s;
    return o;
  }
  static net::Headers Bearer(const std::string& token, std::string_view host = "") {
    net::Headers h;
    h.Set("Authorization", "Bearer " + token);
    if (!host.empty()) h.Set("Host", host);
    return h;
  }

  static std::string Str(const base::json::Value& snap, std::string_view key) {
    const base::json::Value* v = snap.Find(key);
    return v && v->IsString() ? v->AsString() : "<missing " + std::string(key) + ">";
  }
  static bool Running(desktop::Service& s) {
    base::json::Value snap = s.Snapshot();
    const base::json::Value* v = snap.Find("running");
    return v && v->AsBool();
  }

  testsupport::IsolatedSettings settings;
  testsupport::TempDir bin, dump, tmp;
  testsupport::ScopedEnv dumpEnv{"FAKE_DUMP", dump.path()};
  testsupport::ScopedEnv tmpEnv{"TMPDIR", tmp.path()};
  testsupport::ScopedEnv script{"FAKE_SCRIPT", "sleep 30"};
  testsupport::ScopedEnv issuer{"VANTRY_OAUTH_ISSUER", std::nullopt}, resource{"VANTRY_OAUTH_RESOURCE", std::nullopt},
      oauthEmail{"VANTRY_OAUTH_EMAIL", std::nullopt}, team{"VANTRY_ACCESS_TEAM", std::nullopt},
      aud{"VANTRY_ACCESS_AUD", std::nullopt}, accessEmail{"VANTRY_ACCESS_EMAIL", std::nullopt};
  std::unique_ptr<guard::Manager> manager;
  guard::Config original;
  net::Client client{ClientOpts()};  // one for the test: making a client loads the CA store
  std::mutex mu;
  std::vector<std::string> logs;
};

}  // namespace desktoptest
