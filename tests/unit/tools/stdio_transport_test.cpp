// The stdio transport through the built program, since it serves descriptor 0:
// line framing, the size limit, blank lines, CRLF, standard output holding
// nothing but one JSON response per line, and a program that stays responsive
// when a child never reads its input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include "base/json.h"
#include "process/process.h"
#include "support/testsupport.h"

namespace {

using Json = base::json::Value;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

constexpr size_t kLimit = 8 * 1024 * 1024;

class StdioTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  std::map<std::string, std::string> env{
      {"HOME", tmp / "home"}, {"XDG_CONFIG_HOME", tmp / "xdg"}, {"HALVARD_DATA_DIR", tmp / "data"}};

  testsupport::RunResult Serve(const std::string& input) {
    return testsupport::Run(VANTRY_BINARY, {"-mode", "stdio"}, env, input, std::chrono::seconds(120));
  }

  // Splits standard output into lines, checking that it ends with a line break
  // and that every line is one JSON object.
  static std::vector<Json> Responses(const std::string& out) {
    std::vector<Json> all;
    if (out.empty()) return all;
    EXPECT_EQ(out.back(), '\n');
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      EXPECT_EQ(line.find('\r'), std::string::npos);
      auto v = base::json::Parse(line);
      EXPECT_TRUE(v && v->IsObject()) << line.substr(0, 200);
      if (v) all.push_back(*v);
    }
    return all;
  }

  static std::string IdOf(const Json& response) {
    const Json* id = response.Find("id");
    return id ? base::json::Write(*id) : "absent";
  }
};

// A ping request padded to exactly `size` bytes.
std::string PaddedPing(const std::string& id, size_t size) {
  const std::string head = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping","params":{"pad":")";
  const std::string tail = R"("}})";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

TEST_F(StdioTest, FramingLimitsAndOutput) {
  std::string input;
  input += R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\r\n";
  input += "\n";
  input += " \t \r\n";
  input += PaddedPing("2", 10'000'000) + "\n";    // refused
  input += PaddedPing("3", kLimit) + "\n";         // exactly the limit: served
  input += PaddedPing("4", kLimit + 1) + "\r\n";  // one byte over: refused
  input += "{oops\n";
  input += R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n";
  input += R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n";
  input += R"({"jsonrpc":"2.0","id":"list","method":"tools/list"})" "\r\n";
  input += R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"get_config"}})" "\n";
  input += R"({"jsonrpc":"2.0","id":6,"method":"ping"})";  // no final line break

  auto r = Serve(input);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto responses = Responses(r.out);

  const std::string tooLarge =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: message larger than 8388608 bytes"}})";
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.find(R"("id":"list")") != std::string::npos || line.find(R"("id":5)") != std::string::npos ||
        line.find(R"("id":"init")") != std::string::npos) {
      lines.push_back(IdOf(base::json::Parse(line).value()));
    } else {
      lines.push_back(line);
    }
  }
  EXPECT_THAT(lines, UnorderedElementsAreArray({
                         std::string(R"({"jsonrpc":"2.0","id":1,"result":{}})"),
                         tooLarge,
                         std::string(R"({"jsonrpc":"2.0","id":3,"result":{}})"),
                         tooLarge,
                         std::string(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"),
                         std::string(R"("init")"),
                         std::string(R"("list")"),
                         std::string("5"),
                         std::string(R"({"jsonrpc":"2.0","id":6,"result":{}})"),
                     }));

  for (const Json& resp : responses) {
    if (IdOf(resp) == R"("list")") {
      EXPECT_EQ(resp.Find("result")->Find("tools")->Items().size(), 14u);
    }
    if (IdOf(resp) == "5") {
      const Json* result = resp.Find("result");
      ASSERT_NE(result, nullptr);
      EXPECT_FALSE(result->Find("isError")->AsBool());
      EXPECT_THAT(result->Find("content")->Items().at(0).Find("text")->AsString(),
                  HasSubstr("\nworkspace_whitelist=\n  "))
          << "a text with line breaks still travels on one line";
    }
  }
}

TEST_F(StdioTest, ManyRequestsEachGetExactlyOneLine) {
  std::string input;
  std::vector<std::string> want;
  for (int i = 0; i < 60; ++i) {
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})" "\n";
    want.push_back(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":{}})");
  }
  auto r = Serve(input);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_THAT(lines, UnorderedElementsAreArray(want));
  EXPECT_EQ(r.out.back(), '\n');
}

TEST_F(StdioTest, OversizedLastLineWithoutLineBreakIsStillRefused) {
  // A last line without a line break is served like any other line, so an
  // oversized one is owed the same refusal as in the middle of the input.
  auto r = Serve(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n" + PaddedPing("2", kLimit + 100));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n"
                   R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: message larger than 8388608 bytes"}})"
                   "\n");
}

TEST_F(StdioTest, EmptyInputEndsCleanlyWithoutOutput) {
  auto r = Serve("");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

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
