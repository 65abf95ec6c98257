#include "platform/rootdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include "platform/paths.h"
#include "platform/rootwalk.h"
#include "platform/linux/dirhandle.h"
#include "platform/linux/fd.h"
#include "platform/linux/mounts.h"
#include "platform/linux/syserror.h"

namespace platform {

namespace {

// Below an ordinary root, a link may not leave it, and an absolute link is
// refused (it names a place outside the root's own view). When the root is the
// file system's own root, absolute links resolve as they do anywhere else.
constexpr uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
constexpr uint64_t kWholeTree = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;

base::Error RootError(std::string_view op, std::string_view path, int err) {
  if (err == EXDEV) return base::Error(std::string(op) + " " + std::string(path) + ": path escapes from parent");
  base::Error e = posix::SysError(op, path, err);
  if (err == ENOENT) return base::Error(e.Text(), kNotExist);
  return e;
}

using posix::Fd;
using posix::DirStream;

FileType TypeOf(mode_t m) {
  if (S_ISREG(m)) return FileType::kRegular;
  if (S_ISDIR(m)) return FileType::kDirectory;
  if (S_ISLNK(m)) return FileType::kSymlink;
  if (S_ISFIFO(m)) return FileType::kFifo;
  if (S_ISSOCK(m)) return FileType::kSocket;
  if (S_ISCHR(m)) return FileType::kCharDevice;
  if (S_ISBLK(m)) return FileType::kBlockDevice;
  return FileType::kOther;
}

FileType TypeOfDirent(unsigned char t) {
  switch (t) {
    case DT_REG: return FileType::kRegular;
    case DT_DIR: return FileType::kDirectory;
    case DT_LNK: return FileType::kSymlink;
    case DT_FIFO: return FileType::kFifo;
    case DT_SOCK: return FileType::kSocket;
    case DT_CHR: return FileType::kCharDevice;
    case DT_BLK: return FileType::kBlockDevice;
    default: return FileType::kOther;
  }
}

base::SysTime ToTime(const struct timespec& ts) {
  return base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                         std::chrono::nanoseconds(ts.tv_nsec)));
}

FileInfo InfoOf(const struct stat& st, std::string name) {
  FileInfo fi;
  fi.name = std::move(name);
  fi.type = TypeOf(st.st_mode);
  fi.mode = st.st_mode & 07777;
  fi.size = st.st_size;
  fi.uid = st.st_uid;
  fi.gid = st.st_gid;
  fi.modified = ToTime(st.st_mtim);
  fi.accessed = ToTime(st.st_atim);
  fi.changed = ToTime(st.st_ctim);
  return fi;
}

// A cleaned relative path that stays inside the root, or an error for one that
// is absolute, holds a NUL byte (which would cut the path short) or climbs out.
// A trailing separator is kept: like the system, "file.txt/" names a directory.
base::Result<std::string> CheckRel(std::string_view op, std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) return base::Fail(RootError(op, "", EINVAL));
  if (rel.empty()) return base::Fail(RootError(op, rel, ENOENT));
  if (IsAbs(rel)) return base::Fail(RootError(op, rel, EXDEV));
  std::string c = Clean(rel);
  if (c == ".." || c.rfind("../", 0) == 0) return base::Fail(RootError(op, rel, EXDEV));
  if (rel.back() == '/' && c != ".") c += '/';
  return c;
}

// The path without a trailing separator, and whether it had one.
std::pair<std::string, bool> TrimSlash(const std::string& c) {
  if (c.size() > 1 && c.back() == '/') return {c.substr(0, c.size() - 1), true};
  return {c, false};
}

// Splits a checked path into its parent and last element; the root itself has
// no parent and is refused for operations that need one.
base::Result<std::pair<std::string, std::string>> SplitParent(std::string_view op, const std::string& checked,
                                                              std::string_view rel) {
  const std::string c = TrimSlash(checked).first;
  if (c == ".") return base::Fail(RootError(op, rel, EINVAL));
  size_t slash = c.rfind('/');
  if (slash == std::string::npos) return std::pair<std::string, std::string>{".", c};
  return std::pair<std::string, std::string>{c.substr(0, slash), c.substr(slash + 1)};
}

base::Error FencedError(std::string_view op, std::string_view path) {
  return base::Error(std::string(op) + " " + std::string(path) + ": protected location", kProtected);
}

FileId IdOf(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

// What a descriptor stands for and the mount it lies on, from one call.
struct Node {
  FileId id;
  uint64_t mount = 0;
  bool known = false;  // the mount could be told
};
std::optional<Node> NodeOf(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_INO)) {
    Node n{FileId{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino}, sx.stx_mnt_id, (sx.stx_mask & STATX_MNT_ID) != 0};
    if (!n.known) {
      if (auto m = posix::MountIdOf(fd)) n = Node{n.id, *m, true};
    }
    return n;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  Node n{IdOf(st), 0, false};
  if (auto m = posix::MountIdOf(fd)) n = Node{n.id, *m, true};
  return n;
}

// The same of the directory at rel from dir, without opening it where the
// kernel tells the mount by path.
std::optional<Node> NodeAt(int dir, const std::string& rel) {
  struct statx sx {};
  if (::statx(dir, rel.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_INO) &&
      (sx.stx_mask & STATX_MNT_ID)) {
    return Node{FileId{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino}, sx.stx_mnt_id, true};
  }
  Fd fd(::openat(dir, rel.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  return NodeOf(fd.get());
}

class PosixFile final : public File {
 public:
  PosixFile(Fd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

  base::Result<std::string> Read(size_t n) override {
    // Large asks are served in pieces: zeroing or mapping a megabyte for a
    // small file would cost more than reading it.
    n = std::min<size_t>(n, 256 * 1024);
    std::string out;
    int err = 0;
    out.resize_and_overwrite(n, [&](char* p, size_t size) -> size_t {
      for (;;) {
        ssize_t got = ::read(fd_.get(), p, size);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) {
          err = errno;
          return 0;
        }
      }
    });
    if (err != 0) return base::Fail(posix::SysError("read", name_, err));
    return out;
  }

  base::Result<void> Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(posix::SysError("write", name_, errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  base::Result<FileInfo> Stat() override {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return base::Fail(posix::SysError("stat", name_, errno));
    return InfoOf(st, Base(name_));
  }

  base::Result<void> Chmod(uint32_t mode) override {
    if (::fchmod(fd_.get(), mode) != 0) return base::Fail(posix::SysError("chmod", name_, errno));
    return {};
  }

  base::Result<void> Chown(uint32_t uid, uint32_t gid) override {
    if (::fchown(fd_.get(), uid, gid) != 0) return base::Fail(posix::SysError("chown", name_, errno));
    return {};
  }

  base::Result<void> Sync() override {
    if (::fsync(fd_.get()) != 0) return base::Fail(posix::SysError("sync", name_, errno));
    return {};
  }

  base::Result<void> Close() override {
    int fd = fd_.release();
    if (fd >= 0 && ::close(fd) != 0) return base::Fail(posix::SysError("close", name_, errno));
    return {};
  }

 private:
  Fd fd_;
  std::string name_;
};

class PosixRoot final : public RootDir {
 public:
  PosixRoot(Fd fd, std::string name, FileId id, bool systemRoot, std::shared_ptr<const Fence> fence)
      : fd_(std::move(fd)), name_(std::move(name)), id_(id), resolve_(systemRoot ? kWholeTree : kBeneath), fence_(std::move(fence)) {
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
    return OpenFile("open", rel, O_RDONLY, 0);
  }
  base::Result<std::unique_ptr<File>> Create(std::string_view rel, uint32_t perm) override {
    return OpenFile("open", rel, O_WRONLY | O_CREAT | O_TRUNC, perm);
  }
  base::Result<std::unique_ptr<File>> CreateExclusive(std::string_view rel, uint32_t perm) override {
    return OpenFile("open", rel, O_WRONLY | O_CREAT | O_EXCL, perm);
  }
  base::Result<std::unique_ptr<File>> Append(std::string_view rel, uint32_t perm) override {
    return OpenFile("open", rel, O_WRONLY | O_CREAT | O_APPEND, perm);
  }

  base::Result<void> Mkdir(std::string_view rel, uint32_t perm) override {
    auto c = CheckRel("mkdir", rel);
    if (!c) return base::Fail(c.error());
    auto parts = SplitParent("mkdir", *c, rel);
    if (!parts) return base::Fail(parts.error());
    auto parent = Beneath(parts->first, O_PATH | O_DIRECTORY, 0);
    if (!parent) return base::Fail(RootError("mkdir", rel, parent.error()));
    if (DirFenced(parent->get()) || HiddenPlace(parent->get(), parts->second)) return base::Fail(FencedError("mkdir", rel));
    if (::mkdirat(parent->get(), parts->second.c_str(), perm) != 0) return base::Fail(RootError("mkdir", rel, errno));
    return {};
  }

  base::Result<void> MkdirAll(std::string_view rel, uint32_t perm) override {
    auto checked = CheckRel("mkdir", rel);
    if (!checked) return base::Fail(checked.error());
    const std::string c = TrimSlash(*checked).first;
    if (c == ".") {
      if (DirFenced(fd_.get())) return base::Fail(FencedError("mkdir", rel));
      return {};
    }
    std::string prefix;
    size_t i = 0;
    while (i <= c.size()) {
      size_t j = c.find('/', i);
      if (j == std::string::npos) j = c.size();
      std::string parentPath = prefix.empty() ? "." : prefix;
      std::string elem = c.substr(i, j - i);
      prefix = prefix.empty() ? elem : prefix + "/" + elem;
      i = j + 1;
      auto parent = Beneath(parentPath, O_PATH | O_DIRECTORY, 0);
      if (!parent) return base::Fail(RootError("mkdir", prefix, parent.error()));
      if (DirFenced(parent->get()) || HiddenPlace(parent->get(), elem)) return base::Fail(FencedError("mkdir", prefix));
      if (::mkdirat(parent->get(), elem.c_str(), perm) != 0 && errno != EEXIST) {
        return base::Fail(RootError("mkdir", prefix, errno));
      }
      // Whatever is there now must be a directory inside the root.
      auto made = Beneath(prefix, O_PATH | O_DIRECTORY, 0);
      if (!made) return base::Fail(RootError("mkdir", prefix, made.error()));
      if (DirFenced(made->get())) return base::Fail(FencedError("mkdir", prefix));
    }
    return {};
  }

  base::Result<FileInfo> Stat(std::string_view rel) override { return StatWith("stat", rel, 0); }
  base::Result<FileInfo> Lstat(std::string_view rel) override { return StatWith("lstat", rel, O_NOFOLLOW); }

  base::Result<std::vector<FileInfo>> ReadDir(std::string_view rel, size_t max) override {
    auto dir = OpenListed(rel);
    if (!dir) return base::Fail(dir.error());
    return ListFd(std::move(*dir), rel, max);
  }

  base::Result<std::vector<DirEntry>> ReadDirNames(std::string_view rel, size_t max) override {
    auto dir = OpenListed(rel);
    if (!dir) return base::Fail(dir.error());
    return ListEntries<DirEntry>(std::move(*dir), rel, max, [](int fd, const dirent& e) -> std::optional<DirEntry> {
      if (e.d_type != DT_UNKNOWN) return DirEntry{e.d_name, TypeOfDirent(e.d_type)};
      // Some file systems leave the type to a look at the entry.
      struct stat st;
      if (::fstatat(fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;  // vanished meanwhile
      return DirEntry{e.d_name, TypeOf(st.st_mode)};
    });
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
    auto dirFrom = Beneath(pf->first, O_PATH | O_DIRECTORY, 0);
    if (!dirFrom) return base::Fail(RenameError(from, to, dirFrom.error()));
    auto dirTo = Beneath(pt->first, O_PATH | O_DIRECTORY, 0);
    if (!dirTo) return base::Fail(RenameError(from, to, dirTo.error()));
    const std::string both = std::string(from) + " " + std::string(to);
    if (DirFenced(dirFrom->get()) || DirFenced(dirTo->get()) || HiddenPlace(dirFrom->get(), pf->second) ||
        HiddenPlace(dirTo->get(), pt->second)) {
      return base::Fail(FencedError("rename", from));
    }
    struct stat st;
    if (::fstatat(dirFrom->get(), pf->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::Fail(RenameError(from, to, errno));
    }
    const bool fromIsDir = S_ISDIR(st.st_mode);
    if ((TrimSlash(*cf).second || TrimSlash(*ct).second) && !fromIsDir) return base::Fail(RenameError(from, to, ENOTDIR));
    const FileId moved = IdOf(st);
    // Neither a fenced or pinned place itself nor anything that holds one may
    // move: a renamed ancestor would carry it away from where it is known.
    if (FencedEntry(st) || pinnedDirs_.count(moved) || (fromIsDir && (HoldsFenced(moved) || HoldsPinned(moved)))) {
      return base::Fail(FencedError("rename", both));
    }
    // Nor may a fenced file be replaced (it would be gone), nor an empty pinned
    // folder (another folder would take its place).
    struct stat target;
    if (::fstatat(dirTo->get(), pt->second.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 &&
        (FencedEntry(target) || pinnedDirs_.count(IdOf(target)))) {
      return base::Fail(FencedError("rename", both));
    }
    unsigned flags = noReplace ? RENAME_NOREPLACE : 0;
    if (::renameat2(dirFrom->get(), pf->second.c_str(), dirTo->get(), pt->second.c_str(), flags) != 0) {
      return base::Fail(RenameError(from, to, errno));
    }
    // Another process may have put something else under the name between the
    // check and the move: what moved must be what was checked, else it goes back.
    struct stat after;
    if (::fstatat(dirTo->get(), pt->second.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0 || IdOf(after) != moved) {
      ::renameat2(dirTo->get(), pt->second.c_str(), dirFrom->get(), pf->second.c_str(), RENAME_NOREPLACE);
      return base::Fail(base::Error("rename " + both + ": changed during the move", kProtected));
    }
    return {};
  }

  base::Result<void> Remove(std::string_view rel) override {
    auto c = CheckRel("remove", rel);
    if (!c) return base::Fail(c.error());
    auto parts = SplitParent("remove", *c, rel);
    if (!parts) return base::Fail(parts.error());
    auto parent = Beneath(parts->first, O_PATH | O_DIRECTORY, 0);
    if (!parent) return base::Fail(RootError("remove", rel, parent.error()));
    if (DirFenced(parent->get()) || HiddenPlace(parent->get(), parts->second)) return base::Fail(FencedError("remove", rel));
    struct stat st;
    if (::fstatat(parent->get(), parts->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (FencedEntry(st) || pinnedDirs_.count(IdOf(st)))) {
      return base::Fail(FencedError("remove", rel));
    }
    if (TrimSlash(*c).second) {
      if (::unlinkat(parent->get(), parts->second.c_str(), AT_REMOVEDIR) == 0) return {};
      return base::Fail(RootError("remove", rel, errno));
    }
    if (::unlinkat(parent->get(), parts->second.c_str(), 0) == 0) return {};
    int err = errno;
    if (err == EISDIR || err == EPERM) {
      if (::unlinkat(parent->get(), parts->second.c_str(), AT_REMOVEDIR) == 0) return {};
      if (errno != ENOTDIR) err = errno;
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
    rootwalk::From(TrimSlash(*c).first, *top, '/', visit, onError, limits,
                   [this](const std::string& dir, rootwalk::State& w, bool& stop) { return ListForWalk(dir, w, stop); });
    return {};
  }

 private:
  // Opens a path below the root; the kernel refuses any step outside it.
  // Returns errno on failure.
  std::expected<Fd, int> Beneath(const std::string& rel, uint64_t flags, uint64_t mode, uint64_t extraResolve = 0) {
    struct open_how how {};
    how.flags = flags | O_CLOEXEC;
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = resolve_ | extraResolve;
    for (;;) {
      long fd = ::syscall(SYS_openat2, fd_.get(), rel.c_str(), &how, sizeof how);
      if (fd >= 0) return Fd(static_cast<int>(fd));
      // openat2 asks callers to retry when a rename raced with the look-up.
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(errno);
    }
  }

  // ---- The fence ----

  // Calls see(id) for the directory dirFd and each directory above it, up to
  // the top of the tree, through ".." (so no name is trusted), until see asks
  // to stop. With mounts, a directory that is the root of its mount (the step
  // above it lies on another mount) is handed to leaving(mount) first: what
  // lies above a mount's root in the tree is not what lies above its files
  // where they come from. Nothing when the walk could not be finished:
  // callers decide that the safe way.
  template <class See>
  std::optional<bool> WalkUp(int dirFd, See see, bool mounts = false) {
    auto node = NodeOf(dirFd);
    if (!node) return std::nullopt;
    // Each step up is one statx of "..", "../.." and so on from the last
    // anchor: no descriptor is made per level (making and closing them takes
    // the process's descriptor-table lock, which every thread shares). A new
    // anchor every so many levels keeps the path short.
    constexpr int kPerAnchor = 128;
    Fd anchor;
    int base = dirFd;
    std::string up;
    for (int depth = 0; depth <= 4096; ++depth) {
      if (auto answer = see(node->id)) return answer;
      if (depth > 0 && depth % kPerAnchor == 0) {
        Fd next(::openat(base, up.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (next.get() < 0) return std::nullopt;
        anchor = std::move(next);
        base = anchor.get();
        up.clear();
      }
      up += up.empty() ? ".." : "/..";
      auto above = NodeAt(base, up);
      if (!above) return std::nullopt;
      if (mounts && (!node->known || !above->known)) return std::nullopt;
      if (mounts && above->mount != node->mount && MountInsideFenced(node->mount)) return true;
      if (above->id == node->id) return false;  // the top of the tree
      node = above;
    }
    return std::nullopt;
  }

  // Is this directory fenced, or below a fenced one (also where a mount shows
  // part of a fenced one)? Directories found clear are remembered for the life
  // of this root (one tool call): the root itself is among them after the
  // first question, so later walks stop there. Any failure counts as fenced.
  bool DirFenced(int dirFd) {
    if (!fence_) return false;
    std::vector<FileId> path;
    auto fenced = WalkUp(
        dirFd,
        [&](FileId id) -> std::optional<bool> {
          if (fencedDirs_.count(id)) return true;
          if (clearDirs_.count(id)) return false;
          path.push_back(id);
          return std::nullopt;
        },
        true);
    if (fenced.value_or(true)) return true;
    clearDirs_.insert(path.begin(), path.end());
    return false;
  }

  // Is this one of the fenced files, under this or any other name? Asked of
  // every file, not only of those with several names: a bind mount shows a
  // file elsewhere with a single name.
  bool FencedFile(FileId id) const {
    if (!fence_) return false;
    for (const auto& [dir, name] : fence_->files) {
      if (!dir) continue;
      if (auto fid = dir->IdOf(name); fid && *fid == id) return true;
    }
    return false;
  }

  // Does mount `mount` show a part of a file system that lies inside a fenced
  // directory, or a fenced file (a bind mount of a protected file or folder)?
  // Told by where the mount's files come from, as the kernel names it, against
  // where each fenced place is in its own file system now. A mount of a whole
  // file system lies inside nothing. Any doubt counts as fenced. Answers last
  // for this root's life (one tool call).
  bool MountInsideFenced(uint64_t mount) {
    if (!fence_) return false;
    if (auto known = mountAnswers_.find(mount); known != mountAnswers_.end()) return known->second;
    bool fenced = false;
    auto m = posix::MountById(mount);
    if (!m) {
      fenced = true;
    } else if (m->root != "/") {
      // Where a held directory lies within its file system: the part of it its
      // mount shows, joined with its path below the mount's point.
      auto within = [&](const DirHandle& anchor) -> std::optional<std::string> {
        const auto* h = dynamic_cast<const posix::PosixDirHandle*>(&anchor);
        if (!h) return std::nullopt;
        auto am = posix::MountIdOf(h->fd());
        auto where = posix::PathOfFd(h->fd());
        if (!am || !where) return std::nullopt;
        auto info = posix::MountById(*am);
        if (!info || !Within(info->point, *where)) return std::nullopt;
        if (info->major != m->major || info->minor != m->minor) return std::string();  // another file system
        return Join(info->root, Rel(info->point, *where).value_or("."));
      };
      for (const auto& d : fence_->dirs) {
        if (!d) continue;
        auto at = within(*d);
        if (!at || (!at->empty() && Within(*at, m->root))) fenced = true;
      }
      for (const auto& [dir, name] : fence_->files) {
        if (!dir) continue;
        auto at = within(*dir);
        if (!at || (!at->empty() && Join(*at, name) == m->root)) fenced = true;
      }
    }
    mountAnswers_.emplace(mount, fenced);
    return fenced;
  }

  // Is a file that lies in a clear directory a mount of a fenced place (its
  // mount is not the directory's)?
  bool FileMountFenced(int fileFd, int dirFd) {
    if (!fence_) return false;
    auto file = posix::MountIdOf(fileFd);
    auto dir = posix::MountIdOf(dirFd);
    if (!file || !dir) return true;
    return *file != *dir && MountInsideFenced(*file);
  }

  // A directory entry that is itself fenced (as a directory or as a file).
  bool FencedEntry(const struct stat& st) const { return fencedDirs_.count(IdOf(st)) > 0 || FencedFile(IdOf(st)); }

  // Does the directory with this identity hold one of these places (at any
  // depth)?
  bool HoldsAny(FileId dir, const std::vector<std::shared_ptr<const DirHandle>>& anchors) {
    for (const auto& anchor : anchors) {
      if (!anchor) continue;
      const auto* h = dynamic_cast<const posix::PosixDirHandle*>(anchor.get());
      if (!h) return true;
      auto holds = WalkUp(h->fd(), [&](FileId id) -> std::optional<bool> {
        if (id == dir) return true;
        return std::nullopt;
      });
      if (holds.value_or(true)) return true;
    }
    return false;
  }

  // Does the directory with this identity hold a fenced place (a fenced
  // directory, or the directory of a fenced file) at any depth?
  bool HoldsFenced(FileId dir) {
    if (!fence_) return false;
    std::vector<std::shared_ptr<const DirHandle>> fileDirs;
    for (const auto& f : fence_->files) fileDirs.push_back(f.first);
    return HoldsAny(dir, fence_->dirs) || HoldsAny(dir, fileDirs);
  }

  // Does it hold a pinned folder?
  bool HoldsPinned(FileId dir) { return fence_ && HoldsAny(dir, fence_->pinned); }

  // Is what this descriptor stands for at a place whose name is hidden, as the
  // kernel names the place now? Asked after the open, so a name checked
  // beforehand and then renamed, or swapped for a link, does not lead there.
  // With a name, the question is asked of that entry of the directory fd.
  bool HiddenPlace(int fd, std::string_view name = {}) const {
    if (!fence_ || !fence_->hiddenName) return false;
    auto where = posix::PathOfFd(fd);
    return !where || fence_->hiddenName(name.empty() ? *where : Join(*where, name));
  }

  // Is what this descriptor stands for fenced? c is the checked path it was
  // opened by, which helps find the directory that holds it.
  bool Fenced(int fd, const std::string& c) {
    if (!fence_) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0) return true;
    if (S_ISDIR(st.st_mode)) return DirFenced(fd);
    // Whether dirFd holds this very file under that name, and if so whether it
    // is fenced there.
    auto heldBy = [&](int dirFd, const std::string& name) -> std::optional<bool> {
      struct stat entry;
      if (::fstatat(dirFd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || IdOf(entry) != IdOf(st)) {
        return std::nullopt;
      }
      return DirFenced(dirFd) || FencedFile(IdOf(st)) || FileMountFenced(fd, dirFd);
    };
    // First the parent by name: right when the last step was no link and nothing
    // was swapped meanwhile.
    if (auto parts = SplitParent("open", c, c)) {
      if (auto parent = Beneath(parts->first, O_PATH | O_DIRECTORY, 0)) {
        if (auto answer = heldBy(parent->get(), parts->second)) return *answer;
      }
    }
    // Reached through a link, or changed meanwhile: ask the kernel where the open
    // file is, and check that the place found really holds it.
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto where = posix::PathOfFd(fd);
      if (!where) return true;
      Fd parent(::open(Dir(*where).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (parent.get() < 0) continue;
      if (auto answer = heldBy(parent.get(), Base(*where))) return *answer;
    }
    return true;
  }

  // ---- Files ----

  base::Result<std::unique_ptr<File>> OpenFile(std::string_view op, std::string_view rel, int flags, uint32_t perm) {
    auto checked = CheckRel(op, rel);
    if (!checked) return base::Fail(checked.error());
    const std::string& c = *checked;
    // Non-blocking, so a FIFO without a partner or a device cannot hang the
    // caller; regular files ignore the flag, so it can stay. Never truncated
    // before the check below.
    const uint64_t common = O_NONBLOCK | O_NOCTTY;
    const bool truncate = (flags & O_TRUNC) != 0;
    const int openFlags = flags & ~O_TRUNC;
    auto [trimmed, dirOnly] = TrimSlash(c);
    std::optional<Fd> fd;
    if (trimmed == "." || dirOnly) {
      // The root itself or a path that names a directory: nothing to create.
      auto r = Beneath(c, static_cast<uint64_t>(openFlags & ~O_CREAT) | common, 0);
      if (!r && r.error() == ENOENT && (openFlags & O_CREAT)) return base::Fail(RootError(op, rel, EISDIR));
      if (!r) return base::Fail(RootError(op, rel, r.error()));
      fd = std::move(*r);
      if (Fenced(fd->get(), c) || HiddenPlace(fd->get())) return base::Fail(FencedError(op, rel));
    } else {
      // Open in a checked parent without following a final link, so a new file
      // can only be made in a directory already known to be outside the fence.
      auto parts = SplitParent(op, c, rel);
      if (!parts) return base::Fail(parts.error());
      auto parent = Beneath(parts->first, O_PATH | O_DIRECTORY, 0);
      if (!parent) return base::Fail(RootError(op, rel, parent.error()));
      if (DirFenced(parent->get()) || HiddenPlace(parent->get(), parts->second)) return base::Fail(FencedError(op, rel));
      int raw = ::openat(parent->get(), parts->second.c_str(), openFlags | O_NOFOLLOW | O_CLOEXEC | static_cast<int>(common),
                         perm);
      if (raw >= 0) {
        fd.emplace(raw);
        struct stat st;
        if (::fstat(raw, &st) != 0) return base::Fail(RootError(op, rel, errno));
        const bool fenced = S_ISDIR(st.st_mode) ? DirFenced(raw) : FencedFile(IdOf(st)) || FileMountFenced(raw, parent->get());
        if (fenced) return base::Fail(FencedError(op, rel));
      } else if (errno == ELOOP) {
        // The last step is a link: follow it within the root to a file that
        // exists (nothing is created through a link), then check where it led.
        auto r = Beneath(c, static_cast<uint64_t>(openFlags & ~(O_CREAT | O_EXCL)) | common, 0);
        if (!r) return base::Fail(RootError(op, rel, r.error()));
        fd = std::move(*r);
        if (Fenced(fd->get(), c) || HiddenPlace(fd->get())) return base::Fail(FencedError(op, rel));
      } else {
        return base::Fail(RootError(op, rel, errno));
      }
    }
    if (truncate) {
      struct stat st;
      if (::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd->get(), 0) != 0) {
        return base::Fail(RootError(op, rel, errno));
      }
    }
    if ((openFlags & O_ACCMODE) != O_RDONLY) {
      // A file written by a tool loses set-user-id and set-group-id, as the
      // kernel does for a writer without the right to keep them; the program
      // running as root must not keep them either.
      struct stat st;
      if (::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_ISUID | S_ISGID)) != 0 &&
          ::fchmod(fd->get(), st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID)) != 0) {
        return base::Fail(RootError(op, rel, errno));
      }
    }
    return std::unique_ptr<File>(new PosixFile(std::move(*fd), trimmed));
  }

  base::Result<FileInfo> StatWith(std::string_view op, std::string_view rel, int extra) {
    auto c = CheckRel(op, rel);
    if (!c) return base::Fail(c.error());
    auto fd = Beneath(*c, static_cast<uint64_t>(O_PATH | extra), 0);
    if (!fd) return base::Fail(RootError(op, rel, fd.error()));
    if (Fenced(fd->get(), *c) || HiddenPlace(fd->get())) return base::Fail(FencedError(op, rel));
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) return base::Fail(RootError(op, rel, errno));
    const std::string trimmed = TrimSlash(*c).first;
    return InfoOf(st, trimmed == "." ? Base(name_) : Base(trimmed));
  }

  base::Error RenameError(std::string_view from, std::string_view to, int err) {
    std::string what = "rename " + std::string(from) + " " + std::string(to);
    if (err == EXDEV) return base::Error(what + ": path escapes from parent");
    return base::Error(what + ": " + posix::ErrnoText(err));
  }

  // ---- Listing ----

  // The directory at rel, opened for reading its entries, unless fenced.
  base::Result<Fd> OpenListed(std::string_view rel) {
    auto c = CheckRel("readdir", rel);
    if (!c) return base::Fail(c.error());
    auto dir = Beneath(*c, O_RDONLY | O_DIRECTORY, 0);
    if (!dir) return base::Fail(RootError("open", rel, dir.error()).Text(), kOpenFailed);
    if (DirFenced(dir->get()) || HiddenPlace(dir->get())) return base::Fail(FencedError("open", rel).Text(), kOpenFailed);
    return std::move(*dir);
  }

  base::Result<std::vector<FileInfo>> ListFd(Fd dirFd, std::string_view rel, size_t max = SIZE_MAX) {
    return ListEntries<FileInfo>(std::move(dirFd), rel, max, [](int fd, const dirent& e) -> std::optional<FileInfo> {
      struct stat st;
      if (::fstatat(fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;  // vanished meanwhile
      return InfoOf(st, e.d_name);
    });
  }

  // Up to max entries of the directory (without "." and ".."), each as
  // describe makes it (nothing: left out), sorted by name.
  template <class Entry, class Describe>
  base::Result<std::vector<Entry>> ListEntries(Fd dirFd, std::string_view rel, size_t max, Describe describe) {
    DIR* d = ::fdopendir(dirFd.get());
    if (!d) return base::Fail(RootError("readdir", rel, errno));
    const int fd = dirFd.release();  // now owned by d
    DirStream closer(d);
    std::vector<Entry> out;
    while (out.size() < max) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) return base::Fail(RootError("readdir", rel, errno));
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (auto entry = describe(fd, *e)) out.push_back(std::move(*entry));
    }
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return out;
  }

  // The first `keep` names of the directory in name order, described, read in
  // batches with the stop test between them: however many entries the
  // directory holds, no more than `keep` names are held at a time. Nothing
  // when the stop test asked to stop.
  std::optional<base::Result<std::vector<FileInfo>>> ListFirst(Fd dirFd, const std::string& rel, size_t keep,
                                                               const std::function<bool()>& stop) {
    DIR* d = ::fdopendir(dirFd.get());
    if (!d) return base::Result<std::vector<FileInfo>>(base::Fail(RootError("readdir", rel, errno)));
    int fd = dirFd.release();  // now owned by d
    DirStream closer(d);
    // A max-heap of the smallest names seen: its top is the first to give way.
    std::vector<std::string> names;
    constexpr size_t kBatch = 1024;
    for (size_t seen = 0;; ++seen) {
      if (seen % kBatch == 0 && seen > 0 && stop && stop()) return std::nullopt;
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) return base::Result<std::vector<FileInfo>>(base::Fail(RootError("readdir", rel, errno)));
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (names.size() < keep) {
        names.emplace_back(name);
        std::push_heap(names.begin(), names.end());
      } else if (keep > 0 && name < names.front()) {
        std::pop_heap(names.begin(), names.end());
        names.back() = std::string(name);
        std::push_heap(names.begin(), names.end());
      }
    }
    std::sort_heap(names.begin(), names.end());
    std::vector<FileInfo> out;
    out.reserve(names.size());
    for (std::string& name : names) {
      struct stat st;
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished meanwhile
      out.push_back(InfoOf(st, std::move(name)));
    }
    return base::Result<std::vector<FileInfo>>(std::move(out));
  }

  // Lists a directory for the walk: its first names, as many as may still be
  // handed out. Nothing (and a report) for one that cannot be opened or is
  // fenced; `stop` is set when the walk is to end.
  std::optional<std::vector<FileInfo>> ListForWalk(const std::string& dir, rootwalk::State& w, bool& stop) {
    // RESOLVE_NO_SYMLINKS: a directory swapped for a link after it was listed
    // is refused rather than followed.
    auto fd = Beneath(dir, O_RDONLY | O_DIRECTORY, 0, RESOLVE_NO_SYMLINKS);
    if (!fd) {
      if (w.onError) w.onError(dir, RootError("open", dir, fd.error()));
      return std::nullopt;
    }
    if (DirFenced(fd->get()) || HiddenPlace(fd->get())) {
      if (w.onError) w.onError(dir, FencedError("open", dir));
      return std::nullopt;
    }
    auto entries = ListFirst(std::move(*fd), dir, w.limits.maxEntries - w.handed, w.limits.stop);
    if (!entries) {
      stop = true;
      return std::nullopt;
    }
    if (!*entries) {
      if (w.onError) w.onError(dir, entries->error());
      return std::nullopt;
    }
    return std::move(**entries);
  }

  Fd fd_;
  std::string name_;
  const FileId id_;
  const uint64_t resolve_;
  const std::shared_ptr<const Fence> fence_;
  std::set<FileId> fencedDirs_;
  std::set<FileId> pinnedDirs_;
  std::set<FileId> clearDirs_;  // known to be outside every fenced directory
  std::map<uint64_t, bool> mountAnswers_;  // mount id: shows a part of a fenced place
};

}  // namespace

base::Result<std::unique_ptr<RootDir>> RootDir::Open(const std::string& path, std::shared_ptr<const Fence> fence) {
  if (path.find('\0') != std::string::npos) return base::Fail(posix::SysError("open", "", EINVAL));
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(posix::SysError("open", path, errno));
  struct stat mine, top;
  if (::fstat(fd, &mine) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(posix::SysError("stat", path, err));
  }
  const bool systemRoot = ::stat("/", &top) == 0 && mine.st_dev == top.st_dev && mine.st_ino == top.st_ino;
  return std::unique_ptr<RootDir>(new PosixRoot(Fd(fd), path, IdOf(mine), systemRoot, std::move(fence)));
}

}  // namespace platform
