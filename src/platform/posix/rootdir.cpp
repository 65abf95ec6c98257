/*
 * Gives file access confined to one directory, held open as a descriptor. CheckRel first rejects
 * paths that are wrong as text; Beneath then opens them with openat2, where the kernel also
 * refuses escapes through links. Operations on a directory entry, such as mkdir, rename and
 * remove, open the parent through Beneath and pass the bare last name to an *at call. Since
 * look-ups start from the descriptor, renaming the root directory does not redirect them. Beneath
 * reports plain errno values, which its callers turn into messages naming the path they were
 * given.
 */
#include "platform/rootdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/paths.h"
#include "platform/posix/syserror.h"

namespace platform {

namespace {

// Below an ordinary root, a link may not leave it, and an absolute link is
// refused (it names a place outside the root's own view). When the root is the
// file system's own root, absolute links resolve as they do anywhere else.
constexpr uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
// RESOLVE_IN_ROOT restarts an absolute link at the root descriptor, which in this mode is "/"
// itself. Both modes refuse magic links, such as those in /proc/self/fd, because they jump
// straight to an object without walking a path.
constexpr uint64_t kWholeTree = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;

base::Error RootError(std::string_view op, std::string_view path, int err) {
  // EXDEV is what openat2 returns for a step outside the root, and CheckRel uses the same value,
  // so both kinds of escape read alike.
  if (err == EXDEV) return base::Error(std::string(op) + " " + std::string(path) + ": path escapes from parent");
  base::Error e = posix::SysError(op, path, err);
  // The code lets callers recognise a missing file without parsing the message.
  if (err == ENOENT) return base::Error(e.Text(), kNotExist);
  return e;
}

// Owns one descriptor. It can be moved but not copied, and a moved-from object holds -1, so a
// descriptor is not closed twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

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

base::SysTime ToTime(const struct timespec& ts) {
  return base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                         std::chrono::nanoseconds(ts.tv_nsec)));
}

FileInfo InfoOf(const struct stat& st, std::string name) {
  FileInfo fi;
  fi.name = std::move(name);
  fi.type = TypeOf(st.st_mode);
  // Keeps the permission, setuid, setgid and sticky bits; the file type bits are already in
  // fi.type.
  fi.mode = st.st_mode & 07777;
  fi.size = st.st_size;
  fi.modified = ToTime(st.st_mtim);
  fi.accessed = ToTime(st.st_atim);
  fi.changed = ToTime(st.st_ctim);
  return fi;
}

// A cleaned relative path that stays inside the root, or an error for one that
// is absolute, holds a NUL byte (which would cut the path short) or climbs out.
base::Result<std::string> CheckRel(std::string_view op, std::string_view rel) {
  // The path is left out of this message because of the NUL byte in it.
  if (rel.find('\0') != std::string_view::npos) return base::Fail(RootError(op, "", EINVAL));
  if (rel.empty()) return base::Fail(RootError(op, rel, ENOENT));
  if (IsAbs(rel)) return base::Fail(RootError(op, rel, EXDEV));
  std::string c = Clean(rel);
  // After cleaning, a ".." that could not be resolved stands at the front: "a/../../b" becomes
  // "../b" and is refused, while "a/../b" becomes "b" and passes. Testing for "../" rather than
  // ".." lets a name like "..x" through. Cleaning is lexical, so "link/../b" means "b" wherever
  // link points.
  if (c == ".." || c.rfind("../", 0) == 0) return base::Fail(RootError(op, rel, EXDEV));
  return c;
}

// Splits a checked path into its parent and last element; the root itself has
// no parent and is refused for operations that need one.
base::Result<std::pair<std::string, std::string>> SplitParent(std::string_view op, const std::string& c,
                                                              std::string_view rel) {
  if (c == ".") return base::Fail(RootError(op, rel, EINVAL));
  size_t slash = c.rfind('/');
  // "a/b/c" splits into "a/b" and "c"; a lone "c" has "." as its parent.
  if (slash == std::string::npos) return std::pair<std::string, std::string>{".", c};
  return std::pair<std::string, std::string>{c.substr(0, slash), c.substr(slash + 1)};
}

class PosixFile final : public File {
 public:
  PosixFile(Fd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

  // Returns what one successful read delivers, which may be less than n. An empty string means end
  // of file, unless n was 0, so callers that want everything must loop.
  base::Result<std::string> Read(size_t n) override {
    // Large asks are served in pieces: zeroing or mapping a megabyte for a
    // small file would cost more than reading it.
    n = std::min<size_t>(n, 256 * 1024);
    std::string out;
    // The callback can return only a length, so a failure is carried out through err.
    int err = 0;
    out.resize_and_overwrite(n, [&](char* p, size_t size) -> size_t {
      for (;;) {
        ssize_t got = ::read(fd_.get(), p, size);
        if (got >= 0) return static_cast<size_t>(got);
        // Files are opened non-blocking, so an empty FIFO that still has a writer gives an EAGAIN
        // error here instead of waiting.
        if (errno != EINTR) {
          err = errno;
          return 0;
        }
      }
    });
    if (err != 0) return base::Fail(posix::SysError("read", name_, err));
    return out;
  }

  // Continues after short writes until all data is taken. On failure, the bytes already accepted
  // stay in the file.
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

  base::Result<void> Sync() override {
    if (::fsync(fd_.get()) != 0) return base::Fail(posix::SysError("sync", name_, errno));
    return {};
  }

  base::Result<void> Close() override {
    // Released before closing, so the destructor does not close the number again even if close
    // reports an error; by then it may belong to another file. A second Close does nothing and
    // succeeds.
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
  PosixRoot(Fd fd, std::string name, bool systemRoot)
      : fd_(std::move(fd)), name_(std::move(name)), resolve_(systemRoot ? kWholeTree : kBeneath) {}

  const std::string& Name() const override { return name_; }

  base::Result<std::unique_ptr<File>> OpenRead(std::string_view rel) override {
    return OpenFile("open", rel, O_RDONLY, 0);
  }
  base::Result<std::unique_ptr<File>> Create(std::string_view rel, uint32_t perm) override {
    return OpenFile("open", rel, O_WRONLY | O_CREAT | O_TRUNC, perm);
  }
  // With O_EXCL the open fails if anything has the last name, even a dangling link, and that link
  // is not followed.
  base::Result<std::unique_ptr<File>> CreateExclusive(std::string_view rel, uint32_t perm) override {
    return OpenFile("open", rel, O_WRONLY | O_CREAT | O_EXCL, perm);
  }
  // O_APPEND makes the kernel move to the end for each write, so data added meanwhile through
  // another descriptor is not overwritten.
  base::Result<std::unique_ptr<File>> Append(std::string_view rel, uint32_t perm) override {
    return OpenFile("open", rel, O_WRONLY | O_CREAT | O_APPEND, perm);
  }

  base::Result<void> Mkdir(std::string_view rel, uint32_t perm) override {
    auto c = CheckRel("mkdir", rel);
    if (!c) return base::Fail(c.error());
    auto parts = SplitParent("mkdir", *c, rel);
    if (!parts) return base::Fail(parts.error());
    // O_PATH gives a handle good enough for mkdirat without needing read permission on the parent.
    auto parent = Beneath(parts->first, O_PATH | O_DIRECTORY, 0);
    if (!parent) return base::Fail(RootError("mkdir", rel, parent.error()));
    // The last element holds no slash, so mkdirat walks no further path, and it does not follow a
    // link of that name.
    if (::mkdirat(parent->get(), parts->second.c_str(), perm) != 0) return base::Fail(RootError("mkdir", rel, errno));
    return {};
  }

  // Creates the path one element at a time and accepts those that exist. For "a/b" the first round
  // makes "a" in ".", the second makes "b" in "a". If a later element fails, the directories made
  // before it remain.
  base::Result<void> MkdirAll(std::string_view rel, uint32_t perm) override {
    auto c = CheckRel("mkdir", rel);
    if (!c) return base::Fail(c.error());
    if (*c == ".") return {};
    std::string prefix;
    size_t i = 0;
    while (i <= c->size()) {
      size_t j = c->find('/', i);
      if (j == std::string::npos) j = c->size();
      std::string parentPath = prefix.empty() ? "." : prefix;
      std::string elem = c->substr(i, j - i);
      prefix = prefix.empty() ? elem : prefix + "/" + elem;
      i = j + 1;
      auto parent = Beneath(parentPath, O_PATH | O_DIRECTORY, 0);
      if (!parent) return base::Fail(RootError("mkdir", prefix, parent.error()));
      // EEXIST also covers another process creating the directory at the same moment; the open
      // below decides whether what is there will do.
      if (::mkdirat(parent->get(), elem.c_str(), perm) != 0 && errno != EEXIST) {
        return base::Fail(RootError("mkdir", prefix, errno));
      }
      // Whatever is there now must be a directory inside the root.
      auto made = Beneath(prefix, O_PATH | O_DIRECTORY, 0);
      if (!made) return base::Fail(RootError("mkdir", prefix, made.error()));
    }
    return {};
  }

  base::Result<FileInfo> Stat(std::string_view rel) override { return StatWith("stat", rel, 0); }
  base::Result<FileInfo> Lstat(std::string_view rel) override { return StatWith("lstat", rel, O_NOFOLLOW); }

  base::Result<std::vector<FileInfo>> ReadDir(std::string_view rel, size_t max) override {
    auto c = CheckRel("readdir", rel);
    if (!c) return base::Fail(c.error());
    auto dir = Beneath(*c, O_RDONLY | O_DIRECTORY, 0);
    // kOpenFailed lets callers tell a directory that could not be opened from one whose listing
    // failed.
    if (!dir) return base::Fail(RootError("open", rel, dir.error()).Text(), kOpenFailed);
    return ListFd(std::move(*dir), rel, max);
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
    // Both parents are held open across the rename, so swapping a directory on either path after
    // this point does not redirect it.
    auto dirFrom = Beneath(pf->first, O_PATH | O_DIRECTORY, 0);
    if (!dirFrom) return base::Fail(RenameError(from, to, dirFrom.error()));
    auto dirTo = Beneath(pt->first, O_PATH | O_DIRECTORY, 0);
    if (!dirTo) return base::Fail(RenameError(from, to, dirTo.error()));
    // With RENAME_NOREPLACE the kernel tests for an existing target and renames in one step,
    // leaving no gap as a separate check would. Without it, an existing file at the target is
    // replaced.
    unsigned flags = noReplace ? RENAME_NOREPLACE : 0;
    if (::renameat2(dirFrom->get(), pf->second.c_str(), dirTo->get(), pt->second.c_str(), flags) != 0) {
      return base::Fail(RenameError(from, to, errno));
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
    if (::unlinkat(parent->get(), parts->second.c_str(), 0) == 0) return {};
    int err = errno;
    // unlinkat without AT_REMOVEDIR refuses a directory with EISDIR on Linux, or EPERM as POSIX
    // has it, so these two are worth a second try as a directory.
    if (err == EISDIR || err == EPERM) {
      if (::unlinkat(parent->get(), parts->second.c_str(), AT_REMOVEDIR) == 0) return {};
      // ENOTDIR shows it was no directory after all, so the first error is the real reason.
      // Otherwise the second one is: a non-empty directory gives EISDIR, then ENOTEMPTY, and the
      // latter is reported.
      if (errno != ENOTDIR) err = errno;
    }
    return base::Fail(RootError("remove", rel, err));
  }

  // Visits the starting entry first and each directory before its contents. Failure to examine the
  // start is returned; problems further down go to onError and the walk goes on. A visitor that
  // stops the walk still gets a successful result.
  base::Result<void> Walk(std::string_view rel,
                          const std::function<WalkStep(const std::string&, const FileInfo&)>& visit,
                          const std::function<void(const std::string&, const base::Error&)>& onError) override {
    auto c = CheckRel("walk", rel);
    if (!c) return base::Fail(c.error());
    // Lstat, so a start that is itself a link is visited as a link and not descended into.
    auto top = Lstat(*c);
    if (!top) return base::Fail(top.error());
    WalkStep step = visit(*c, *top);
    if (step != WalkStep::kContinue || top->type != FileType::kDirectory) return {};
    WalkDir(*c, visit, onError);
    return {};
  }

 private:
  // Opens a path below the root; the kernel refuses any step outside it.
  // Returns errno on failure.
  std::expected<Fd, int> Beneath(const std::string& rel, uint64_t flags, uint64_t mode, uint64_t extraResolve = 0) {
    struct open_how how {};
    how.flags = flags | O_CLOEXEC;
    // openat2 rejects a non-zero mode without O_CREAT, where plain openat would ignore it.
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

  base::Result<std::unique_ptr<File>> OpenFile(std::string_view op, std::string_view rel, int flags, uint32_t perm) {
    auto c = CheckRel(op, rel);
    if (!c) return base::Fail(c.error());
    // Non-blocking, so a FIFO without a partner or a device cannot hang the
    // caller; regular files ignore the flag, so it can stay.
    auto fd = Beneath(*c, static_cast<uint64_t>(flags) | O_NONBLOCK | O_NOCTTY, perm);
    if (!fd) return base::Fail(RootError(op, rel, fd.error()));
    // The cleaned path becomes the file's name, used in its error messages and in Stat.
    return std::unique_ptr<File>(new PosixFile(std::move(*fd), *c));
  }

  base::Result<FileInfo> StatWith(std::string_view op, std::string_view rel, int extra) {
    auto c = CheckRel(op, rel);
    if (!c) return base::Fail(c.error());
    // O_PATH identifies the file without really opening it, so no read permission is needed and a
    // device or FIFO is not disturbed. Together with O_NOFOLLOW it yields the link itself.
    auto fd = Beneath(*c, static_cast<uint64_t>(O_PATH | extra), 0);
    if (!fd) return base::Fail(RootError(op, rel, fd.error()));
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) return base::Fail(RootError(op, rel, errno));
    // For the root, "." would be a useless name, so its own last path element is used.
    return InfoOf(st, *c == "." ? Base(name_) : Base(*c));
  }

  base::Error RenameError(std::string_view from, std::string_view to, int err) {
    std::string what = "rename " + std::string(from) + " " + std::string(to);
    if (err == EXDEV) return base::Error(what + ": path escapes from parent");
    return base::Error(what + ": " + posix::ErrnoText(err));
  }

  base::Result<std::vector<FileInfo>> ListFd(Fd dirFd, std::string_view rel, size_t max = SIZE_MAX) {
    DIR* d = ::fdopendir(dirFd.get());
    if (!d) return base::Fail(RootError("readdir", rel, errno));
    // Released only after fdopendir succeeded; on failure dirFd still owns the descriptor and
    // closes it.
    int fd = dirFd.release();  // now owned by d
    struct Closer {
      DIR* d;
      ~Closer() { ::closedir(d); }
    } closer{d};
    std::vector<FileInfo> out;
    while (out.size() < max) {
      // readdir returns null both at the end and on an error, and only errno tells them apart, so
      // it must be cleared before each call.
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) return base::Fail(RootError("readdir", rel, errno));
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      // Links are described rather than followed, so a link to a directory has type kSymlink and
      // WalkDir does not enter it.
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished meanwhile
      out.push_back(InfoOf(st, std::string(name)));
    }
    // Sorting comes after the limit, so with max set the result holds the first entries the
    // directory yielded, not the first by name.
    std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
    return out;
  }

  // Returns false when the visitor asked to stop.
  bool WalkDir(const std::string& dir, const std::function<WalkStep(const std::string&, const FileInfo&)>& visit,
               const std::function<void(const std::string&, const base::Error&)>& onError) {
    // RESOLVE_NO_SYMLINKS: a directory swapped for a link after it was listed
    // is refused rather than followed.
    auto fd = Beneath(dir, O_RDONLY | O_DIRECTORY, 0, RESOLVE_NO_SYMLINKS);
    // An unreadable directory is reported and skipped; returning true lets the caller go on with
    // its siblings.
    if (!fd) {
      if (onError) onError(dir, RootError("open", dir, fd.error()));
      return true;
    }
    // The directory is read in full and closed before any descent, so a deep tree does not pile up
    // open descriptors. Entries added during the visits are not seen.
    auto entries = ListFd(std::move(*fd), dir);
    if (!entries) {
      if (onError) onError(dir, entries.error());
      return true;
    }
    for (const FileInfo& e : *entries) {
      // Children of the root are reported as "a", not "./a".
      std::string path = dir == "." ? e.name : dir + "/" + e.name;
      WalkStep step = visit(path, e);
      if (step == WalkStep::kStop) return false;
      // For an entry that is not a directory, kSkipDir has the same effect as kContinue.
      if (step == WalkStep::kSkipDir || e.type != FileType::kDirectory) continue;
      // A false result passes up through every level, which is how kStop ends the whole walk.
      if (!WalkDir(path, visit, onError)) return false;
    }
    return true;
  }

  Fd fd_;
  std::string name_;
  // Chosen once at construction, so all opens through this root follow the same link rules.
  const uint64_t resolve_;
};

}  // namespace

base::Result<std::unique_ptr<RootDir>> RootDir::Open(const std::string& path) {
  // open would end the path at the NUL byte and so open a different directory than the one named.
  if (path.find('\0') != std::string::npos) return base::Fail(posix::SysError("open", "", EINVAL));
  // Links in this path are followed as usual; confinement starts at the directory they lead to.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(posix::SysError("open", path, errno));
  struct stat mine, top;
  // Comparing device and inode recognises "/" under any spelling or through a link. If either stat
  // fails, the result is false and the stricter kBeneath rules apply.
  const bool systemRoot = ::fstat(fd, &mine) == 0 && ::stat("/", &top) == 0 && mine.st_dev == top.st_dev &&
                          mine.st_ino == top.st_ino;
  return std::unique_ptr<RootDir>(new PosixRoot(Fd(fd), path, systemRoot));
}

}  // namespace platform
