// The program under input nobody reads: the sessions' readers are /bin/sh
// background processes in sessions of their own, so this runs on Linux.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include "base/json.h"
#include "process/process.h"
#include "support/testsupport.h"
#include "unit/tools/stdio_fixture.h"

namespace {

using Json = base::json::Value;
using toolstest::StdioTest;

// The program fed one line at a time, so later requests can use earlier answers.
class LiveProgram {
 public:
  explicit LiveProgram(const std::map<std::string, std::string>& env)
      : cmd_(process::Program({}, VANTRY_BINARY, {"-mode", "stdio"})) {
    cmd_->Env.emplace();
    for (const auto& [k, v] : env) cmd_->Env->push_back(k + "=" + v);
    cmd_->StdinPipe = true;
    cmd_->Stdout = std::make_shared<process::LineSink>([this](std::string_view line) {
      auto v = base::json::Parse(line);
      const Json* id = v && v->IsObject() ? v->Find("id") : nullptr;
      std::lock_guard l(mu_);
      responses_[id ? base::json::Write(*id) : "absent"] = v ? *v : Json();
      cv_.notify_all();
    });
    cmd_->Stderr = err_;
  }

  base::Result<void> Start() { return process::start(*cmd_); }
  base::Result<void> Send(const std::string& line) { return cmd_->WriteStdin(line + "\n"); }

  // The response with this id (JSON text, e.g. "\"ping\""), waiting a bounded time.
  std::optional<Json> Response(const std::string& id, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, limit, [&] { return responses_.count(id) > 0; })) return std::nullopt;
    return responses_[id];
  }

  // Ends the input and waits (a bounded time) for the program to exit; a
  // program still running then is killed, and the outcome says so.
  std::string Finish(std::chrono::seconds limit = std::chrono::seconds(60)) {
    cmd_->CloseStdin();
    auto waited = std::async(std::launch::async, [&] { return process::Wait(*cmd_); });
    std::string outcome;
    if (waited.wait_for(limit) != std::future_status::ready) {
      (void)process::Terminate(cmd_.get());
      outcome = "still running after the end of its input; ";
    }
    auto w = waited.get();
    return outcome + (w ? "exited" : w.error().Text());
  }

  std::string Stderr() const { return err_->Text(); }

 private:
  std::shared_ptr<process::Buffer> err_ = std::make_shared<process::Buffer>(1 << 20);
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Json> responses_;
  std::unique_ptr<process::Cmd> cmd_;  // last: its output thread uses the members above until it is gone
};

std::string ToolCall(const std::string& id, const std::string& tool, const Json& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + base::json::Quote(id) + R"(,"method":"tools/call","params":{"name":)" +
         base::json::Quote(tool) + R"(,"arguments":)" + base::json::Write(arguments) + "}}";
}

// The text of a tools/call response and whether it is an error.
std::pair<std::string, bool> ToolText(const Json& response) {
  const Json* result = response.Find("result");
  if (!result) return {base::json::Write(response), true};
  return {result->Find("content")->Items().at(0).Find("text")->AsString(), result->Find("isError")->AsBool()};
}

// Every session's input is kept open by a background process of its own that
// never reads, and each session gets two inputs of 64 KiB: more requests than
// the program has workers wait on full pipes. The program must still answer a
// ping and exit at the end of its input, whether the sessions end meanwhile
// (their input is then closed under the waiting writers) or keep running.
TEST_F(StdioTest, InputNobodyReadsCannotHangTheProgram) {
  const std::string ws = tmp / "ws";
  std::filesystem::create_directories(ws);
  std::filesystem::create_directories(tmp / "data");
  Json config = Json::Object();
  Json whitelist = Json::Array();
  whitelist.Items().push_back(Json::String(ws));
  config.Add("workspace_whitelist", std::move(whitelist));
  config.Add("workspace_confirmed", Json::Bool(true));
  config.Add("terminal_tools_enabled", Json::Bool(true));
  config.Add("high_risk_tools_enabled", Json::Bool(true));
  testsupport::WriteFile(tmp / "data/config.json", base::json::Write(config));
  env["PATH"] = "/usr/bin:/bin";

  struct Case {
    std::string label;
    std::string rest;  // what the session does after starting its reader
  };
  const Case cases[] = {{"the sessions end meanwhile", "sleep 5"}, {"the sessions keep running", "sleep 100"}};
  constexpr int kSessions = 5;
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.label);
    auto readerFile = [&](int i) { return ws + "/reader-" + std::to_string(n) + "-" + std::to_string(i); };
    // Whatever of the readers outlives a failing run is killed.
    struct Readers {
      std::function<std::string(int)> file;
      ~Readers() {
        for (int i = 0; i < kSessions; ++i) {
          if (!testsupport::FileExists(file(i))) continue;
          const int pid = std::atoi(testsupport::ReadFile(file(i)).c_str());
          std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
          std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          if (pid > 0 && cmdline.find("296") != std::string::npos) ::kill(pid, SIGKILL);
        }
      }
    } readers{readerFile};

    LiveProgram program(env);
    auto started = program.Start();
    ASSERT_TRUE(started) << started.error().Text();
    ASSERT_TRUE(program.Send(R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{)"
                             R"("protocolVersion":"2025-06-18","capabilities":{},)"
                             R"("clientInfo":{"name":"stdio-test","version":"1"}}})"));
    ASSERT_TRUE(program.Response(R"("init")")) << program.Stderr();
    ASSERT_TRUE(program.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    for (int i = 0; i < kSessions; ++i) {
      Json args = Json::Object();
      args.Add("command", Json::String("exec 3<&0; (setsid sleep 296 0<&3 >/dev/null 2>&1 & echo $! > " +
                                       readerFile(i) + "); " + c.rest));
      ASSERT_TRUE(program.Send(ToolCall("start-" + std::to_string(i), "start_process", args)));
    }
    std::vector<std::string> sessions;
    for (int i = 0; i < kSessions; ++i) {
      auto r = program.Response(base::json::Quote("start-" + std::to_string(i)));
      ASSERT_TRUE(r) << "no answer to start_process; stderr: " << program.Stderr();
      auto [text, isError] = ToolText(*r);
      ASSERT_FALSE(isError) << text;
      auto answer = base::json::Parse(text);
      ASSERT_TRUE(answer && answer->Find("session_id")) << text;
      sessions.push_back(answer->Find("session_id")->AsString());
      ASSERT_TRUE(testsupport::Eventually([&] {
        return testsupport::FileExists(readerFile(i)) &&
               testsupport::ReadFile(readerFile(i)).find('\n') != std::string::npos;
      }));
    }

    std::vector<std::string> inputs;
    for (int round = 0; round < 2; ++round) {
      for (const std::string& id : sessions) {
        Json args = Json::Object();
        args.Add("session_id", Json::String(id));
        args.Add("input", Json::String(std::string(65536, 'x')));
        inputs.push_back("input-" + std::to_string(round) + "-" + id);
        ASSERT_TRUE(program.Send(ToolCall(inputs.back(), "interact_with_process", args)));
      }
    }
    ASSERT_TRUE(program.Send(R"({"jsonrpc":"2.0","id":"ping","method":"ping"})"));

    auto pong = program.Response(R"("ping")");
    EXPECT_TRUE(pong) << "the ping got no answer";
    if (pong) {
      const Json* result = pong->Find("result");
      EXPECT_TRUE(result && result->IsObject() && result->Members().empty()) << base::json::Write(*pong);
    }
    for (const std::string& id : inputs) {
      auto r = program.Response(base::json::Quote(id), pong ? std::chrono::seconds(60) : std::chrono::seconds(0));
      if (!r) {
        ADD_FAILURE() << id << " got no answer";
        continue;
      }
      // Sent, or refused once the time limit passed or the input was closed.
      auto [text, isError] = ToolText(*r);
      if (isError) {
        EXPECT_THAT(text, ::testing::StartsWith("write stdin: ")) << id;
      } else {
        EXPECT_EQ(text, "输入已发送") << id;
      }
    }
    EXPECT_EQ(program.Finish(), "exited") << program.Stderr();
  }
}

}  // namespace
