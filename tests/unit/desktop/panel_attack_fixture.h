/*
 * Runs a real panel server on its own thread and lets tests talk to it in raw bytes. SetUp builds
 * manager, service and dashboard in that order, then loads the page to lift the token out of its
 * script. Tests pass requests to Send and compare two results of Now to see whether anything
 * changed. TearDown closes the server before joining its thread.
 */
#pragma once
// A control panel on a loopback port, attacked through raw requests, and the
// state an attack may not change.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/json.h"
#include "desktop/dashboard.h"
#include "support/testsupport.h"
#include "unit/desktop/manager_fixture.h"
#include "unit/net/raw_conn.h"

namespace desktoptest {

using namespace std::chrono_literals;

// What an attack may not change.
struct State {
  guard::Config config;
  bool running = false;
  int quits = 0;
  std::string audit;
  // Compares all members, so a field added above joins the check without further code.
  bool operator==(const State&) const = default;
};

class PanelAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = desktoptest::BearerManager();
    ASSERT_TRUE(m) << m.error().Text();
    manager = std::move(*m);
    // With the tools already off, a request to turn them off would leave the state equal and prove
    // nothing.
    ASSERT_TRUE(manager->Get().FileToolsEnabled) << "the probe below turns this off";
    service = desktop::Service::New(*manager, "127.0.0.1:0", true, [](std::string_view) {});
    auto d = desktop::Dashboard(*manager, *service, "127.0.0.1:0", nullptr, {[this] { ++quits; }});
    ASSERT_TRUE(d) << d.error().Text();
    // Must be read before the listener is moved into the serving thread.
    port = d->listener.Port();
    server = std::move(d->server);
    serving = std::thread([s = server.get(), l = std::move(d->listener)]() mutable { (void)s->Serve(std::move(l)); });
    std::string page = Send("GET / HTTP/1.1\r\n" + Host() + "Connection: close\r\n\r\n");
    auto at = page.find("const vantryToken = \"");
    ASSERT_NE(at, std::string::npos) << page;
    // The marker is 21 characters long, so the token starts right after the opening quote.
    token = page.substr(at + 21, 48);
  }
  void TearDown() override {
    // Close lets Serve return, which join waits for; both guards cover a SetUp that an ASSERT
    // ended early.
    if (server) server->Close();
    if (serving.joinable()) serving.join();
  }

  std::string P() const { return std::to_string(port); }
  std::string Host() const { return "Host: 127.0.0.1:" + P() + "\r\n"; }
  std::string Token() const { return "X-Vantry-Token: " + token + "\r\n"; }

  // One request on a fresh connection; the whole response, or "" when none came.
  std::string Send(const std::string& request) {
    std::string answer;
    for (int attempt = 0; attempt < desktoptest::PanelTries(); ++attempt) {
      nettest::RawConn conn(port);
      EXPECT_TRUE(conn.Connected());
      if (!conn.Send(request)) return "";
      answer = conn.ReadResponse(10s);
      // The policy name counts only before the blank line, so the same text in a body is not taken
      // for a header.
      const size_t head = answer.find("\r\n\r\n");
      const bool refused = answer.starts_with("HTTP/1.1 403 ") && head != std::string::npos &&
                           desktoptest::SenderRefused(403, answer.find("Content-Security-Policy:") < head,
                                                      answer.substr(head + 4));
      if (!refused) break;
    }
    return answer;
  }

  State Now() {
    State s;
    s.config = manager->Get();
    base::json::Value snap = service->Snapshot();
    s.running = snap.Find("running")->AsBool();
    s.quits = quits.load();
    // A log that does not exist yet reads as empty, so its first entry shows up as a change.
    s.audit = testsupport::FileExists(manager->AuditPath()) ? testsupport::ReadFile(manager->AuditPath()) : "";
    return s;
  }

  testsupport::IsolatedSettings settings;
  std::unique_ptr<guard::Manager> manager;
  std::unique_ptr<desktop::Service> service;
  std::atomic<int> quits{0};
  std::unique_ptr<net::Server> server;
  std::thread serving;
  int port = 0;
  std::string token;
};

}  // namespace desktoptest
