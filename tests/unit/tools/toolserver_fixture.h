#pragma once
// A tool server over a real guard::Manager with a private data directory, a
// workspace folder and helpers that speak JSON-RPC to it and read audit.log.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "guard/manager.h"
#include "mcp/server.h"
#include "platform/paths.h"
#ifdef _WIN32
#include "platform/win32/syserror.h"
#endif
#include "support/testsupport.h"
#include "tools/server.h"

namespace tools::testing {

using Json = base::json::Value;
using testsupport::NativePath;

// What differs between the platform's shells (sh here, cmd.exe on Windows).
template <class T>
T Pick(T sh, [[maybe_unused]] T cmd) {
#ifdef _WIN32
  return cmd;
#else
  return sh;
#endif
}
// The system's own wording of two failures, as the tools pass it on.
#ifdef _WIN32
inline const std::string kNoSuchFile = platform::win32::ErrorText(2);       // ERROR_FILE_NOT_FOUND
inline const std::string kNotADirectory = platform::win32::ErrorText(267);  // ERROR_DIRECTORY
#else
inline const std::string kNoSuchFile = "no such file or directory";
inline const std::string kNotADirectory = "not a directory";
#endif

// A command that makes an empty file at `path` and then runs for `seconds`.
inline std::string TouchThenWait(const std::string& path, int seconds) {
  return Pick("touch '" + path + "'; sleep " + std::to_string(seconds),
              "type nul > \"" + NativePath(path) + "\" & ping -n " + std::to_string(seconds + 1) + " 127.0.0.1 >nul");
}

struct CallOutcome {
  std::string raw;  // the response line
  Json response;
  std::string text;
  bool isError = false;
  bool protocolError = false;
};

class ToolServerTest : public ::testing::Test {
 protected:
  testsupport::IsolatedSettings settings;
  testsupport::TempDir work;
  // The workspace by its physical name, so whitelist texts compare exactly.
  const std::string W = platform::EvalSymlinks(work.path()).value_or(work.path());
  std::unique_ptr<guard::Manager> m;
  std::unique_ptr<Server> s;
  mcp::Session session;
  int nextId = 1;

  void SetUp() override {
    auto made = guard::NewManager({.reloadPeriod = std::chrono::hours(1)});
    ASSERT_TRUE(made) << made.error().Text();
    m = std::move(*made);
    s = Server::NewServer(*m);
    // As after a handshake; the tests that are about the handshake make their own.
    session.MarkInitialized();
  }

  void TearDown() override {
    s.reset();
    m.reset();
  }

  void Authorize(const std::vector<std::string>& dirs) {
    for (const auto& d : dirs) std::filesystem::create_directories(d);
    auto r = m->AuthorizeWorkspace(dirs);
    ASSERT_TRUE(r) << r.error().Text();
  }
  void Authorize() { Authorize({W + "/ws"}); }

  void Set(const std::function<void(guard::Config&)>& change) {
    guard::Config c = m->Get();
    change(c);
    auto r = m->Save(c);
    ASSERT_TRUE(r) << r.error().Text();
  }
  void EnableHighRisk() {
    Set([](guard::Config& c) { c.HighRiskToolsEnabled = true; });
  }

  // Sends a raw JSON-RPC message.
  std::optional<std::string> Send(const std::string& message, const base::Context& ctx = {}) {
    return s->MCP().Handle(session, message, ctx);
  }

  // tools/call with `arguments` as raw JSON text (empty: no arguments member).
  CallOutcome Call(const std::string& tool, const std::string& arguments = "{}", const base::Context& ctx = {}) {
    std::string msg = R"({"jsonrpc":"2.0","id":)" + std::to_string(nextId++) +
                      R"(,"method":"tools/call","params":{"name":)" + base::json::Quote(tool);
    if (!arguments.empty()) msg += R"(,"arguments":)" + arguments;
    msg += "}}";
    CallOutcome out;
    auto r = Send(msg, ctx);
    EXPECT_TRUE(r.has_value()) << msg;
    if (!r) return out;
    out.raw = *r;
    auto parsed = base::json::Parse(*r);
    EXPECT_TRUE(parsed.has_value()) << *r;
    if (!parsed) return out;
    out.response = *parsed;
    if (const Json* err = parsed->Find("error")) {
      out.protocolError = true;
      out.text = err->Find("message")->AsString();
      return out;
    }
    const Json* result = parsed->Find("result");
    out.text = result->Find("content")->Items().at(0).Find("text")->AsString();
    out.isError = result->Find("isError")->AsBool();
    return out;
  }

  // Every audit record so far, parsed.
  std::vector<Json> Audit() const {
    std::vector<Json> out;
    if (!testsupport::FileExists(m->AuditPath())) return out;
    std::istringstream in(testsupport::ReadFile(m->AuditPath()));
    for (std::string line; std::getline(in, line);) {
      auto v = base::json::Parse(line);
      EXPECT_TRUE(v.has_value()) << line;
      if (v) out.push_back(*v);
    }
    return out;
  }
  std::vector<Json> AuditSince(size_t mark) const {
    auto all = Audit();
    return std::vector<Json>(all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end());
  }
  // The records of one action ("activity" or "tools/call").
  static std::vector<Json> Only(const std::vector<Json>& records, const std::string& action) {
    std::vector<Json> out;
    for (const Json& r : records) {
      if (F(r, "action") == action) out.push_back(r);
    }
    return out;
  }
  // A text field of a record, "" when absent.
  static std::string F(const Json& record, std::string_view key) {
    const Json* v = record.Find(key);
    return v && v->IsString() ? v->AsString() : "";
  }
  static bool Has(const Json& record, std::string_view key) { return record.Find(key) != nullptr; }
};

// With the folder "ws" below the scratch folder confirmed as the workspace.
class WorkspaceToolsTest : public ToolServerTest {
 protected:
  std::string ws;
  void SetUp() override {
    ToolServerTest::SetUp();
    ws = W + "/ws";
    Authorize({ws});
  }
};

}  // namespace tools::testing
