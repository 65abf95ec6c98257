// The six core tools: read, write and list files inside the workspace, run one
// shell command, and two read-only views of the security settings. They check
// the gate themselves, after reading their required arguments.
#include <charconv>
#include <cmath>

#include "base/utf8.h"
#include "platform/paths.h"
#include "tools/schema.h"
#include "tools/server.h"

namespace tools {

namespace {

// Counted in bytes, as is the write limit below. The refusal texts in read_file and write_file
// spell out 1MB by hand, so a new value here needs new wording there.
constexpr size_t kMaxReadBytes = 1048576;
constexpr size_t kMaxWriteBytes = 1048576;
constexpr size_t kMaxListEntries = 10000;
// Used twice for one command: as the limit given to the output buffer and again as the byte cut on
// the text taken from it.
constexpr size_t kCommandOutputLimit = 8000;
// The description of timeout_ms in execute_command repeats the default and the maximum as plain
// text, so keep the two in step.
constexpr int64_t kDefaultTimeoutMs = 30000, kMinTimeoutMs = 1000, kMaxTimeoutMs = 120000;

// A required text argument, with the framework's two messages.
base::Result<std::string> RequireString(const mcp::CallToolRequest& req, const char* name) {
  // Arguments that are absent or not an object count as having no members, so the caller gets the
  // "not found" message. An empty string passes; a tool that needs more than that has to test for
  // it itself.
  const Json* args = req.arguments && req.arguments->IsObject() ? req.arguments : nullptr;
  const Json* v = args ? args->Find(name) : nullptr;
  if (!v) return base::Fail("required argument \"" + std::string(name) + "\" not found");
  if (!v->IsString()) return base::Fail("argument \"" + std::string(name) + "\" is not a string");
  return v->AsString();
}

// A plain error that leaves no audit record of its own. The handlers use it for bad arguments,
// before the gate is asked; later failures go through auditedError.
mcp::CallToolResult Err(std::string text) { return mcp::CallToolResult::Error(std::move(text)); }

// Accepts a JSON number or a string that is a number from end to end. "1500.9" gives 1500, 0 is
// raised to 1000 and 500000 is lowered to 120000. "5000ms" leaves characters over and "1e999" is
// out of range, so both fall back to 30000.
int64_t TimeoutMs(const Json& args) {
  const Json* v = args.Find("timeout_ms");
  std::optional<double> ms;
  if (v && v->IsNumber()) ms = v->AsDouble();
  if (v && v->IsString()) {
    double d = 0;
    const std::string& s = v->AsString();
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec == std::errc() && p == s.data() + s.size()) ms = d;
  }
  // NaN has to be caught before the clamp: it compares false with both bounds, would come through
  // unchanged, and converting it to an integer is undefined.
  if (!ms || std::isnan(*ms)) return kDefaultTimeoutMs;
  double clamped = std::clamp(*ms, static_cast<double>(kMinTimeoutMs), static_cast<double>(kMaxTimeoutMs));
  return static_cast<int64_t>(clamped);  // the fraction is dropped
}

// The first n bytes; a character cut in half becomes U+FFFD.
std::string CutBytes(const std::string& text, size_t n) {
  // Text that fits is returned untouched, without any UTF-8 repair; only a cut text goes through
  // ToValid.
  if (text.size() <= n) return text;
  return base::utf8::ToValid(std::string_view(text).substr(0, n));
}

}  // namespace

void Server::registerCoreTools() {
  addSelfGated(DefineTool("read_file", "Read the complete contents of a file.",
                        {{"path", "string", true, "Path to the file to read"}}),
               [this](const base::Context&, const mcp::CallToolRequest& req) -> base::Result<mcp::CallToolResult> {
                 const auto started = Clock::now();
                 auto path = RequireString(req, "path");
                 if (!path) return Err(path.error().Text());
                 if (auto refusal = checkGate("read_file", argsMap(req))) return *refusal;
                 // Every way out past the gate leaves a record, refusals included.
                 auto fail = [&](std::string text) { return auditedError("read_file", *path, std::move(text), started); };
                 auto rooted = rootFor(*path);
                 if (!rooted) return fail(rooted.error().Text());
                 auto file = rooted->root->OpenRead(rooted->rel);
                 if (!file) return fail(file.error().Text());
                 // One byte past the limit tells a larger file apart.
                 auto data = platform::ReadUpTo(**file, kMaxReadBytes + 1);
                 if (!data) return fail(data.error().Text());
                 if (data->size() > kMaxReadBytes) return fail("文件超过 1MB，请使用搜索或分段读取工具。");
                 audit("read_file", *path, "ALLOWED", "", started);
                 return mcp::CallToolResult::Text(std::move(*data));
               });

  addSelfGated(DefineTool("write_file", "Create or overwrite a file.",
                        {{"path", "string", true, "Path to the file to write"},
                         {"content", "string", true, "Content to write"},
                         {"mode", "string", false, "rewrite (default) or append"}}),
               [this](const base::Context&, const mcp::CallToolRequest& req) -> base::Result<mcp::CallToolResult> {
                 const auto started = Clock::now();
                 auto path = RequireString(req, "path");
                 if (!path) return Err(path.error().Text());
                 auto content = RequireString(req, "content");
                 if (!content) return Err(content.error().Text());
                 const Json& args = argsMap(req);
                 const Json* modeArg = args.Find("mode");
                 std::string mode = modeArg && modeArg->IsString() ? modeArg->AsString() : "rewrite";
                 if (auto refusal = checkGate("write_file", args)) return *refusal;
                 auto fail = [&](std::string text) { return auditedError("write_file", *path, std::move(text), started); };
                 if (content->size() > kMaxWriteBytes) return fail("单次写入内容不能超过 1MB");
                 auto rooted = rootFor(*path);
                 if (!rooted) return fail(rooted.error().Text());
                 if (auto r = rooted->root->MkdirAll(platform::Dir(rooted->rel), 0755); !r) return fail(r.error().Text());
                 base::Result<std::unique_ptr<platform::File>> file;
                 if (mode == "append") {
                   file = rooted->root->Append(rooted->rel, 0644);
                 } else if (mode == "rewrite") {
                   file = rooted->root->Create(rooted->rel, 0644);
                 } else {
                   return fail("mode 必须为 rewrite 或 append");
                 }
                 base::Result<void> written = file ? (*file)->Write(*content) : base::Result<void>(base::Fail(file.error()));
                 if (file) {
                   auto closed = (*file)->Close();
                   if (written && !closed) written = closed;
                 }
                 if (!written) return fail(written.error().Text());
                 audit("write_file", *path, "ALLOWED", "", started);
                 return mcp::CallToolResult::Text("Successfully wrote to " + *path);
               });

  addSelfGated(DefineTool("list_directory", "List directory contents.", {{"path", "string", true, "Directory path to list"}}),
               [this](const base::Context&, const mcp::CallToolRequest& req) -> base::Result<mcp::CallToolResult> {
                 const auto started = Clock::now();
                 auto path = RequireString(req, "path");
                 if (!path) return Err(path.error().Text());
                 if (auto refusal = checkGate("list_directory", argsMap(req))) return *refusal;
                 auto fail = [&](std::string text) { return auditedError("list_directory", *path, std::move(text), started); };
                 auto rooted = rootFor(*path);
                 if (!rooted) return fail(rooted.error().Text());
                 auto entries = rooted->root->ReadDirNames(rooted->rel, kMaxListEntries);
                 if (!entries) return fail(entries.error().Text());
                 // Sorted by name with a folder's "/" already on, as the owner reads them.
                 std::vector<std::string> names;
                 names.reserve(entries->size());
                 size_t bytes = 0;
                 for (auto& e : *entries) {
                   if (e.type == platform::FileType::kDirectory) e.name += '/';
                   bytes += e.name.size() + 1;
                   names.push_back(std::move(e.name));
                 }
                 std::sort(names.begin(), names.end());
                 std::string text;
                 text.reserve(bytes);
                 for (size_t i = 0; i < names.size(); ++i) {
                   if (i) text += "\n";
                   text += names[i];
                 }
                 audit("list_directory", *path, "ALLOWED", "", started);
                 return mcp::CallToolResult::Text(std::move(text));
               });

  addSelfGated(
      DefineTool("execute_command",
               "HIGH-RISK: Execute an arbitrary shell command on the user’s machine. Only available when the owner "
               "enables the high-risk switch. Destructive commands are blocked.",
               {{"command", "string", true,
                 "Shell command to execute. On Windows uses cmd.exe (use del for files; invoke powershell.exe explicitly "
                 "for PowerShell syntax). Quote paths containing spaces."},
                {"timeout_ms", "number", false, "Timeout in milliseconds (default 30000, max 120000)"}}),
      [this](const base::Context& ctx, const mcp::CallToolRequest& req) -> base::Result<mcp::CallToolResult> {
        const auto started = Clock::now();
        const Json& args = argsMap(req);
        const Json* commandArg = args.Find("command");
        if (!commandArg || !commandArg->IsString() || commandArg->AsString().empty()) {
          return Err("execute_command requires a non-empty \"command\" argument.");
        }
        const std::string command = commandArg->AsString();
        if (auto refusal = checkGate("execute_command", args)) return *refusal;
        if (auto refusal = checkDangerous("execute_command", command, started)) return *refusal;

        auto [runCtx, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(TimeoutMs(args)));
        auto cmd = process::Command(runCtx, command);
        if (auto home = platform::HomeDir()) cmd->Dir = *home;
        auto output = std::make_shared<process::Buffer>(kCommandOutputLimit);
        cmd->Stdout = output;
        cmd->Stderr = output;
        auto run = runCommand(*cmd, cancel);

        std::string text = CutBytes(output->Text(), kCommandOutputLimit);
        if (!run && !text.empty()) text += "\n[Command failed: " + run.error().Text() + "]";
        if (text.empty()) text = run ? "(no output)" : "Command failed: " + run.error().Text();
        if (run) {
          audit("execute_command", auditCut(command), "ALLOWED", "executed locally by guard", started);
        } else {
          audit("execute_command", auditCut(command), "ERROR", auditCut(run.error().Text()), started);
        }
        cancel();
        return mcp::CallToolResult{std::move(text), !run};
      });

  addSelfGated(DefineTool("list_allowed_directories",
                        "List the directories the AI is allowed to access (workspace whitelist).", {}),
               [this](const base::Context&, const mcp::CallToolRequest&) -> base::Result<mcp::CallToolResult> {
                 const guard::Config cfg = guard_.Get();
                 audit("list_allowed_directories", "", "ALLOWED", "", Clock::now());
                 std::string text;
                 for (size_t i = 0; i < cfg.WorkspaceWhitelist.size(); ++i) {
                   if (i) text += "\n";
                   text += cfg.WorkspaceWhitelist[i];
                 }
                 return mcp::CallToolResult::Text(std::move(text));
               });

  addSelfGated(DefineTool("get_config", "Get the current security configuration (non-sensitive view).", {}),
               [this](const base::Context&, const mcp::CallToolRequest&) -> base::Result<mcp::CallToolResult> {
                 const guard::Config c = guard_.Get();
                 audit("get_config", "", "ALLOWED", "", Clock::now());
                 auto b = [](bool v) { return v ? "true" : "false"; };
                 std::string list;
                 for (size_t i = 0; i < c.WorkspaceWhitelist.size(); ++i) {
                   if (i) list += "\n  ";
                   list += c.WorkspaceWhitelist[i];
                 }
                 return mcp::CallToolResult::Text(std::string("strict_whitelist_mode=") + b(c.StrictWhitelistMode) +
                                                  "\nfile_tools_enabled=" + b(c.FileToolsEnabled) +
                                                  "\nterminal_tools_enabled=" + b(c.TerminalToolsEnabled) +
                                                  "\nhigh_risk_tools_enabled=" + b(c.HighRiskToolsEnabled) +
                                                  "\ndangerous_command_blocking=" + b(c.DangerousCommandBlocking) +
                                                  "\nworkspace_whitelist=\n  " + list);
               });
}

}  // namespace tools
