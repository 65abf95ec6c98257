// The workspace file tools: directories, metadata, several files at once,
// moves within a root, exact-text edits and a bounded search. They run behind
// the gate (registered through add) and touch files only through the rooted
// directory of the path policy.
#include <algorithm>

#include "base/random.h"
#include "base/time.h"
#include "guard/path_policy.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "tools/schema.h"
#include "tools/server.h"

namespace tools {

namespace {

constexpr size_t kMaxFiles = 20;
constexpr size_t kMaxTotalBytes = 1048576;
constexpr size_t kMaxEditBytes = 1048576;
constexpr size_t kMaxResults = 100;
constexpr int64_t kMaxVisited = 20000;
constexpr size_t kMaxSearchFile = 1048576;
constexpr size_t kMaxLine = 65536;
constexpr size_t kMaxLineText = 500;

// The mode as "ls -l" writes it: type letters, then three rwx triplets.
std::string PermissionText(const platform::FileInfo& fi) {
  std::string out;
  using T = platform::FileType;
  if (fi.type == T::kDirectory) out += 'd';
  if (fi.type == T::kSymlink) out += 'L';
  if (fi.type == T::kBlockDevice || fi.type == T::kCharDevice) out += 'D';
  if (fi.type == T::kFifo) out += 'p';
  if (fi.type == T::kSocket) out += 'S';
  if (fi.mode & 04000) out += 'u';
  if (fi.mode & 02000) out += 'g';
  if (fi.type == T::kCharDevice) out += 'c';
  if (fi.mode & 01000) out += 't';
  if (out.empty()) out += '-';
  static constexpr char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (fi.mode & (1u << (8 - i))) ? kRwx[i] : '-';
  return out;
}

size_t CountOccurrences(std::string_view text, std::string_view needle) {
  size_t count = 0;
  for (size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) ++count;
  return count;
}

std::string ReplaceAllOccurrences(std::string_view text, std::string_view needle, std::string_view with) {
  std::string out;
  size_t pos = 0;
  for (size_t hit = text.find(needle); hit != std::string_view::npos; hit = text.find(needle, pos)) {
    out.append(text.substr(pos, hit - pos)).append(with);
    pos = hit + needle.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Writes the content over the file where it stands: through a link, or for a
// file whose owner the program cannot give to a new file. The file is checked
// before it is truncated.
base::Result<void> WriteInPlace(platform::RootDir& root, const std::string& rel, const std::string& content) {
  auto f = root.Create(rel, 0644);
  if (!f) return base::Fail(f.error());
  auto w = (*f)->Write(content);
  auto c = (*f)->Close();
  return !w ? w : c;
}

// Replaces the file's content as a whole: a new file beside it (same root, same
// permission bits, same owner), flushed, then renamed over it, so a crash or a
// failed write never leaves the file half written. Special bits (set-user-id and
// the like) are never carried over to the new file. A link is written through
// instead, since renaming over it would replace the link itself; so is a file
// whose owner and group the new file cannot be given, rather than silently
// changing who owns it.
base::Result<void> WriteBack(platform::RootDir& root, const std::string& rel, const std::string& content,
                             const platform::FileInfo& original) {
  auto own = root.Lstat(rel);
  if (own && own->type == platform::FileType::kSymlink) return WriteInPlace(root, rel, content);
  auto suffix = base::RandomHex(6);
  if (!suffix) return base::Fail(suffix.error());
  const std::string dir = platform::Dir(rel);
  const std::string temp = platform::Join(dir, "." + platform::Base(rel) + ".edit-" + *suffix);
  auto f = root.CreateExclusive(temp, 0600);
  if (!f) return base::Fail(f.error());
  bool sameOwner = true;
  if (auto made = (*f)->Stat(); made && (made->uid != original.uid || made->gid != original.gid)) {
    sameOwner = static_cast<bool>((*f)->Chown(original.uid, original.gid));
  }
  if (!sameOwner) {
    (void)(*f)->Close();
    (void)root.Remove(temp);
    return WriteInPlace(root, rel, content);
  }
  base::Result<void> r = (*f)->Chmod(original.mode & 0777);
  if (r) r = (*f)->Write(content);
  if (r) r = (*f)->Sync();
  auto closed = (*f)->Close();
  if (r && !closed) r = closed;
  if (r) r = root.Rename(temp, rel, false);
  if (!r) (void)root.Remove(temp);
  return r;
}

}  // namespace

void Server::registerFileTools() {
  add("create_directory",
      [this](const base::Context&, const Json& args) -> base::Result<mcp::CallToolResult> {
        auto rooted = rootFor(TextArg(args, "path"));
        if (!rooted) return base::Fail(rooted.error());
        if (auto r = rooted->root->MkdirAll(rooted->rel, 0755); !r) return base::Fail(r.error());
        return mcp::CallToolResult::Text("目录已创建");
      },
      DefineTool("create_directory", "Create a directory inside the workspace.", {{"path", "string", true}}));

  add("get_file_info",
      [this](const base::Context&, const Json& args) -> base::Result<mcp::CallToolResult> {
        auto rooted = rootFor(TextArg(args, "path"));
        if (!rooted) return base::Fail(rooted.error());
        auto fi = rooted->root->Stat(rooted->rel);
        if (!fi) return base::Fail(fi.error());
        Json info = Json::Object();
        info.Add("name", Json::String(fi->name));
        info.Add("size", Json::Int(fi->size));
        info.Add("directory", Json::Bool(fi->type == platform::FileType::kDirectory));
        info.Add("modified", Json::String(base::FormatRFC3339Nano(fi->modified, platform::LocalOffset(fi->modified))));
        info.Add("permissions", Json::String(PermissionText(*fi)));
        return textJSON(info);
      },
      DefineTool("get_file_info", "Get file metadata.", {{"path", "string", true}}));

  add("read_multiple_files",
      [this](const base::Context&, const Json& args) -> base::Result<mcp::CallToolResult> {
        const Json* list = args.Find("paths");
        static const Json kNone = Json::Array();
        const Json& paths = list && list->IsArray() ? *list : kNone;
        if (paths.Items().size() > kMaxFiles) return base::Fail("一次最多读取 20 个文件");
        Json out = Json::Object();
        size_t total = 0;
        for (const Json& entry : paths.Items()) {
          if (!entry.IsString()) return base::Fail("paths 应为字符串数组");
          auto rooted = rootFor(entry.AsString());
          if (!rooted) return base::Fail(rooted.error());
          auto f = rooted->root->OpenRead(rooted->rel);
          if (!f) return base::Fail(f.error());
          auto data = platform::ReadUpTo(**f, kMaxTotalBytes + 1 - total);
          if (!data) return base::Fail(data.error());
          total += data->size();
          if (total > kMaxTotalBytes) return base::Fail("合计内容超过 1MB");
          // A repeated path keeps its last content.
          auto& members = out.Members();
          members.erase(std::remove_if(members.begin(), members.end(), [&](const auto& m) { return m.first == entry.AsString(); }),
                        members.end());
          out.Add(entry.AsString(), Json::String(std::move(*data)));
        }
        return textJSON(out);
      },
      DefineTool("read_multiple_files", "Read multiple workspace files.", {{"paths", "array", true}}));

  add("move_file",
      [this](const base::Context&, const Json& args) -> base::Result<mcp::CallToolResult> {
        auto from = rootFor(TextArg(args, "source"));
        if (!from) return base::Fail(from.error());
        auto to = rootFor(TextArg(args, "destination"));
        if (!to) return base::Fail(to.error());
        if (platform::Clean(from->root->Name()) != platform::Clean(to->root->Name())) {
          return base::Fail("暂不支持跨白名单根目录移动");
        }
        auto existing = from->root->Lstat(to->rel);
        if (existing || !existing.error().Is(platform::kNotExist)) return base::Fail("目标已存在或不可访问，不覆盖");
        if (auto r = from->root->MkdirAll(platform::Dir(to->rel), 0755); !r) return base::Fail(r.error());
        // No replacing even if something appears meanwhile.
        if (auto r = from->root->Rename(from->rel, to->rel, true); !r) return base::Fail(r.error());
        return mcp::CallToolResult::Text("文件已移动");
      },
      DefineTool("move_file", "Move a file within a workspace root.",
                 {{"source", "string", true}, {"destination", "string", true}}));

  add("edit_block",
      [this](const base::Context&, const Json& args) -> base::Result<mcp::CallToolResult> {
        const std::string oldString = TextArg(args, "old_string");
        if (oldString.empty()) return base::Fail("old_string 不能为空");
        auto rooted = rootFor(TextArg(args, "file_path"));
        if (!rooted) return base::Fail(rooted.error());
        auto fi = rooted->root->Stat(rooted->rel);
        if (!fi) return base::Fail(fi.error());
        if (fi->size > static_cast<int64_t>(kMaxEditBytes)) return base::Fail("编辑文件不能超过 1MB");
        auto f = rooted->root->OpenRead(rooted->rel);
        if (!f) return base::Fail(f.error());
        auto content = platform::ReadUpTo(**f, kMaxEditBytes + 1);
        if (!content) return base::Fail(content.error());
        // Closed before the new text is renamed over it: Windows refuses to
        // replace a file this program still holds open.
        (void)(*f)->Close();
        if (content->size() > kMaxEditBytes) return base::Fail("编辑文件不能超过 1MB");

        int64_t expected = 1;
        if (const Json* e = args.Find("expected_replacements"); e && e->IsNumber()) {
          double d = e->AsDouble().value_or(1);
          expected = d >= 9.2e18 ? INT64_MAX : d <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(d);
        }
        const size_t found = CountOccurrences(*content, oldString);
        if (expected > 0 && static_cast<uint64_t>(expected) == found) {
          std::string replaced = ReplaceAllOccurrences(*content, oldString, TextArg(args, "new_string"));
          if (replaced.size() > kMaxEditBytes) return base::Fail("替换后的文件超过 1MB");
          if (auto r = WriteBack(*rooted->root, rooted->rel, replaced, *fi); !r) return base::Fail(r.error());
          return mcp::CallToolResult::Text("已替换 " + std::to_string(found) + " 处");
        }
        return base::Fail("找到 " + std::to_string(found) + " 个匹配，预期 " + std::to_string(expected) + " 个；未修改");
      },
      DefineTool("edit_block", "Replace an exact text block in a workspace file.",
                 {{"file_path", "string", true},
                  {"old_string", "string", true},
                  {"new_string", "string", true},
                  {"expected_replacements", "number", false}}));

  add("start_search",
      [this](const base::Context& ctx, const Json& args) -> base::Result<mcp::CallToolResult> {
        const Json* patternArg = args.Find("pattern");
        if (!patternArg || !patternArg->IsString() || patternArg->AsString().empty()) {
          return base::Fail("搜索内容不能为空");
        }
        const std::string pattern = platform::ToLowerUnicode(patternArg->AsString());
        auto rooted = rootFor(TextArg(args, "path"));
        if (!rooted) return base::Fail(rooted.error());
        const auto deadline = Clock::now() + searchTimeLimit;
        const bool namesOnly = TextArg(args, "searchType") == "files" || TextArg(args, "searchType") == "file";
        platform::RootDir& root = *rooted->root;

        Json results = Json::Array();
        int64_t visited = 0;
        std::optional<base::Error> cancelled;
        auto full = [&](const std::string& rel) { return rel == "." ? root.Name() : platform::Join(root.Name(), rel); };
        // The walk never follows a link and the kernel keeps it below the root,
        // so an entry's physical path is the root's physical path joined with the
        // entry's relative path: the path decision then needs no link resolution
        // per entry (a link entry is skipped whatever the decision).
        const std::string rootPhysical = guard::resolvePhysical(root.Name());
        const bool workspaceSet = !guard_.Get().WorkspaceWhitelist.empty();
        const guard::Manager::ProtectedPlaces protectedPlaces = guard_.Protected();
        auto allowed = [&](const std::string& rel, const std::string& path) {
          if (rootPhysical.empty() || !workspaceSet) return false;
          const std::string physical = rel == "." ? rootPhysical : platform::Join(rootPhysical, rel);
          return !protectedPlaces.Contains(path) && !guard::IsSensitiveFile(path) && !protectedPlaces.Contains(physical) &&
                 !guard::IsSensitiveFile(physical);
        };

        auto visit = [&](const std::string& rel, const platform::FileInfo& fi) -> platform::WalkStep {
          if (auto err = ctx.Err()) {
            cancelled = err;
            return platform::WalkStep::kStop;
          }
          ++visited;
          if (visited > kMaxVisited || results.Items().size() >= kMaxResults || Clock::now() > deadline) {
            return platform::WalkStep::kStop;
          }
          const std::string path = full(rel);
          if (!allowed(rel, path)) {
            return fi.type == platform::FileType::kDirectory ? platform::WalkStep::kSkipDir : platform::WalkStep::kContinue;
          }
          if (fi.type == platform::FileType::kSymlink) return platform::WalkStep::kContinue;
          if (namesOnly) {
            if (platform::ToLowerUnicode(fi.name).find(pattern) != std::string::npos) {
              Json r = Json::Object();
              r.Add("path", Json::String(path));
              results.Items().push_back(std::move(r));
            }
            return platform::WalkStep::kContinue;
          }
          if (fi.type != platform::FileType::kRegular || fi.size > static_cast<int64_t>(kMaxSearchFile)) {
            return platform::WalkStep::kContinue;
          }
          auto f = root.OpenRead(rel);
          if (!f) return platform::WalkStep::kContinue;
          auto data = platform::ReadUpTo(**f, kMaxSearchFile);
          if (!data) return platform::WalkStep::kContinue;
          // Lower-case the whole file once: the mapping keeps every line break,
          // so line k of the lowered text is line k of the file.
          const std::string lowered = platform::ToLowerUnicode(*data);
          std::string_view rest = *data, low = lowered;
          for (int64_t lineNo = 1; !rest.empty() && results.Items().size() < kMaxResults; ++lineNo) {
            size_t nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            size_t lowNl = low.find('\n');
            std::string_view lowLine = low.substr(0, lowNl);
            // A line that does not fit the line buffer ends the scan of this file.
            if (line.size() + (nl == std::string_view::npos ? 0 : 1) > kMaxLine) break;
            rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
            low.remove_prefix(lowNl == std::string_view::npos ? low.size() : lowNl + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!lowLine.empty() && lowLine.back() == '\r') lowLine.remove_suffix(1);
            if (lowLine.find(pattern) == std::string_view::npos) continue;
            Json r = Json::Object();
            r.Add("path", Json::String(path));
            r.Add("line", Json::Int(lineNo));
            r.Add("text", Json::String(std::string(line.substr(0, kMaxLineText))));
            results.Items().push_back(std::move(r));
          }
          return platform::WalkStep::kContinue;
        };
        // A start that does not exist simply yields nothing. The walk hands out
        // one entry more than may be visited (so the cap shows as truncation)
        // and looks at the clock and the call between batches of a large
        // directory, so neither the cap nor the time limit waits for a whole
        // listing.
        platform::WalkLimits limits;
        limits.maxEntries = static_cast<size_t>(kMaxVisited) + 1;
        limits.stop = [&] { return ctx.Err().has_value() || Clock::now() > deadline; };
        (void)root.Walk(rooted->rel, visit, nullptr, limits);
        if (!cancelled) cancelled = ctx.Err();
        if (cancelled) return base::Fail(*cancelled);

        const bool truncated = results.Items().size() >= kMaxResults || visited > kMaxVisited || Clock::now() > deadline;
        Json out = Json::Object();
        out.Add("results", std::move(results));
        out.Add("visited", Json::Int(visited));
        out.Add("truncated", Json::Bool(truncated));
        return textJSON(out);
      },
      DefineTool("start_search", "Search file names or text inside a workspace; returns bounded results.",
                 {{"path", "string", true}, {"pattern", "string", true}, {"searchType", "string", false}}));
}

}  // namespace tools
