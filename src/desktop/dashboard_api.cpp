// The control panel's JSON API, behind the token check.
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "desktop/dashboard_internal.h"
#include "desktop/folder_picker.h"
#include "desktop/owner_log.h"
#include "guard/config.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace desktop {

namespace {

namespace json = base::json;

// In bytes. ReadObject treats a longer body as unusable rather than parsing a cut-off part of it.
constexpr std::size_t kBodyLimit = 65536;
// In bytes, counted from the end of the audit file, so the reply stays small however long the file
// has grown. Older entries do not reach the page.
constexpr std::size_t kAuditTail = 65536;
// Applied to the ready-made lines and to the records alike, so both halves of the log reply cover
// the same span.
constexpr int kLogEntries = 500;

constexpr std::string_view kBadBody = "请求内容无效";
constexpr std::string_view kConfigSaved = "设置已保存；控制面板端口修改在下次启动生效";
constexpr std::string_view kServiceStarted = "连接服务已启动，隧道正在连接";
// No tunnel runs in this mode or with -no-tunnel: nothing is connecting.
constexpr std::string_view kServiceStartedLocal = "连接服务已启动；本次不使用隧道，只能在这台电脑上连接";
constexpr std::string_view kQuitting = "已停止服务和本程序启动的进程，正在退出";
constexpr std::string_view kQuitUnsupported = "此运行方式不支持退出";
constexpr std::string_view kBadDirectoryList = "目录列表无效";
constexpr std::string_view kConfirmRequired = "必须明确确认目录访问权限";
constexpr std::string_view kWorkspaceConfirmed = "目录权限已确认";
constexpr std::string_view kBadDecision = "连接授权请求无效";
constexpr std::string_view kBadRevoke = "请指定要撤销的应用（client_id），或确认撤销全部（all）";
constexpr std::string_view kRevoked = "已撤销该应用的授权并结束其会话";
constexpr std::string_view kRevokedAll = "已撤销全部应用的授权并结束其会话";
constexpr std::string_view kNoPath = "请输入目录路径";
// The same words the settings store uses when it refuses a whitelist entry.
constexpr std::string_view kNotAbsolute = "白名单目录必须为绝对路径";
constexpr std::string_view kMissing = "白名单目录不存在: ";
constexpr std::string_view kNotADirectory = "不是目录，请选择文件夹: ";

// The owner's own actions, as the activity view lists them.
constexpr std::string_view kByOwner = "控制面板：";

// Status and headers precede the body in a response, so the content type is set before
// WriteHeader. A failed write is ignored: the reply has begun and no other answer can be given.
void Reply(net::ResponseWriter& w, int status, const json::Writer& body) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(body.str() + "\n");
}

// With an empty message the "message" member is left out altogether, so a plain success is just
// {"ok":true}.
void OK(net::ResponseWriter& w, std::string_view message = {}) {
  json::Writer out;
  out.BeginObject().Key("ok").Bool(true);
  if (!message.empty()) out.Key("message").String(message);
  out.EndObject();
  Reply(w, 200, out);
}

// The status is 400 whatever the cause, a failed service start as much as a malformed body; the
// message carries the difference. "config_saved" appears only when true, for the case where
// settings were stored but a later step failed.
void Refuse(net::ResponseWriter& w, std::string_view message, bool configSaved = false) {
  json::Writer out;
  out.BeginObject().Key("ok").Bool(false);
  if (configSaved) out.Key("config_saved").Bool(true);
  out.Key("message").String(message).EndObject();
  Reply(w, 400, out);
}

}  // namespace

// Read errors, an empty body and bad JSON all end as nullopt, and the caller answers them with one
// message.
std::optional<json::Value> ReadObject(net::Request& r) {
  auto body = r.ReadBody(kBodyLimit);
  if (!body || body->empty()) return std::nullopt;
  json::ParseOptions opts;
  // Text after the first value is not an error: {"confirm":true} followed by other characters
  // still yields that object.
  opts.firstValueOnly = true;
  auto v = json::Parse(*body, opts);
  if (!v) return std::nullopt;
  if (v->IsNull()) return json::Value::Object();
  if (!v->IsObject()) return std::nullopt;
  return std::move(*v);
}

// An empty list and no list differ: null or [] gives an empty vector, which authorises no
// directory, while a missing member gives nullopt and is refused. One item that is not a string
// rejects the whole list, so a partly read list is never applied.
std::optional<std::vector<std::string>> DecodeWorkspaceList(const json::Value& body) {
  const json::Value* list = body.Find("workspace_whitelist");
  if (!list || !(list->IsNull() || list->IsArray())) return std::nullopt;
  std::vector<std::string> dirs;
  if (list->IsArray()) {
    for (const auto& item : list->Items()) {
      if (!item.IsString()) return std::nullopt;
      dirs.push_back(item.AsString());
    }
  }
  return dirs;
}

// Both members must be present with the right type. A missing "allow", or the string "true", is
// refused instead of being taken as either answer.
std::optional<OAuthDecision> DecodeOAuthDecision(const json::Value& body) {
  const json::Value* id = body.Find("request_id");
  const json::Value* allow = body.Find("allow");
  if (!id || !id->IsString() || !allow || !allow->IsBool()) return std::nullopt;
  return OAuthDecision{id->AsString(), allow->AsBool()};
}

namespace {

// A directory the owner is about to confirm, checked before the page asks:
// the page warns more strongly for a whole volume or the home folder.
void checkDirectory(net::ResponseWriter& w, const json::Value& body) {
  // A missing or non-string path becomes empty and shares the refusal for a blank one. Surrounding
  // white space is trimmed, so a pasted path with a trailing space still works.
  const json::Value* given = body.Find("path");
  const std::string path = given && given->IsString() ? std::string(base::TrimSpace(given->AsString())) : "";
  if (path.empty()) {
    Refuse(w, kNoPath);
    return;
  }
  if (!platform::IsAbs(path)) {
    Refuse(w, kNotAbsolute);
    return;
  }
  auto st = platform::Stat(path);
  if (!st) {
    Refuse(w, std::string(kMissing) + path);
    return;
  }
  if (!st->isDir) {
    Refuse(w, std::string(kNotADirectory) + path);
    return;
  }
  // Both sides of the comparisons below are cleaned, because they compare plain strings: without
  // it a home folder written with a trailing slash could pass as an ordinary one.
  const std::string clean = platform::Clean(path);
  auto home = platform::HomeDir();
  std::string_view kind = "folder";
  // A root is its own parent: Dir("/") is "/", whereas Dir("/home/a") is "/home". This is tested
  // first, so a home folder that is itself a root is reported as "root". If the home folder cannot
  // be determined, the kind stays "folder".
  if (platform::Dir(clean) == clean) {
    kind = "root";
  } else if (home && platform::Clean(*home) == clean) {
    kind = "home";
  }
  // The cleaned path goes back to the page. Nothing is stored here; access is granted only through
  // /api/workspace/authorize.
  json::Writer out;
  out.BeginObject().Key("ok").Bool(true).Key("path").String(clean).Key("kind").String(kind).EndObject();
  Reply(w, 200, out);
}

}  // namespace

// Routes by exact path: the client list and the three read-only views take GET, everything else
// must be a POST carrying a JSON object. Each branch writes its own reply and ends there. The
// method and body checks come before the POST routes are compared, so an unknown path gets 405 for
// a GET and 404 only for a POST with a usable body.
void Panel::HandleAPI(net::ResponseWriter& w, net::Request& r) {
  const std::string& path = r.Path();
  if (path == "/api/oauth/clients") {
    if (r.Method() != "GET") {
      net::Error(w, "Method not allowed", 405);
      return;
    }
    auto apps = service.ConnectedApps();
    if (!apps) {
      Refuse(w, apps.error().Text());
      return;
    }
    json::Writer out;
    out.BeginObject().Key("ok").Bool(true).Key("clients").Write(*apps).EndObject();
    Reply(w, 200, out);
    return;
  }
  if (path == "/api/logs" || path == "/api/audit" || path == "/api/status") {
    if (r.Method() != "GET") {
      net::Error(w, "Method not allowed", 405);
      return;
    }
    if (path == "/api/logs") {
      json::Writer out;
      out.BeginObject().Key("ok").Bool(true);
      out.Key("lines").BeginArray();
      if (logs) {
        for (const auto& line : logs->Recent(kLogEntries)) out.String(line);
      }
      out.EndArray();
      // Without a log buffer both members are still sent, as empty arrays, so the page needs no
      // special case.
      out.Key("records").Write(logs ? ToJSON(logs->RecentRecords(kLogEntries)) : json::Value::Array());
      out.EndObject();
      Reply(w, 200, out);
    } else if (path == "/api/audit") {
      auto tail = platform::ReadFileTail(manager.AuditPath(), kAuditTail);
      // A missing audit file just means there is nothing to show and yields an empty text; any
      // other read error is refused.
      if (!tail && !tail.error().Is(platform::kFileNotExist)) {
        Refuse(w, tail.error().Text());
        return;
      }
      json::Writer out;
      // A tail cut at a byte count can begin in the middle of a multi-byte character, so the text
      // is made valid UTF-8 before it goes into JSON.
      out.BeginObject().Key("ok").Bool(true).Key("text").String(tail ? base::utf8::ToValid(*tail) : "").EndObject();
      Reply(w, 200, out);
    } else {
      const guard::Config cfg = manager.Get();
      // Two copies on purpose: shown has its tokens blanked and is the one sent, while cfg keeps
      // them to work out the flags below. With a cpolar token stored, the page sees an empty token
      // and "cpolar": true. A new secret in the config needs the same treatment here.
      guard::Config shown = cfg;
      shown.TunnelToken.clear();
      shown.CpolarToken.clear();
      shown.NatappToken.clear();
      json::Writer out;
      out.BeginObject().Key("ok").Bool(true).Key("version").String("1.0.1").Key("display_version").String("1.01");
      out.Key("service").Write(service.Snapshot());
      out.Key("config").BeginObject();
      guard::writeConfigMembers(out, shown);
      out.EndObject();
      out.Key("pending_workspace_whitelist");
      auto pending = manager.PendingWorkspaceWhitelist();
      // null means that no directories await confirmation.
      if (pending.empty()) {
        out.Null();
      } else {
        out.BeginArray();
        for (const auto& d : pending) out.String(d);
        out.EndArray();
      }
      out.Key("tunnel_token_configured").Bool(!cfg.TunnelToken.empty());
      out.Key("provider_tokens_configured").BeginObject();
      out.Key("custom").Bool(!cfg.TunnelToken.empty());
      out.Key("cpolar").Bool(!cfg.CpolarToken.empty());
      out.Key("natapp").Bool(!cfg.NatappToken.empty());
      out.EndObject().EndObject();
      Reply(w, 200, out);
    }
    return;
  }
  if (r.Method() != "POST") {
    net::Error(w, "Method not allowed", 405);
    return;
  }
  // Read once for all POST routes, so even those that use no member, such as start and stop, need
  // at least {} or null as a body.
  auto body = ReadObject(r);
  if (!body) {
    Refuse(w, kBadBody);
    return;
  }

  if (path == "/api/config") {
    // The body is decoded on top of the current settings, and next stays a local copy until Save
    // accepts it.
    guard::Config next = manager.Get();
    guard::ProtectedTokens ignored;  // sealed forms are the store's business, never the page's
    if (auto applied = guard::decodeStoredConfig(json::Write(*body), next, ignored); !applied) {
      Refuse(w, applied.error().Text());
      return;
    }
    // Directories and their confirmation change only through the owner's
    // explicit confirmation route.
    const guard::Config current = manager.Get();
    next.WorkspaceWhitelist = current.WorkspaceWhitelist;
    next.WorkspaceConfirmed = current.WorkspaceConfirmed;
    if (auto saved = manager.Save(next); !saved) {
      service.Log(std::string(kByOwner) + "保存设置失败: " + saved.error().Text());
      Refuse(w, saved.error().Text());
      return;
    }
    // Compared with what the store holds after the save, not with the request, so the log line
    // tells what really took effect.
    const std::string changes = describeConfigChanges(current, manager.Get());
    service.Log(std::string(kByOwner) + (changes.empty() ? "已保存设置（没有改动）" : "已保存设置：" + changes));
    if (auto restarted = service.RestartIfRunning(); !restarted) {
      service.Log(std::string(kByOwner) + "设置已保存，但连接服务重启失败: " + restarted.error().Text());
      // The save is not undone when the restart fails; the extra flag tells the page that the
      // settings were kept.
      Refuse(w, restarted.error().Text(), true);
      return;
    }
    OK(w, kConfigSaved);
  } else if (path == "/api/service/start") {
    if (auto started = service.Start(); !started) {
      service.Log(std::string(kByOwner) + "启动连接服务失败: " + started.error().Text());
      Refuse(w, started.error().Text());
      return;
    }
    service.Log(std::string(kByOwner) + "已启动连接服务");
    // Either condition alone means no tunnel will connect, so the owner must not be told that one
    // is connecting.
    const bool local = service.TunnelDisabled() || manager.Get().TunnelMode == "none";
    OK(w, local ? kServiceStartedLocal : kServiceStarted);
  } else if (path == "/api/service/stop") {
    service.Stop();
    service.Log(std::string(kByOwner) + "已停止连接服务");
    OK(w);
  } else if (path == "/api/app/quit") {
    // Checked before anything is stopped, so a refused quit leaves the service running.
    if (quits.empty()) {
      Refuse(w, kQuitUnsupported);
      return;
    }
    service.Log(std::string(kByOwner) + "退出程序");
    // The reply says that the service has already been stopped, so this comes before OK.
    service.Quit();
    OK(w, kQuitting);
    // The reply goes out before the program starts to shut down; the graceful
    // shutdown lets this request finish.
    (void)w.Flush();
    quits.front()();
  } else if (path == "/api/workspace/authorize") {
    auto dirs = DecodeWorkspaceList(*body);
    if (!dirs) {
      Refuse(w, kBadDirectoryList);
      return;
    }
    const json::Value* confirm = body->Find("confirm");
    // Only a literal true counts; a missing member, false, 1 or "true" changes nothing.
    if (!confirm || !confirm->IsBool() || !confirm->AsBool()) {
      Refuse(w, kConfirmRequired);
      return;
    }
    // Taken before the change, because the log line needs the old list and whether it had been
    // confirmed.
    const guard::Config before = manager.Get();
    if (auto authorized = manager.AuthorizeWorkspace(*dirs); !authorized) {
      service.Log(std::string(kByOwner) + "保存工作目录失败: " + authorized.error().Text());
      Refuse(w, authorized.error().Text());
      return;
    }
    service.Log(std::string(kByOwner) + describeWorkspaceChanges(before.WorkspaceWhitelist, before.WorkspaceConfirmed,
                                                                 manager.Get().WorkspaceWhitelist));
    if (auto restarted = service.RestartIfRunning(); !restarted) {
      Refuse(w, restarted.error().Text());
      return;
    }
    OK(w, kWorkspaceConfirmed);
  } else if (path == "/api/workspace/check") {
    checkDirectory(w, *body);
  } else if (path == "/api/oauth/decision") {
    auto decision = DecodeOAuthDecision(*body);
    if (!decision) {
      Refuse(w, kBadDecision);
      return;
    }
    if (auto decided = service.DecideQuickOAuth(decision->requestId, decision->allow); !decided) {
      Refuse(w, decided.error().Text());
      return;
    }
    service.Log(std::string(kByOwner) + (decision->allow ? "已允许连接请求 " : "已拒绝连接请求 ") + decision->requestId);
    OK(w);
  } else if (path == "/api/oauth/revoke") {
    const json::Value* id = body->Find("client_id");
    const json::Value* all = body->Find("all");
    const bool everyone = all && all->IsBool() && all->AsBool();
    const bool one = id && id->IsString() && !id->AsString().empty();
    // Both {} (false, false) and a client_id together with "all": true (true, true) are refused.
    // An empty client_id counts as absent.
    if (everyone == one) {  // exactly one of the two
      Refuse(w, kBadRevoke);
      return;
    }
    // An empty id stands for every app here, which is why the check above lets it through only
    // with an explicit "all": true.
    if (auto revoked = service.RevokeQuickOAuth(one ? id->AsString() : ""); !revoked) {
      Refuse(w, revoked.error().Text());
      return;
    }
    OK(w, one ? kRevoked : kRevokedAll);
  } else if (path == "/api/fs/choose-folder") {
    // Holds this request open until the dialog ends or its time limit passes; the request's
    // context ends the dialog early.
    auto choice = chooseFolder(r.Context());
    if (!choice) {
      Refuse(w, choice.error().Text());
      return;
    }
    // Closing the dialog is a normal outcome: ok is true, canceled is true and path is empty. A
    // chosen path is only returned, not authorised.
    json::Writer out;
    out.BeginObject().Key("ok").Bool(true).Key("path").String(choice->path).Key("canceled").Bool(choice->canceled);
    out.EndObject();
    Reply(w, 200, out);
  } else {
    net::NotFound(w, r);
  }
}

}  // namespace desktop
