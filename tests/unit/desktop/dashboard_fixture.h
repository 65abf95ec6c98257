#pragma once
// A control panel on a loopback port over a fresh service, with its page's
// token, and calls to its API.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "desktop/dashboard.h"
#include "net/client.h"
#include "support/testsupport.h"
#include "unit/desktop/manager_fixture.h"

namespace desktoptest {

using namespace std::chrono_literals;

class DashboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = desktoptest::BearerManager();
    ASSERT_TRUE(m) << m.error().Text();
    manager = std::move(*m);
    // The program's log function adds to the buffer the panel reads.
    service = desktop::Service::New(*manager, "127.0.0.1:0", true, [this](std::string_view m) { logs.Add(m); });
    logs.Add("first line");
    Start({[this] { ++quits; }});
  }
  void TearDown() override { Stop(); }

  void Start(std::vector<std::function<void()>> quitFuncs) {
    auto d = desktop::Dashboard(*manager, *service, "127.0.0.1:0", &logs, std::move(quitFuncs));
    ASSERT_TRUE(d) << d.error().Text();
    port = std::to_string(d->listener.Port());
    addr = "127.0.0.1:" + port;
    server = std::move(d->server);
    // The thread borrows a raw pointer while the member keeps ownership, so the server must not be
    // destroyed until the thread is joined.
    serving = std::thread([s = server.get(), l = std::move(d->listener)]() mutable { (void)s->Serve(std::move(l)); });
    auto page = Call("GET", "/");
    ASSERT_TRUE(page);
    auto at = page->body.find("const vantryToken = \"");
    ASSERT_NE(at, std::string::npos) << page->body;
    // 21 is the length of the searched text including its opening quote; the token is the 48
    // characters after it.
    token = page->body.substr(at + 21, 48);
  }
  void Stop() {
    // Makes a second call harmless, so a test may stop the server itself before TearDown does.
    if (!server) return;
    server->Close();
    serving.join();
    server.reset();
  }

  base::Result<net::Response> Call(const std::string& method, const std::string& path, net::Headers h = {},
                                   std::string body = "") {
    auto r = client.Do(base::Context::Background(), method, "http://" + addr + path, h, body);
    // The count starts at 1 because a request has already been sent. A transport error ends the
    // loop and is returned as it is.
    for (int attempt = 1; attempt < desktoptest::PanelTries() && r &&
                          desktoptest::SenderRefused(r->status, r->headers.Has("Content-Security-Policy"), r->body);
         ++attempt) {
      r = client.Do(base::Context::Background(), method, "http://" + addr + path, h, body);
    }
    return r;
  }
  // An API call with the token; a POST carries `body`.
  net::Response API(const std::string& method, const std::string& path, std::string body = "{}") {
    net::Headers h;
    h.Set("X-Vantry-Token", token);
    if (method == "POST") h.Set("Content-Type", "application/json");
    auto r = Call(method, path, h, method == "POST" ? std::move(body) : "");
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : net::Response{};
  }
  static base::json::Value JSON(const net::Response& r) {
    auto v = base::json::Parse(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : base::json::Value();
  }
  static std::string Message(const net::Response& r) {
    base::json::Value v = JSON(r);
    const base::json::Value* m = v.Find("message");
    return m ? m->AsString() : "";
  }
  bool Running() {
    base::json::Value snap = service->Snapshot();
    return snap.Find("running")->AsBool();
  }

  // Members are destroyed in reverse order, so the server goes before the logs, service and
  // manager it was given.
  testsupport::IsolatedSettings settings;
  std::unique_ptr<guard::Manager> manager;
  std::unique_ptr<desktop::Service> service;
  desktop::LogBuffer logs{500};
  std::atomic<int> quits{0};
  std::unique_ptr<net::Server> server;
  std::thread serving;
  std::string port, addr, token;
  net::Client client{[] {
    net::ClientOptions o;
    o.timeout = 30s;
    return o;
  }()};
};

}  // namespace desktoptest
