#include "tools/server.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/random.h"
#include "base/time.h"
#include "base/utf8.h"
#include "guard/path_policy.h"
#include "guard/tool_policy.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace tools {

namespace {

constexpr std::string_view kWorkspaceNotSet =
    "请先在本机控制面板中选择并确认工作目录。仅完成客户端授权（OAuth）不会开放任何文件或终端访问权限。";
constexpr std::string_view kNotExposed = "类严格模式仅允许经路径核验的文件工具和指定终端会话工具；此工具当前未开放。";
constexpr std::string_view kNotConfinable = "严格模式仅允许经路径核验的文件工具和指定终端会话工具；此工具当前未开放。";
constexpr std::string_view kDangerous = "[安全防御拦截]\n该操作被本地安全系统阻断！\n原因：检测到高危系统破坏性指令。";
constexpr std::string_view kStopped = "服务已停止";
constexpr std::string_view kNoClientName = "未提供客户端名称";
constexpr std::string_view kActivityFailed = "操作失败或被安全策略拒绝，请查看安全审计记录";
constexpr std::string_view kSwitchedOff = "此工具已在控制面板中关闭，未执行";
constexpr std::string_view kNoSuchTool = "没有这个工具，未执行";
constexpr std::string_view kConnected = "MCP 客户端已初始化；客户端名称由连接方提供，模型名称未提供";

// Bytes of a command (or its error) kept in a tools/call record.
constexpr size_t kAuditCut = 200;

constexpr const char* kTargetKeys[] = {"path", "file_path", "source", "destination", "directory",
                                       "paths", "command", "session_id", "pattern"};

// The call this thread runs: its principal, named by every record written and
// every process session touched while it runs without each tool's handler
// passing it along, and the paths its gate allowed, so that opening them a
// moment later need not decide them again (the rooted open still goes
// through the fence). A plain pointer to the scope: a thread-local with a
// destructor runs it at thread and process exit, which on Windows can wait
// for ever on a heap lock held by a thread already ended.
struct CallScope;
thread_local CallScope* tCall = nullptr;

const std::string& NoPrincipal() {
  static const std::string* none = new std::string;  // never destroyed, as above
  return *none;
}

struct CallScope {
  explicit CallScope(std::string p) : principal(std::move(p)), saved(tCall) { tCall = this; }
  ~CallScope() { tCall = saved; }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  const std::string principal;
  std::vector<std::string> gateAllowed;
  CallScope* const saved;
};

// Local days since the epoch, for the calls-today counts.
int64_t LocalDay(base::SysTime t) {
  auto local = t + platform::LocalOffset(t);
  return std::chrono::duration_cast<std::chrono::days>(local.time_since_epoch()).count();
}

// The steady clock keeps durations right when the system time is changed. The cast drops
// fractions, so 1.9 ms is reported as 1.
int64_t MillisSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// 26 characters of base32 alphabet from the system's random source.
std::string OperationID() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out(26, 'A');
  auto bytes = base::RandomBytes(26);
  if (bytes) {
    // 256 is a multiple of 32, so the remainder favours no letter: each one stands for exactly 8
    // byte values.
    for (size_t i = 0; i < 26; ++i) out[i] = kAlphabet[static_cast<unsigned char>((*bytes)[i]) % 32];
  }
  return out;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The scientific form is made first because its exponent decides the layout. For example, 2500
  // gives 2.5e+03, whose exponent 3 leads to the fixed form 2500, while 1000000 gives exponent 6
  // and stays 1e+06.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  int exp = std::atoi(s.c_str() + s.find('e') + 1);
  // Shortest digits; exponent form outside 1e-4 ≤ |v| < 1e6, as Go's %v does.
  if (v != 0 && (exp < -4 || exp >= 6)) return s;
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

}  // namespace

std::string DefaultText(const Json& v) {
  switch (v.kind()) {
    case base::json::Kind::Null:
      return "<nil>";
    case base::json::Kind::Bool:
      return v.AsBool() ? "true" : "false";
    case base::json::Kind::Number:
      return FormatFloat(v.AsDouble().value_or(0));
    case base::json::Kind::String:
      return v.AsString();
    case base::json::Kind::Array: {
      std::string out = "[";
      for (size_t i = 0; i < v.Items().size(); ++i) {
        if (i) out += " ";
        out += DefaultText(v.Items()[i]);
      }
      return out + "]";
    }
    case base::json::Kind::Object: {
      std::vector<std::pair<std::string, std::string>> parts;
      for (const auto& [k, val] : v.Members()) parts.emplace_back(k, DefaultText(val));
      // Sorted by key, so the text does not depend on member order: {"b":1,"a":[true,null]}
      // becomes map[a:[true <nil>] b:1].
      std::sort(parts.begin(), parts.end());
      std::string out = "map[";
      for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += " ";
        out += parts[i].first + ":" + parts[i].second;
      }
      return out + "]";
    }
  }
  return "";
}

void Server::Completion::Signal() {
  std::lock_guard l(mu);
  done = true;
  cv.notify_all();
}

// Takes only the completion's own lock, so it can be called while mu_ is held, as list_sessions
// does.
bool Server::Session::Finished() {
  std::lock_guard l(done->mu);
  return done->done;
}

void Server::Completion::Await() {
  std::unique_lock l(mu);
  cv.wait(l, [&] { return done; });
}

Server::Server(guard::Manager& guard) : guard_(guard) {}

Server::~Server() { Close(); }

std::unique_ptr<Server> Server::NewServer(guard::Manager& guard) {
  std::unique_ptr<Server> s(new Server(guard));
  Server* raw = s.get();
  mcp::ServerOptions opts;
  opts.afterInitialize = [raw](mcp::Session& session, const Json& params) {
    guard::AuditEntry e;
    e.Principal = session.Principal();
    e.Phase = "connected";
    e.Action = "activity";
    e.Tool = "initialize";
    e.Verdict = "CONNECTED";
    e.Reason = std::string(kConnected);
    if (const Json* ci = params.Find("clientInfo"); ci && ci->IsObject()) {
      if (const Json* n = ci->Find("name"); n && n->IsString()) e.ClientName = n->AsString();
      if (const Json* v = ci->Find("version"); v && v->IsString()) e.ClientVersion = v->AsString();
    }
    raw->guard_.LogAudit(e);
  };
  opts.middleware = [raw](const base::Context& ctx, const mcp::CallToolRequest& req, const mcp::ToolHandler& next) {
    return raw->activityMiddleware(ctx, req, next);
  };
  // The visible set follows the owner's switches, but no client is told when
  // they flip (it sees the change on its next listing), so no change
  // notification is promised.
  opts.toolsListChanged = false;
  opts.toolFilter = [raw](const std::string& name, const mcp::Session&) { return raw->guard_.ToolVisible(name); };
  opts.unknownTool = [raw](const mcp::CallToolRequest& req, bool filtered) { raw->recordUnknownCall(req, filtered); };
  s->mcp_ = std::make_unique<mcp::Server>("Veldrin", "1.0.1", std::move(opts));
  s->registerCoreTools();
  s->registerFileTools();
  s->registerSessionTools();
  return s;
}

// The guard's entries win over what the registration wrote: a description found there replaces the
// tool's own, and a tool without entries stays as given.
mcp::Tool Server::applyAnnotations(mcp::Tool tool) {
  if (auto a = guard::AnnotationsFor(tool.name)) {
    tool.annotations = mcp::ToolAnnotations{a->ReadOnlyHint, a->DestructiveHint, std::nullopt, a->OpenWorldHint};
  }
  if (auto d = guard::DescriptionFor(tool.name)) tool.description = std::string(*d);
  return tool;
}

const Json& Server::argsMap(const mcp::CallToolRequest& req) {
  // Static because a reference is returned: a call with no arguments, or with something other than
  // an object, reads as an empty object that outlives the request.
  static const Json kEmpty = Json::Object();
  return req.arguments && req.arguments->IsObject() ? *req.arguments : kEmpty;
}

mcp::CallToolResult Server::textJSON(const Json& value) {
  return mcp::CallToolResult::Text(base::json::Write(value, {.indent = 0, .escapeLineSeparators = false, .sortKeys = true}));
}

// Absent keys are skipped, and the order is that of kTargetKeys, not of the call:
// {"command":"ls","path":"a"} gives "path=a · command=ls".
std::string Server::activityTarget(const Json& args) {
  std::string out;
  for (const char* key : kTargetKeys) {
    const Json* v = args.IsObject() ? args.Find(key) : nullptr;
    if (!v) continue;
    if (!out.empty()) out += " · ";
    out += std::string(key) + "=" + DefaultText(*v);
  }
  return out;
}

void Server::audit(const std::string& tool, const std::string& target, const std::string& verdict,
                   const std::string& reason, Clock::time_point started) {
  guard::AuditEntry e;
  e.Action = "tools/call";
  e.Tool = tool;
  e.Target = target;
  e.Verdict = verdict;
  e.Reason = reason;
  e.DurationMs = MillisSince(started);
  e.Principal = CallPrincipal();
  // Inside a call the "finished" record follows and is waited for.
  guard_.LogAudit(e, tCall ? guard::AuditWait::kHandedOver : guard::AuditWait::kWritten);
}

const std::string& Server::CallPrincipal() { return tCall ? tCall->principal : NoPrincipal(); }

base::Result<guard::Manager::Rooted> Server::rootFor(const std::string& path) const {
  const bool allowed = tCall && std::find(tCall->gateAllowed.begin(), tCall->gateAllowed.end(), path) != tCall->gateAllowed.end();
  return guard_.RootFor(path, allowed ? guard::Manager::PathDecision::kAllowedByGate : guard::Manager::PathDecision::kDecide);
}

int64_t Server::CallsToday(const std::string& principal) {
  std::lock_guard l(mu_);
  if (callsDay_ != LocalDay(std::chrono::system_clock::now())) return 0;
  auto it = callsToday_.find(principal);
  return it == callsToday_.end() ? 0 : it->second;
}

void Server::EndPrincipal(const std::string& principal) {
  std::vector<std::shared_ptr<Completion>> pending;
  {
    std::lock_guard l(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      auto& session = it->second;
      if (session->principal != principal) {
        ++it;
        continue;
      }
      if (session->cancel) session->cancel();
      (void)process::Terminate(session->cmd.get());
      pending.push_back(session->done);
      it = sessions_.erase(it);
    }
    for (auto& [_, c] : commands_) {
      if (c.principal != principal) continue;
      if (c.cancel) c.cancel();
      (void)process::Terminate(c.cmd);
      pending.push_back(c.done);
    }
  }
  for (auto& done : pending) done->Await();
}

mcp::CallToolResult Server::auditedError(const std::string& tool, const std::string& target, std::string text,
                                         Clock::time_point started) {
  audit(tool, target, "ERROR", text, started);
  return mcp::CallToolResult::Error(std::move(text));
}

std::string Server::auditCut(const std::string& text) const {
  // Masked before it is cut: a cut first could leave the start of a secret
  // that the masking no longer recognises.
  std::string masked = guard_.RedactAuditText(text);
  if (masked.size() <= kAuditCut) return masked;
  // The cut counts bytes and may split a character. With three-byte characters, 200 bytes hold 66
  // whole ones and 2 bytes of the next, so the end has to be made valid UTF-8 again.
  return base::utf8::ToValid(std::string_view(masked).substr(0, kAuditCut));
}

// The gate and the records go by name, while the annotations are looked up by tool.name, so a
// caller must give the same name in both.
void Server::add(const std::string& name, GatedHandler handler, mcp::Tool tool) {
  tool = applyAnnotations(std::move(tool));
  mcp_->AddTool(std::move(tool), [this, name, handler = std::move(handler)](const base::Context& ctx,
                                                                           const mcp::CallToolRequest& req)
                                     -> base::Result<mcp::CallToolResult> {
    const Json& args = argsMap(req);
    if (auto refusal = checkGate(name, args)) return *refusal;
    const auto started = Clock::now();
    auto outcome = handler(ctx, args);
    // A handler's failure is folded into an error result, so the record below needs to test only
    // isError.
    mcp::CallToolResult result = outcome ? *outcome : mcp::CallToolResult::Error(outcome.error().Text());
    // The record says what the call acted on and, when it failed, why.
    audit(name, activityTarget(args), result.isError ? "ERROR" : "ALLOWED", result.isError ? result.text : "", started);
    return result;
  });
}

void Server::addSelfGated(mcp::Tool tool, mcp::ToolHandler handler) {
  mcp_->AddTool(applyAnnotations(std::move(tool)), std::move(handler));
}

std::optional<mcp::CallToolResult> Server::checkGate(const std::string& name, const Json& args) {
  const auto started = Clock::now();
  const guard::Config cfg = guard_.Get();
  if (cfg.WorkspaceWhitelist.empty() && name != "get_config" && name != "list_allowed_directories") {
    return mcp::CallToolResult::Error(std::string(kWorkspaceNotSet));
  }
  if (!guard_.ToolVisible(name)) {
    audit(name, "", "BLOCKED_PERMISSION", "Tool category disabled or tool not exposed", started);
    return mcp::CallToolResult::Error(std::string(kNotExposed));
  }
  if (!guard_.ToolAllowed(name, &args)) {
    audit(name, "", "BLOCKED_WHITELIST", "Tool cannot be safely confined to the workspace in strict mode", started);
    return mcp::CallToolResult::Error(std::string(kNotConfinable));
  }
  const std::vector<std::string> paths = guard::ExtractPaths(&args);
  for (const std::string& path : paths) {
    if (guard_.IsPathAllowed(path)) continue;
    const guard::Config now = guard_.Get();
    std::string allowed;
    for (size_t i = 0; i < now.WorkspaceWhitelist.size(); ++i) {
      if (i) allowed += "; ";
      allowed += now.WorkspaceWhitelist[i];
    }
    if (now.WorkspaceWhitelist.empty()) {
      auto home = platform::HomeDir();
      allowed = home ? *home : "";
    }
    audit(name, path, "BLOCKED_WHITELIST", "Target path outside configured workspace whitelist", started);
    return mcp::CallToolResult::Error("[目录白名单拦截]\n操作路径 ‘" + path + "’ 不在当前允许的工作空间白名单内！\n已允许的访问目录：" +
                                      allowed);
  }
  if (tCall) tCall->gateAllowed = paths;
  return std::nullopt;
}

std::optional<mcp::CallToolResult> Server::checkDangerous(const std::string& name, const std::string& command,
                                                          Clock::time_point started) {
  const guard::Config cfg = guard_.Get();
  if (!cfg.DangerousCommandBlocking) return std::nullopt;
  auto rule = guard::IsCommandDangerous(command);
  if (!rule) return std::nullopt;
  audit(name, auditCut(command), "BLOCKED_DANGEROUS", "Matched dangerous pattern: " + std::string(*rule), started);
  return mcp::CallToolResult::Error(std::string(kDangerous));
}

base::Result<void> Server::runCommand(process::Cmd& cmd, base::CancelFunc cancel) {
  auto done = std::make_shared<Completion>();
  {
    std::lock_guard l(mu_);
    if (closed_) return base::Fail(std::string(kStopped));
    // Started under the lock, so Close cannot slip between the test and the entry.
    if (auto r = process::start(cmd); !r) return r;
    commands_[&cmd] = OwnedCommand{&cmd, cancel, done, CallPrincipal()};
  }
  auto result = process::Wait(cmd);
  {
    std::lock_guard l(mu_);
    commands_.erase(&cmd);
  }
  done->Signal();
  return result;
}

void Server::Close() {
  // The completions are copied out as shared pointers, because command entries can disappear once
  // the lock is released.
  std::vector<std::shared_ptr<Completion>> pending;
  {
    // Ended under the lock: an entry, and so its command, cannot go away
    // meanwhile (runCommand removes entries under the same lock).
    std::lock_guard l(mu_);
    closed_ = true;
    // Sessions stay listed, finished; their waiters signal done.
    for (auto& [_, session] : sessions_) {
      if (session->cancel) session->cancel();
      (void)process::Terminate(session->cmd.get());
      pending.push_back(session->done);
    }
    for (auto& [_, c] : commands_) {
      if (c.cancel) c.cancel();
      (void)process::Terminate(c.cmd);
      pending.push_back(c.done);
    }
  }
  // Waited for after releasing mu_: runCommand must take it to erase its entry before it signals,
  // so waiting under the lock would never end.
  for (auto& done : pending) done->Await();
}

guard::AuditEntry Server::activityEntry(const mcp::CallToolRequest& req) {
  guard::AuditEntry e;
  e.Principal = req.session ? req.session->Principal() : "";
  e.ClientName = std::string(kNoClientName);
  if (req.session) {
    if (auto client = req.session->Client(); client && !client->name.empty()) {
      e.ClientName = client->name;
      e.ClientVersion = client->version;
    }
  }
  e.OperationID = OperationID();
  e.Target = activityTarget(argsMap(req));
  e.StartedAt = base::FormatRFC3339Nano(std::chrono::system_clock::now());
  e.Action = "activity";
  e.Tool = req.name;
  return e;
}

void Server::recordUnknownCall(const mcp::CallToolRequest& req, bool filtered) {
  // The owner sees that a client asked for a tool the switches keep closed
  // (or one that does not exist); nothing ran, so one finished record says it.
  guard::AuditEntry e = activityEntry(req);
  e.Tool = auditCut(req.name);
  e.Target = auditCut(e.Target);
  e.Phase = "finished";
  e.Verdict = "ERROR";
  e.Reason = std::string(filtered ? kSwitchedOff : kNoSuchTool);
  guard_.LogAudit(e);
}

base::Result<mcp::CallToolResult> Server::activityMiddleware(const base::Context& ctx, const mcp::CallToolRequest& req,
                                                             const mcp::ToolHandler& next) {
  CallScope scope(req.session ? req.session->Principal() : "");
  {
    std::lock_guard l(mu_);
    const int64_t today = LocalDay(std::chrono::system_clock::now());
    if (callsDay_ != today) {
      callsToday_.clear();
      callsDay_ = today;
    }
    ++callsToday_[scope.principal];
  }
  guard::AuditEntry e = activityEntry(req);
  e.Phase = "started";
  e.Verdict = "RUNNING";
  guard_.LogAudit(e, guard::AuditWait::kHandedOver);  // the "finished" record below is waited for

  const auto started = Clock::now();
  auto outcome = next(ctx, req);
  e.Phase = "finished";
  e.DurationMs = MillisSince(started);
  if (!outcome || outcome->isError) {
    e.Verdict = "ERROR";
    e.Reason = std::string(kActivityFailed);
  } else {
    e.Verdict = "SUCCESS";
  }
  guard_.LogAudit(e);
  return outcome;
}

}  // namespace tools
