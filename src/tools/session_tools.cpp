// Interactive command sessions: a shell command that keeps running after the
// call that started it, fed and read by later calls. Bounded: two minutes at
// most, 64 KiB of output, 20 sessions.
#include <algorithm>
#include <thread>
#include <vector>

#include "base/random.h"
#include "platform/clock.h"
#include "tools/schema.h"
#include "tools/server.h"

namespace tools {

namespace {

constexpr size_t kMaxSessions = 20;
constexpr int64_t kDefaultLifetimeMs = 120000, kMinLifetimeMs = 1000, kMaxLifetimeMs = 120000;
constexpr size_t kSessionOutput = 65536;
constexpr size_t kMaxInput = 65536;
constexpr auto kKeepFinished = std::chrono::seconds(300);

}  // namespace

base::Result<std::shared_ptr<Server::Session>> Server::findSession(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = sessions_.find(id);
  // Another principal's session is not there for this caller at all.
  if (it == sessions_.end() || it->second->principal != CallPrincipal()) return base::Fail("找不到当前程序创建的会话");
  return it->second;
}

void Server::registerSessionTools() {
  add("start_process",
      [this](const base::Context&, const Json& args) -> base::Result<mcp::CallToolResult> {
        const std::string command = TextArg(args, "command");
        if (command.empty()) return base::Fail("command 不能为空");
        if (auto refusal = checkDangerous("start_process", command, Clock::now())) return *refusal;

        std::string directory = TextArg(args, "directory");
        if (directory.empty()) {
          const guard::Config cfg = guard_.Get();
          if (cfg.WorkspaceWhitelist.empty()) return base::Fail("请先设置工作目录");
          directory = cfg.WorkspaceWhitelist.front();
        }
        {
          auto rooted = rootFor(directory);
          if (!rooted) return base::Fail(rooted.error());
          auto fi = rooted->root->Stat(rooted->rel);
          if (!fi || fi->type != platform::FileType::kDirectory) return base::Fail("工作目录无效");
        }

        int64_t lifetime = kDefaultLifetimeMs;
        if (const Json* t = args.Find("timeout_ms"); t && t->IsNumber()) {
          double d = t->AsDouble().value_or(static_cast<double>(kDefaultLifetimeMs));
          lifetime = static_cast<int64_t>(std::clamp(d, static_cast<double>(kMinLifetimeMs), static_cast<double>(kMaxLifetimeMs)));
        }
        // A context of its own: the session outlives the call that started it.
        auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(lifetime));

        auto session = std::make_shared<Session>();
        session->cmd = process::Command(ctx, command);
        session->cmd->Dir = directory;
        session->output = std::make_shared<process::Buffer>(kSessionOutput);
        session->cmd->Stdout = session->output;
        session->cmd->Stderr = session->output;
        session->cmd->StdinPipe = true;
        session->cancel = cancel;
        auto id = base::RandomHex(12);
        if (!id) {
          cancel();
          return base::Fail(id.error());
        }
        session->started = std::chrono::system_clock::now();
        session->principal = CallPrincipal();

        {
          std::lock_guard l(mu_);
          // Finished sessions make room at once when the table is full, and
          // leave anyway once they are old. The oldest go first: one that has
          // just finished may not have been read by its client yet.
          std::vector<decltype(sessions_)::iterator> finished;
          for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
            if (!closed_ && it->second->Finished()) finished.push_back(it);
          }
          std::sort(finished.begin(), finished.end(),
                    [](const auto& a, const auto& b) { return a->second->started < b->second->started; });
          for (auto it : finished) {
            if (sessions_.size() >= kMaxSessions || session->started - it->second->started > kKeepFinished) {
              sessions_.erase(it);
            }
          }
          if (closed_ || sessions_.size() >= kMaxSessions) {
            cancel();
            return base::Fail("会话数量达到上限，请关闭旧会话");
          }
          if (auto r = process::start(*session->cmd); !r) {
            cancel();
            return base::Fail(r.error());
          }
          sessions_[*id] = session;
        }

        // The waiter: records the outcome, then tells everyone the session is over.
        std::thread([session] {
          auto r = process::Wait(*session->cmd);
          {
            std::lock_guard l(session->mu);
            session->err = r ? "" : r.error().Text();
          }
          session->cmd->CloseStdin();
          session->done->Signal();
          session->cancel();
        }).detach();

        Json out = Json::Object();
        out.Add("session_id", Json::String(*id));
        out.Add("pid", Json::Int(session->cmd->Pid()));
        out.Add("timeout_ms", Json::Int(lifetime));
        return textJSON(out);
      },
      DefineTool("start_process", "Start a bounded local command session. Requires the owner's high-risk switch.",
                 {{"command", "string", true}, {"directory", "string", false}, {"timeout_ms", "number", false}}));

  add("read_process_output",
      [this](const base::Context&, const Json& args) -> base::Result<mcp::CallToolResult> {
        auto session = findSession(TextArg(args, "session_id"));
        if (!session) return base::Fail(session.error());
        const bool finished = (*session)->Finished();
        std::string err;
        {
          std::lock_guard l((*session)->mu);
          err = (*session)->err.value_or("");
        }
        Json out = Json::Object();
        out.Add("output", Json::String((*session)->output->Text()));
        out.Add("finished", Json::Bool(finished));
        out.Add("error", Json::String(err));
        return textJSON(out);
      },
      DefineTool("read_process_output", "Read output from a process started by this application.",
                 {{"session_id", "string", true}}));

  add("interact_with_process",
      [this](const base::Context& ctx, const Json& args) -> base::Result<mcp::CallToolResult> {
        auto session = findSession(TextArg(args, "session_id"));
        if (!session) return base::Fail(session.error());
        const std::string input = TextArg(args, "input");
        if (input.size() > kMaxInput) return base::Fail("输入不能超过 64KB");
        if (auto refusal = checkDangerous("interact_with_process", input, Clock::now())) return *refusal;
        // No session lock around the write: the command takes one input at a
        // time itself, and waiting behind a stuck input counts against this
        // call's time limit, so a command that never reads holds a worker for
        // at most that long. The end of the call (the client gone) ends it too.
        if (auto r = (*session)->cmd->WriteStdin(input, ctx); !r) return base::Fail(r.error());
        return mcp::CallToolResult::Text("输入已发送");
      },
      DefineTool("interact_with_process", "Send text input to a process started by this application.",
                 {{"session_id", "string", true}, {"input", "string", true}}));

  add("force_terminate",
      [this](const base::Context&, const Json& args) -> base::Result<mcp::CallToolResult> {
        auto session = findSession(TextArg(args, "session_id"));
        if (!session) return base::Fail(session.error());
        (*session)->cancel();
        return mcp::CallToolResult::Text("已请求结束会话");
      },
      DefineTool("force_terminate", "Terminate a process session created by this application.",
                 {{"session_id", "string", true}}));

  add("list_sessions",
      [this](const base::Context&, const Json&) -> base::Result<mcp::CallToolResult> {
        Json list = Json::Array();
        std::lock_guard l(mu_);
        for (const auto& [id, s] : sessions_) {
          if (s->principal != CallPrincipal()) continue;
          Json o = Json::Object();
          o.Add("session_id", Json::String(id));
          o.Add("pid", Json::Int(s->cmd->Pid()));
          o.Add("started", Json::String(base::FormatRFC3339Nano(s->started, platform::LocalOffset(s->started))));
          o.Add("finished", Json::Bool(s->Finished()));
          list.Items().push_back(std::move(o));
        }
        return textJSON(list);
      },
      DefineTool("list_sessions", "List process sessions created by this application.", {}));
}

}  // namespace tools
