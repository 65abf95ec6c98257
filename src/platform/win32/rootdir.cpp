#include "platform/rootdir.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <expected>
#include <optional>
#include <set>
#include <vector>

#include "platform/paths.h"
#include "platform/rootwalk.h"
#include "platform/win32/fileio.h"
#include "platform/win32/finalpath.h"
#include "platform/win32/ntfile.h"
#include "platform/win32/syserror.h"
#include "platform/win32/wide.h"

namespace platform {

namespace {

// Windows has no openat2: every path below the root is walked one element at a
// time, each opened by name relative to the handle of the directory before it
// (NtCreateFile with a RootDirectory), final links not followed. A link is read
// and followed by this code, within the root: ".." never climbs above it, and a
// link to an absolute place (every junction is one) is refused. No path string
// is compared; what was opened is what is used.

using win32::Handle;
using win32::OpenAt;
using win32::OpenAtOptions;

constexpr ULONG kFileOpen = 1, kFileCreate = 2, kFileOpenIf = 3;
constexpr ULONG kDirectoryFile = 0x1, kSyncIo = 0x20, kNonDirectory = 0x40, kOpenReparsePoint = 0x00200000;
constexpr ACCESS_MASK kDirAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

// Codes of this file's own for the two refusals the system has no code for.
constexpr DWORD kEscapes = 0x20000001;  // a step would leave the root
constexpr DWORD kLinkSeen = 0x20000002;  // a link where none may be
constexpr DWORD kIsDirectory = 0x20000003;  // a folder where a file is wanted
constexpr int kMaxLinks = 40;

constexpr ULONG kTagSymlink = 0xA000000C, kTagMountPoint = 0xA0000003;
constexpr ULONG kSymlinkRelative = 1;

base::Error RootError(std::string_view op, std::string_view path, DWORD err) {
  if (err == kEscapes) return base::Error(std::string(op) + " " + std::string(path) + ": path escapes from parent");
  if (err == kLinkSeen) return base::Error(std::string(op) + " " + std::string(path) + ": too many levels of symbolic links");
  if (err == kIsDirectory) return base::Error(std::string(op) + " " + std::string(path) + ": is a directory");
  base::Error e = win32::SysError(op, path, err);
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return base::Error(e.Text(), kNotExist);
  return e;
}

base::Error FencedError(std::string_view op, std::string_view path) {
  return base::Error(std::string(op) + " " + std::string(path) + ": protected location", kProtected);
}

bool IsSep(char c) { return c == '\\' || c == '/'; }

// A cleaned relative path that stays inside the root, or an error for one that
// is absolute, names a drive, holds a NUL or climbs out. A trailing separator
// is kept: "file.txt\" names a directory.
base::Result<std::string> CheckRel(std::string_view op, std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) return base::Fail(RootError(op, "", ERROR_INVALID_NAME));
  if (rel.empty()) return base::Fail(RootError(op, rel, ERROR_FILE_NOT_FOUND));
  // "C:x" is relative to the drive's current folder, "\x" to the drive's top:
  // neither is below the root.
  if (IsAbs(rel) || IsSep(rel[0]) || (rel.size() >= 2 && rel[1] == ':')) return base::Fail(RootError(op, rel, kEscapes));
  std::string c = Clean(rel);
  std::replace(c.begin(), c.end(), '/', '\\');
  if (c == ".." || c.rfind("..\\", 0) == 0) return base::Fail(RootError(op, rel, kEscapes));
  if (IsSep(rel.back()) && c != ".") c += '\\';
  return c;
}

std::pair<std::string, bool> TrimSlash(const std::string& c) {
  if (c.size() > 1 && c.back() == '\\') return {c.substr(0, c.size() - 1), true};
  return {c, false};
}

std::vector<std::string> Elements(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = i;
    while (j < path.size() && !IsSep(path[j])) ++j;
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

base::Result<std::pair<std::string, std::string>> SplitParent(std::string_view op, const std::string& checked,
                                                              std::string_view rel) {
  const std::string c = TrimSlash(checked).first;
  if (c == ".") return base::Fail(RootError(op, rel, ERROR_INVALID_PARAMETER));
  size_t slash = c.rfind('\\');
  if (slash == std::string::npos) return std::pair<std::string, std::string>{".", c};
  return std::pair<std::string, std::string>{c.substr(0, slash), c.substr(slash + 1)};
}

std::optional<FileId> IdOfHandle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber, (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

std::optional<Handle> Duplicate(HANDLE h) {
  HANDLE out = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &out, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return std::nullopt;
  }
  return Handle(out);
}

base::SysTime ToTime(LARGE_INTEGER t) {
  // 100 ns steps since 1601-01-01.
  constexpr int64_t kEpochDiff = 116444736000000000LL;
  const int64_t ticks = t.QuadPart - kEpochDiff;
  return base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(std::chrono::nanoseconds(ticks) * 100));
}

bool IsLinkTag(DWORD attrs, ULONG tag) {
  return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) && (tag == kTagSymlink || tag == kTagMountPoint);
}

// Windows keeps no permission bits; the read-only attribute stands for the
// missing write bits.
uint32_t ModeOf(DWORD attrs, FileType type) {
  if (type == FileType::kSymlink) return 0777;
  uint32_t mode = (attrs & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  if (type == FileType::kDirectory) mode |= 0111;
  return mode;
}

FileType TypeOf(DWORD attrs, ULONG tag) {
  if (IsLinkTag(attrs, tag)) return FileType::kSymlink;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return FileType::kDirectory;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return FileType::kCharDevice;
  return FileType::kRegular;
}

struct HandleFacts {
  DWORD attrs = 0;
  ULONG tag = 0;
};

std::optional<HandleFacts> FactsOf(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) return std::nullopt;
  return HandleFacts{info.FileAttributes, info.ReparseTag};
}

base::Result<FileInfo> InfoOf(HANDLE h, std::string name, std::string_view shown) {
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      !::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
    return base::Fail(win32::SysError("stat", shown, ::GetLastError()));
  }
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) tag.ReparseTag = 0;
  FileInfo fi;
  fi.name = std::move(name);
  fi.type = TypeOf(basic.FileAttributes, tag.ReparseTag);
  fi.mode = ModeOf(basic.FileAttributes, fi.type);
  fi.size = fi.type == FileType::kDirectory ? 0 : standard.EndOfFile.QuadPart;
  fi.modified = ToTime(basic.LastWriteTime);
  fi.accessed = ToTime(basic.LastAccessTime);
  fi.changed = ToTime(basic.CreationTime);
  return fi;
}

// The target of a symbolic link or junction opened with its reparse point, and
// whether the link is relative to its own folder.
std::optional<std::pair<std::wstring, bool>> LinkTarget(HANDLE h) {
  std::vector<unsigned char> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  if (!::DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), static_cast<DWORD>(buf.size()), &got,
                         nullptr) ||
      got < 8) {
    return std::nullopt;
  }
  auto u16 = [&](size_t at) { return static_cast<USHORT>(buf[at] | (buf[at + 1] << 8)); };
  const ULONG tag = static_cast<ULONG>(buf[0] | (buf[1] << 8) | (buf[2] << 16) | (static_cast<ULONG>(buf[3]) << 24));
  // The header (tag, length, reserved) is 8 bytes; the four name fields follow,
  // then a flags word for symbolic links only.
  size_t names = 8;
  size_t pathStart = names + 8;
  bool relative = false;
  if (tag == kTagSymlink) {
    if (got < pathStart + 4) return std::nullopt;
    const ULONG flags = buf[pathStart] | (buf[pathStart + 1] << 8);
    relative = (flags & kSymlinkRelative) != 0;
    pathStart += 4;
  } else if (tag != kTagMountPoint) {
    return std::nullopt;
  }
  const USHORT off = u16(names), len = u16(names + 2);
  if (pathStart + off + len > got || len % 2 != 0) return std::nullopt;
  std::wstring target(len / 2, L'\0');
  std::memcpy(target.data(), buf.data() + pathStart + off, len);
  return std::pair<std::wstring, bool>{std::move(target), relative};
}

class WinFile final : public File {
 public:
  WinFile(Handle h, std::string name) : h_(std::move(h)), name_(std::move(name)) {}

  base::Result<std::string> Read(size_t n) override {
    n = std::min<size_t>(n, 256 * 1024);
    std::string out(n, '\0');
    DWORD got = 0;
    if (!::ReadFile(h_.get(), out.data(), static_cast<DWORD>(n), &got, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return std::string();
      // A folder opened for reading answers "invalid function"; say what it is.
      if (err == ERROR_INVALID_FUNCTION) {
        auto facts = FactsOf(h_.get());
        if (facts && (facts->attrs & FILE_ATTRIBUTE_DIRECTORY)) return base::Fail(RootError("read", name_, kIsDirectory));
      }
      return base::Fail(win32::SysError("read", name_, err));
    }
    out.resize(got);
    return out;
  }

  base::Result<void> Write(std::string_view data) override { return win32::WriteAll(h_.get(), data, name_); }

  base::Result<FileInfo> Stat() override { return InfoOf(h_.get(), Base(name_), name_); }

  base::Result<void> Chmod(uint32_t mode) override {
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(h_.get(), FileBasicInfo, &basic, sizeof basic)) {
      return base::Fail(win32::SysError("chmod", name_, ::GetLastError()));
    }
    DWORD attrs = basic.FileAttributes;
    attrs = (mode & 0200) ? (attrs & ~FILE_ATTRIBUTE_READONLY) : (attrs | FILE_ATTRIBUTE_READONLY);
    if (attrs == basic.FileAttributes) return {};
    basic.FileAttributes = attrs;
    // Zero times are left as they are.
    basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = basic.LastWriteTime.QuadPart =
        basic.ChangeTime.QuadPart = 0;
    if (!::SetFileInformationByHandle(h_.get(), FileBasicInfo, &basic, sizeof basic)) {
      return base::Fail(win32::SysError("chmod", name_, ::GetLastError()));
    }
    return {};
  }

  base::Result<void> Chown(uint32_t, uint32_t) override {
    return base::Fail(win32::SysError("chown", name_, ERROR_NOT_SUPPORTED));
  }

  base::Result<void> Sync() override {
    if (!::FlushFileBuffers(h_.get())) return base::Fail(win32::SysError("sync", name_, ::GetLastError()));
    return {};
  }

  base::Result<void> Close() override {
    HANDLE h = h_.release();
    if (h != INVALID_HANDLE_VALUE && h != nullptr && !::CloseHandle(h)) {
      return base::Fail(win32::SysError("close", name_, ::GetLastError()));
    }
    return {};
  }

 private:
  Handle h_;
  std::string name_;
};

// What a walk from the root found: the last element opened, and the folder it
// was found in (none when the path ended at a folder reached by "." or "..").
struct Found {
  Handle h;
  std::optional<Handle> parent;
  std::string name;  // the last element's own name in that folder
};

struct ResolveHow {
  OpenAtOptions last;         // how the last element is opened
  bool followLast = true;     // a final link is followed (within the root)
  bool linksRefused = false;  // any link on the way is refused
};

class WinRoot final : public RootDir {
 public:
  WinRoot(Handle h, std::string name, FileId id, std::shared_ptr<const Fence> fence)
      : h_(std::move(h)), name_(std::move(name)), id_(id), fence_(std::move(fence)) {
    if (fence_) {
      for (const auto& d : fence_->dirs) {
        if (d) fencedDirs_.insert(d->Id());
      }
      for (const auto& d : fence_->pinned) {
        if (d) pinnedDirs_.insert(d->Id());
      }
    }
  }

  const std::string& Name() const override { return name_; }
  FileId Id() const override { return id_; }

  base::Result<std::unique_ptr<File>> OpenRead(std::string_view rel) override {
    OpenAtOptions how;
    how.access = GENERIC_READ | SYNCHRONIZE;
    how.options = kSyncIo;
    return OpenFile("open", rel, how, false);
  }
  base::Result<std::unique_ptr<File>> Create(std::string_view rel, uint32_t) override {
    return OpenFile("open", rel, Writing(kFileOpenIf, GENERIC_WRITE), true);
  }
  base::Result<std::unique_ptr<File>> CreateExclusive(std::string_view rel, uint32_t) override {
    return OpenFile("open", rel, Writing(kFileCreate, GENERIC_WRITE), false);
  }
  base::Result<std::unique_ptr<File>> Append(std::string_view rel, uint32_t) override {
    // Appending only: every write lands at the end, whoever else writes.
    return OpenFile("open", rel, Writing(kFileOpenIf, FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES), false);
  }

  base::Result<void> Mkdir(std::string_view rel, uint32_t) override {
    auto c = CheckRel("mkdir", rel);
    if (!c) return base::Fail(c.error());
    auto parts = SplitParent("mkdir", *c, rel);
    if (!parts) return base::Fail(parts.error());
    auto parent = OpenDir(parts->first);
    if (!parent) return base::Fail(RootError("mkdir", rel, parent.error()));
    if (DirFenced(parent->get()) || HiddenPlace(parent->get(), parts->second)) return base::Fail(FencedError("mkdir", rel));
    if (auto made = MakeDir(parent->get(), parts->second); !made) return base::Fail(RootError("mkdir", rel, made.error()));
    return {};
  }

  base::Result<void> MkdirAll(std::string_view rel, uint32_t) override {
    auto checked = CheckRel("mkdir", rel);
    if (!checked) return base::Fail(checked.error());
    const std::string c = TrimSlash(*checked).first;
    if (c == ".") {
      if (DirFenced(h_.get())) return base::Fail(FencedError("mkdir", rel));
      return {};
    }
    std::string prefix;
    for (const std::string& elem : Elements(c)) {
      const std::string parentPath = prefix.empty() ? "." : prefix;
      prefix = prefix.empty() ? elem : prefix + "\\" + elem;
      auto parent = OpenDir(parentPath);
      if (!parent) return base::Fail(RootError("mkdir", prefix, parent.error()));
      if (DirFenced(parent->get()) || HiddenPlace(parent->get(), elem)) return base::Fail(FencedError("mkdir", prefix));
      if (auto made = MakeDir(parent->get(), elem); !made && made.error() != ERROR_FILE_EXISTS &&
                                                     made.error() != ERROR_ALREADY_EXISTS) {
        return base::Fail(RootError("mkdir", prefix, made.error()));
      }
      // Whatever is there now must be a directory inside the root.
      auto there = OpenDir(prefix);
      if (!there) return base::Fail(RootError("mkdir", prefix, there.error()));
      if (DirFenced(there->get())) return base::Fail(FencedError("mkdir", prefix));
    }
    return {};
  }

  base::Result<FileInfo> Stat(std::string_view rel) override { return StatWith("stat", rel, true); }
  base::Result<FileInfo> Lstat(std::string_view rel) override { return StatWith("lstat", rel, false); }

  base::Result<std::vector<FileInfo>> ReadDir(std::string_view rel, size_t max) override {
    auto c = CheckRel("readdir", rel);
    if (!c) return base::Fail(c.error());
    auto dir = OpenDir(TrimSlash(*c).first);
    if (!dir) return base::Fail(RootError("open", rel, dir.error()).Text(), kOpenFailed);
    if (DirFenced(dir->get()) || HiddenPlace(dir->get())) return base::Fail(FencedError("open", rel).Text(), kOpenFailed);
    std::vector<FileInfo> out;
    auto listed = List(dir->get(), [&](FileInfo fi) {
      out.push_back(std::move(fi));
      return out.size() < max;
    });
    if (!listed) return base::Fail(RootError("readdir", rel, listed.error()));
    std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
    return out;
  }

  base::Result<void> Rename(std::string_view from, std::string_view to, bool noReplace) override {
    auto cf = CheckRel("rename", from);
    if (!cf) return base::Fail(cf.error());
    auto ct = CheckRel("rename", to);
    if (!ct) return base::Fail(ct.error());
    auto pf = SplitParent("rename", *cf, from);
    if (!pf) return base::Fail(pf.error());
    auto pt = SplitParent("rename", *ct, to);
    if (!pt) return base::Fail(pt.error());
    auto dirFrom = OpenDir(pf->first);
    if (!dirFrom) return base::Fail(RenameError(from, to, dirFrom.error()));
    auto dirTo = OpenDir(pt->first);
    if (!dirTo) return base::Fail(RenameError(from, to, dirTo.error()));
    const std::string both = std::string(from) + " " + std::string(to);
    if (DirFenced(dirFrom->get()) || DirFenced(dirTo->get()) || HiddenPlace(dirFrom->get(), pf->second) ||
        HiddenPlace(dirTo->get(), pt->second)) {
      return base::Fail(FencedError("rename", from));
    }
    // The entry itself (a link is moved, not followed), held while it moves:
    // what is checked is what moves.
    OpenAtOptions how;
    how.access = DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    how.options = kSyncIo | kOpenReparsePoint;
    unsigned long code = ERROR_SUCCESS;
    auto moving = OpenAt(dirFrom->get(), pf->second, from, how, &code);
    if (!moving) return base::Fail(RenameError(from, to, code));
    auto facts = FactsOf(moving->get());
    auto id = IdOfHandle(moving->get());
    if (!facts || !id) return base::Fail(RenameError(from, to, ::GetLastError()));
    const bool fromIsDir = (facts->attrs & FILE_ATTRIBUTE_DIRECTORY) && !IsLinkTag(facts->attrs, facts->tag);
    if ((TrimSlash(*cf).second || TrimSlash(*ct).second) && !fromIsDir) {
      return base::Fail(RenameError(from, to, ERROR_DIRECTORY));
    }
    // Neither a fenced or pinned place itself nor anything that holds one may move.
    if (FencedId(*id) || pinnedDirs_.count(*id) || (fromIsDir && (HoldsFenced(*id) || HoldsPinned(*id)))) {
      return base::Fail(FencedError("rename", both));
    }
    OpenAtOptions peek;
    peek.options = kSyncIo | kOpenReparsePoint;
    if (auto existing = OpenAt(dirTo->get(), pt->second, to, peek)) {
      auto tid = IdOfHandle(existing->get());
      if (!tid || FencedId(*tid) || pinnedDirs_.count(*tid)) return base::Fail(FencedError("rename", both));
    }
    if (DWORD err = win32::RenameAt(moving->get(), dirTo->get(), pt->second, !noReplace); err != ERROR_SUCCESS) {
      return base::Fail(RenameError(from, to, err));
    }
    return {};
  }

  base::Result<void> Remove(std::string_view rel) override {
    auto c = CheckRel("remove", rel);
    if (!c) return base::Fail(c.error());
    auto parts = SplitParent("remove", *c, rel);
    if (!parts) return base::Fail(parts.error());
    auto parent = OpenDir(parts->first);
    if (!parent) return base::Fail(RootError("remove", rel, parent.error()));
    if (DirFenced(parent->get()) || HiddenPlace(parent->get(), parts->second)) return base::Fail(FencedError("remove", rel));
    OpenAtOptions how;
    how.access = DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    how.options = kSyncIo | kOpenReparsePoint;
    unsigned long code = ERROR_SUCCESS;
    auto h = OpenAt(parent->get(), parts->second, rel, how, &code);
    if (!h) return base::Fail(RootError("remove", rel, code));
    auto facts = FactsOf(h->get());
    auto id = IdOfHandle(h->get());
    if (!facts || !id) return base::Fail(RootError("remove", rel, ::GetLastError()));
    if (FencedId(*id) || pinnedDirs_.count(*id)) return base::Fail(FencedError("remove", rel));
    if (TrimSlash(*c).second && !(facts->attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return base::Fail(RootError("remove", rel, ERROR_DIRECTORY));
    }
    // Gone by name at once where the system can (POSIX semantics), else when
    // the last handle closes.
    const ULONG posixDelete = 0x1 | 0x2;  // FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS
    const auto dispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
    if (::SetFileInformationByHandle(h->get(), dispositionInfoEx, const_cast<ULONG*>(&posixDelete), sizeof posixDelete)) {
      return {};
    }
    DWORD err = ::GetLastError();
    if (err == ERROR_INVALID_PARAMETER || err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION) {
      FILE_DISPOSITION_INFO gone{TRUE};
      if (::SetFileInformationByHandle(h->get(), FileDispositionInfo, &gone, sizeof gone)) return {};
      err = ::GetLastError();
    }
    return base::Fail(RootError("remove", rel, err));
  }

  base::Result<void> Walk(std::string_view rel,
                          const std::function<WalkStep(const std::string&, const FileInfo&)>& visit,
                          const std::function<void(const std::string&, const base::Error&)>& onError,
                          const WalkLimits& limits) override {
    auto c = CheckRel("walk", rel);
    if (!c) return base::Fail(c.error());
    auto top = Lstat(*c);
    if (!top) return base::Fail(top.error());
    rootwalk::From(TrimSlash(*c).first, *top, '\\', visit, onError, limits,
                   [this](const std::string& dir, rootwalk::State& w, bool& stop) { return ListForWalk(dir, w, stop); });
    return {};
  }

 private:
  // A regular file opened for writing with these rights, made as `disposition` says.
  static OpenAtOptions Writing(ULONG disposition, ACCESS_MASK rights) {
    OpenAtOptions how;
    how.access = rights | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    how.disposition = disposition;
    how.options = kSyncIo | kNonDirectory;
    return how;
  }

  // ---- Walking from the root ----

  // Opens a checked path below the root element by element. A link on the way
  // is read and its target walked in its place; its ".." steps pop the folders
  // walked so far, never past the root.
  std::expected<Found, DWORD> Resolve(const std::string& checked, const ResolveHow& how) {
    // Each element with whether it is the last element of a final link's
    // target: nothing is created there.
    std::deque<std::pair<std::string, bool>> todo;
    for (auto& e : Elements(checked)) todo.emplace_back(std::move(e), false);
    std::vector<Handle> stack;  // folders below the root, the deepest last
    auto cur = [&]() { return stack.empty() ? h_.get() : stack.back().get(); };
    int links = 0;
    while (!todo.empty()) {
      auto [e, viaLink] = std::move(todo.front());
      todo.pop_front();
      if (e == ".") continue;
      if (e == "..") {
        if (stack.empty()) return std::unexpected(kEscapes);
        stack.pop_back();
        continue;
      }
      const bool last = todo.empty();
      OpenAtOptions open;
      if (last) {
        open = how.last;
        // Nothing is created through a link: its target must exist.
        if (viaLink) open.disposition = kFileOpen;
        // A final link is opened as itself first, whatever is asked of the
        // file: a link to a directory may not be opened as a file.
        open.options = (open.options & ~static_cast<ULONG>(kNonDirectory | kDirectoryFile)) | kOpenReparsePoint;
      } else {
        open.access = kDirAccess;
        open.options = kSyncIo | kOpenReparsePoint;
      }
      unsigned long code = ERROR_SUCCESS;
      auto h = OpenAt(cur(), e, e, open, &code);
      if (!h) return std::unexpected(code == ERROR_FILE_NOT_FOUND && !last ? ERROR_PATH_NOT_FOUND : code);
      auto facts = FactsOf(h->get());
      if (!facts) return std::unexpected(::GetLastError());
      if (facts->attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
        const bool nameSurrogate = (facts->tag & 0x20000000) != 0;
        if (nameSurrogate) {
          if (last && !how.followLast && !how.linksRefused) return Found{std::move(*h), Duplicate(cur()), e};
          if (how.linksRefused) return std::unexpected(kLinkSeen);
          if (++links > kMaxLinks) return std::unexpected(kLinkSeen);
          auto target = LinkTarget(h->get());
          // Absolute targets (all junctions, and "\x" or "C:x" forms) name
          // places outside the root's own view.
          if (!target || !target->second || target->first.empty() || target->first[0] == L'\\' ||
              target->first[0] == L'/' || (target->first.size() >= 2 && target->first[1] == L':')) {
            return std::unexpected(kEscapes);
          }
          auto parts = Elements(win32::Narrow(target->first));
          if (parts.empty()) return std::unexpected(kEscapes);
          // The target's last element stands for the link's own place when the
          // link was the path's last element.
          for (size_t i = parts.size(); i-- > 0;) todo.emplace_front(std::move(parts[i]), last && i + 1 == parts.size());
          continue;
        }
        // Other reparse points (cloud placeholders, deduplicated files) are
        // ordinary files here: opened again without the flag.
        OpenAtOptions plain = open;
        plain.options &= ~static_cast<ULONG>(kOpenReparsePoint);
        h = OpenAt(cur(), e, e, plain, &code);
        if (!h) return std::unexpected(code);
        facts = FactsOf(h->get());
        if (!facts) return std::unexpected(::GetLastError());
      }
      const bool isDir = (facts->attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
      if (!last) {
        if (!isDir) return std::unexpected(ERROR_PATH_NOT_FOUND);
        stack.push_back(std::move(*h));
        continue;
      }
      if (isDir && (how.last.options & kNonDirectory)) return std::unexpected(kIsDirectory);
      if (!isDir && (how.last.options & kDirectoryFile)) return std::unexpected(ERROR_DIRECTORY);
      return Found{std::move(*h), Duplicate(cur()), e};
    }
    // The path ended at a folder already walked (the root, or through "..").
    if (how.last.options & kNonDirectory) return std::unexpected(kIsDirectory);
    auto again = Duplicate(cur());
    if (!again) return std::unexpected(::GetLastError());
    return Found{std::move(*again), std::nullopt, ""};
  }

  // A folder below the root, links in the way followed within it.
  std::expected<Handle, DWORD> OpenDir(const std::string& checked, bool linksRefused = false) {
    ResolveHow how;
    how.last.access = kDirAccess;
    how.last.options = kSyncIo | kDirectoryFile;
    how.linksRefused = linksRefused;
    auto found = Resolve(checked, how);
    if (!found) return std::unexpected(found.error());
    return std::move(found->h);
  }

  static std::expected<void, DWORD> MakeDir(HANDLE parent, const std::string& name) {
    OpenAtOptions how;
    how.access = FILE_LIST_DIRECTORY | SYNCHRONIZE;
    how.disposition = kFileCreate;
    how.options = kSyncIo | kDirectoryFile;
    unsigned long code = ERROR_SUCCESS;
    if (auto h = OpenAt(parent, name, name, how, &code); !h) return std::unexpected(code);
    return {};
  }

  // ---- The fence ----

  // The identities of a folder and of each folder above it to the top of its
  // volume. The folders above are found by the path the system gives for the
  // handle, each opened without following links; the path is asked again
  // afterwards, so a rename meanwhile is noticed (nothing is then answered:
  // callers decide that the safe way).
  static std::optional<std::vector<FileId>> Ancestry(HANDLE dir) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      DWORD err = ERROR_SUCCESS;
      auto before = win32::FinalPath(dir, err);
      auto self = IdOfHandle(dir);
      if (!before || !self) return std::nullopt;
      auto chain = AncestryOfPath(*before);
      if (!chain || chain->empty() || chain->front() != *self) continue;
      auto after = win32::FinalPath(dir, err);
      if (after && *after == *before) return chain;
    }
    return std::nullopt;
  }

  static std::optional<std::vector<FileId>> AncestryOfPath(std::string path) {
    std::vector<FileId> chain;
    for (int depth = 0; depth <= 4096; ++depth) {
      Handle h(::CreateFileW(win32::Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      if (!h.valid()) return std::nullopt;
      auto id = IdOfHandle(h.get());
      if (!id) return std::nullopt;
      chain.push_back(*id);
      std::string up = Dir(path);
      if (up == path) return chain;  // the top of the volume
      path = std::move(up);
    }
    return std::nullopt;
  }

  // Is this folder fenced, or below a fenced one? Folders found clear are
  // remembered for the life of this root (one tool call). Any failure counts
  // as fenced.
  bool DirFenced(HANDLE dir) {
    if (!fence_) return false;
    auto self = IdOfHandle(dir);
    if (!self) return true;
    if (clearDirs_.count(*self)) return false;
    auto chain = Ancestry(dir);
    if (!chain) return true;
    for (const FileId& id : *chain) {
      if (fencedDirs_.count(id)) return true;
    }
    clearDirs_.insert(chain->begin(), chain->end());
    return false;
  }

  // Is this one of the fenced places itself (a fenced folder, or a fenced file
  // under this or any other name)?
  bool FencedId(FileId id) const {
    if (!fence_) return false;
    if (fencedDirs_.count(id)) return true;
    for (const auto& [dir, name] : fence_->files) {
      if (!dir) continue;
      if (auto fid = dir->IdOf(name); fid && *fid == id) return true;
    }
    return false;
  }

  // Does the folder with this identity hold a fenced place at any depth?
  bool HoldsFenced(FileId dir) const {
    if (!fence_) return false;
    auto holds = [&](const std::shared_ptr<const DirHandle>& anchor) {
      auto where = anchor->CurrentPath();
      if (!where) return true;
      auto chain = AncestryOfPath(*where);
      if (!chain) return true;
      return std::find(chain->begin(), chain->end(), dir) != chain->end();
    };
    for (const auto& d : fence_->dirs) {
      if (d && holds(d)) return true;
    }
    for (const auto& f : fence_->files) {
      if (f.first && holds(f.first)) return true;
    }
    return false;
  }

  // Does it hold a pinned folder?
  bool HoldsPinned(FileId dir) const {
    if (!fence_) return false;
    for (const auto& d : fence_->pinned) {
      if (!d) continue;
      auto where = d->CurrentPath();
      if (!where) return true;
      auto chain = AncestryOfPath(*where);
      if (!chain || std::find(chain->begin(), chain->end(), dir) != chain->end()) return true;
    }
    return false;
  }

  // Is what this handle stands for (with a name: that entry of the folder) at
  // a place whose name is hidden, as the system names the place now? Asked
  // after the open, so a name checked beforehand and then renamed, or swapped
  // for a link, does not lead there.
  bool HiddenPlace(HANDLE h, std::string_view name = {}) const {
    if (!fence_ || !fence_->hiddenName) return false;
    DWORD err = 0;
    auto where = win32::FinalPath(h, err);
    return !where || fence_->hiddenName(name.empty() ? *where : Join(*where, name));
  }

  // Is what a walk found fenced? Its folder is the one it was found in.
  bool Fenced(const Found& f) {
    if (!fence_) return false;
    auto facts = FactsOf(f.h.get());
    auto id = IdOfHandle(f.h.get());
    if (!facts || !id) return true;
    if ((facts->attrs & FILE_ATTRIBUTE_DIRECTORY) && !IsLinkTag(facts->attrs, facts->tag)) return DirFenced(f.h.get());
    if (!f.parent) return true;
    return DirFenced(f.parent->get()) || FencedId(*id);
  }

  // ---- Files ----

  base::Result<std::unique_ptr<File>> OpenFile(std::string_view op, std::string_view rel, const OpenAtOptions& open,
                                               bool truncate) {
    auto checked = CheckRel(op, rel);
    if (!checked) return base::Fail(checked.error());
    auto [trimmed, dirOnly] = TrimSlash(*checked);
    if (dirOnly && (open.options & kNonDirectory)) return base::Fail(RootError(op, rel, kIsDirectory));
    ResolveHow how;
    how.last = open;
    if (dirOnly) how.last.options |= kDirectoryFile;
    // A file opened for writing is held without blocking readers, writers or
    // renames by others, as on other systems.
    how.last.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    if (truncate || open.disposition != kFileOpen) {
      // Created only in a folder known to be outside the fence: the folder is
      // walked and checked first.
      auto parts = SplitParent(op, trimmed, rel);
      if (!parts) return base::Fail(RootError(op, rel, kIsDirectory));
      auto parent = OpenDir(parts->first);
      if (!parent) return base::Fail(RootError(op, rel, parent.error()));
      if (DirFenced(parent->get()) || HiddenPlace(parent->get(), parts->second)) return base::Fail(FencedError(op, rel));
    }
    auto found = Resolve(trimmed, how);
    if (!found) return base::Fail(RootError(op, rel, found.error()));
    if (Fenced(*found) || HiddenPlace(found->h.get())) return base::Fail(FencedError(op, rel));
    if (truncate) {
      FILE_END_OF_FILE_INFO eof{};
      auto facts = FactsOf(found->h.get());
      if (facts && !(facts->attrs & FILE_ATTRIBUTE_DIRECTORY) &&
          !::SetFileInformationByHandle(found->h.get(), FileEndOfFileInfo, &eof, sizeof eof)) {
        return base::Fail(RootError(op, rel, ::GetLastError()));
      }
    }
    return std::unique_ptr<File>(new WinFile(std::move(found->h), trimmed));
  }

  base::Result<FileInfo> StatWith(std::string_view op, std::string_view rel, bool follow) {
    auto c = CheckRel(op, rel);
    if (!c) return base::Fail(c.error());
    const std::string trimmed = TrimSlash(*c).first;
    ResolveHow how;
    how.last.access = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    how.last.options = kSyncIo | (TrimSlash(*c).second ? kDirectoryFile : 0);
    how.followLast = follow;
    auto found = Resolve(trimmed, how);
    if (!found) return base::Fail(RootError(op, rel, found.error()));
    if (Fenced(*found) || HiddenPlace(found->h.get())) return base::Fail(FencedError(op, rel));
    return InfoOf(found->h.get(), trimmed == "." ? Base(name_) : Base(trimmed), rel);
  }

  base::Error RenameError(std::string_view from, std::string_view to, DWORD err) {
    std::string what = "rename " + std::string(from) + " " + std::string(to);
    if (err == kEscapes) return base::Error(what + ": path escapes from parent");
    return base::Error(what + ": " + win32::ErrorText(err));
  }

  // ---- Listing ----

  // Hands each entry of the folder, described without following links, to
  // take until it returns false. Returns the system's error code on failure.
  template <class Take>
  static std::expected<void, DWORD> List(HANDLE dir, Take take) {
    std::vector<unsigned char> buf(64 * 1024);
    FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
    for (;;) {
      if (!::GetFileInformationByHandleEx(dir, cls, buf.data(), static_cast<DWORD>(buf.size()))) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_NO_MORE_FILES) return {};
        return std::unexpected(err);
      }
      cls = FileIdBothDirectoryInfo;
      size_t at = 0;
      for (;;) {
        const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf.data() + at);
        std::wstring_view wname(e->FileName, e->FileNameLength / sizeof(wchar_t));
        if (wname != L"." && wname != L"..") {
          FileInfo fi;
          fi.name = win32::Narrow(wname);
          // For a reparse point the extended-attribute size field holds its tag.
          const ULONG tag = (e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? e->EaSize : 0;
          fi.type = TypeOf(e->FileAttributes, tag);
          fi.mode = ModeOf(e->FileAttributes, fi.type);
          fi.size = fi.type == FileType::kDirectory ? 0 : e->EndOfFile.QuadPart;
          fi.modified = ToTime(e->LastWriteTime);
          fi.accessed = ToTime(e->LastAccessTime);
          fi.changed = ToTime(e->CreationTime);
          if (!take(std::move(fi))) return {};
        }
        if (e->NextEntryOffset == 0) break;
        at += e->NextEntryOffset;
      }
    }
  }

  // The first `keep` entries of a folder in name order, read with the stop
  // test asked between batches; no more than `keep` are held at a time.
  // Nothing when the walk is to end.
  std::optional<std::vector<FileInfo>> ListForWalk(const std::string& dir, rootwalk::State& w, bool& stop) {
    // No link is followed: a folder swapped for a link after it was listed is
    // refused rather than entered.
    auto h = OpenDir(dir, true);
    if (!h) {
      if (w.onError) w.onError(dir, RootError("open", dir, h.error()));
      return std::nullopt;
    }
    if (DirFenced(h->get()) || HiddenPlace(h->get())) {
      if (w.onError) w.onError(dir, FencedError("open", dir));
      return std::nullopt;
    }
    const size_t keep = w.limits.maxEntries - w.handed;
    auto byName = [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; };
    std::vector<FileInfo> kept;  // a max-heap by name: its top gives way first
    size_t seen = 0;
    bool stopped = false;
    auto listed = List(h->get(), [&](FileInfo fi) {
      if (++seen % 1024 == 0 && w.limits.stop && w.limits.stop()) {
        stopped = true;
        return false;
      }
      if (kept.size() < keep) {
        kept.push_back(std::move(fi));
        std::push_heap(kept.begin(), kept.end(), byName);
      } else if (keep > 0 && fi.name < kept.front().name) {
        std::pop_heap(kept.begin(), kept.end(), byName);
        kept.back() = std::move(fi);
        std::push_heap(kept.begin(), kept.end(), byName);
      }
      return true;
    });
    if (stopped) {
      stop = true;
      return std::nullopt;
    }
    if (!listed) {
      if (w.onError) w.onError(dir, RootError("readdir", dir, listed.error()));
      return std::nullopt;
    }
    std::sort_heap(kept.begin(), kept.end(), byName);
    return kept;
  }

  Handle h_;
  std::string name_;
  const FileId id_;
  const std::shared_ptr<const Fence> fence_;
  std::set<FileId> fencedDirs_;
  std::set<FileId> pinnedDirs_;
  std::set<FileId> clearDirs_;
};

}  // namespace

base::Result<std::unique_ptr<RootDir>> RootDir::Open(const std::string& path, std::shared_ptr<const Fence> fence) {
  if (path.find('\0') != std::string::npos) return base::Fail(win32::SysError("open", "", ERROR_INVALID_NAME));
  Handle h(::CreateFileW(win32::Widen(path).c_str(), kDirAccess, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return base::Fail(win32::SysError("open", path, ::GetLastError()));
  auto facts = FactsOf(h.get());
  if (!facts) return base::Fail(win32::SysError("open", path, ::GetLastError()));
  if (!(facts->attrs & FILE_ATTRIBUTE_DIRECTORY)) return base::Fail(win32::SysError("open", path, ERROR_DIRECTORY));
  auto id = IdOfHandle(h.get());
  if (!id) return base::Fail(win32::SysError("open", path, ::GetLastError()));
  return std::unique_ptr<RootDir>(new WinRoot(std::move(h), path, *id, std::move(fence)));
}

}  // namespace platform
