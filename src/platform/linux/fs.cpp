/*
 * Carries out file and directory operations by path with POSIX calls, turning errno into errors
 * that name the operation and the path. Reads open a descriptor held by Fd and mostly share the
 * ReadUpTo loop. New content reaches its final name only when complete: replacing goes through
 * WriteFileAtomicIn on an open directory, while exclusive creation fills a temporary file and
 * links it into place. Deleting works relative to directory descriptors, so a directory renamed
 * meanwhile does not redirect it.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/encoding.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "platform/linux/dirhandle.h"
#include "platform/linux/fd.h"
#include "platform/linux/syserror.h"
#include "platform/random.h"

namespace platform {

using posix::Fd;
using posix::ReadUpTo;
using posix::SysError;
using posix::WriteAll;

namespace {

// Makes a new file "prefix" + random suffix in dir with O_EXCL, retrying on the
// rare name collision.
base::Result<std::pair<int, std::string>> CreateTemp(const std::string& dir, std::string_view prefix) {
  // Six random bytes give twelve hex digits, the length RemoveStaleTempFiles looks for. Only
  // EEXIST earns another try; other errors would just repeat.
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char raw[6];
    if (auto r = FillRandom(raw, sizeof raw); !r) return base::Fail(r.error());
    std::string name = Join(dir, std::string(prefix) + base::HexEncode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw)));
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, name};
    if (errno != EEXIST) return base::Fail(SysError("open", name, errno));
  }
  return base::Fail(SysError("createtemp", Join(dir, std::string(prefix) + "*"), EEXIST));
}

}  // namespace

// Reads to the end instead of asking for the size first, so files that report size 0, as many
// under /proc do, still come back whole.
base::Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(SysError("open", path, errno));
  return ReadUpTo(fd.get(), SIZE_MAX, path);
}

namespace {

// Opens a file for reading; a missing one fails with kind kFileNotExist.
base::Result<Fd> OpenForReading(const std::string& path) {
  if (path.find('\0') != std::string::npos) return base::Fail(SysError("open", "", EINVAL));
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; reads of regular files
  // are unaffected.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    // Saved first, since building the message may change errno and the ENOENT test below still
    // needs it.
    int err = errno;
    auto e = SysError("open", path, err);
    if (err == ENOENT) return base::Fail(e.Text(), kFileNotExist);
    return base::Fail(e);
  }
  return fd;
}

}  // namespace

// A longer file is cut at limit without an error, so a caller cannot tell a full result from a cut
// one by success alone.
base::Result<std::string> ReadFileUpTo(const std::string& path, std::size_t limit) {
  auto fd = OpenForReading(path);
  if (!fd) return base::Fail(fd.error());
  return ReadUpTo(fd->get(), limit, path);
}

base::Result<std::string> ReadFileTail(const std::string& path, std::size_t limit) {
  auto opened = OpenForReading(path);
  if (!opened) return base::Fail(opened.error());
  const Fd& fd = *opened;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Fail(SysError("stat", path, errno));
  // With 1000 bytes and a limit of 300, reading starts at 700; with 200 bytes it starts at 0 and
  // takes them all. The window is fixed here, so data appended later is not included.
  off_t offset = st.st_size > static_cast<off_t>(limit) ? st.st_size - static_cast<off_t>(limit) : 0;
  std::string out(static_cast<std::size_t>(st.st_size - offset), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd.get(), out.data() + got, out.size() - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // what was read stays
    got += static_cast<std::size_t>(n);
  }
  // If the file shrank or a read failed, this drops the zero filler behind the bytes that did
  // arrive.
  out.resize(got);
  return out;
}

base::Result<FileStat> Stat(const std::string& path) {
  // The kernel would stop reading at a NUL byte and answer for another path.
  if (path.find('\0') != std::string::npos) return base::Fail(SysError("stat", "", EINVAL));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Fail(SysError("stat", path, errno));
  FileStat out;
  out.isDir = S_ISDIR(st.st_mode);
  out.isRegular = S_ISREG(st.st_mode);
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type, which the two
  // flags above report.
  out.mode = st.st_mode & 07777;
  out.size = st.st_size;
  return out;
}

// False covers every failure of stat, such as a dangling link or a parent that may not be
// searched, not just a missing name.
bool Exists(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Works from the top down by recursion: for /a/b/c with only /a present, it makes /a/b and then
// /a/b/c. Directories already there keep their mode, and the umask narrows that of new ones.
base::Result<void> MkdirAll(const std::string& path, uint32_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(SysError("mkdir", path, ENOTDIR));
  }
  std::string parent = Dir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = MkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // The stat below overwrites errno, and the reason to report is mkdir's.
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::Fail(SysError("mkdir", path, err));
  }
  return {};
}

base::Result<void> Chmod(const std::string& path, uint32_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return base::Fail(SysError("chmod", path, errno));
  return {};
}

base::Result<void> Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::Fail(SysError("remove", path, errno));
  return {};
}

int RemoveStaleTempFiles(const std::string& dir, std::string_view tempPrefix, std::chrono::seconds olderThan) {
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return 0;
  // The listing gets a descriptor of its own: closedir closes what it holds.
  DIR* list = ::fdopendir(::dup(dirFd.get()));
  if (!list) return 0;
  const auto isTempName = [&](std::string_view name) {
    // A three-character prefix thus matches only names of fifteen characters, so other files that
    // merely share the prefix stay.
    if (!name.starts_with(tempPrefix) || name.size() != tempPrefix.size() + 12) return false;
    return std::all_of(name.begin() + tempPrefix.size(), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  const auto cutoff = std::chrono::system_clock::now() - olderThan;
  // Names are gathered first and deleted after the listing ends, so that removals do not disturb
  // readdir.
  std::vector<std::string> stale;
  while (dirent* entry = ::readdir(list)) {
    if (!isTempName(entry->d_name)) continue;
    struct stat st;
    // Looks at the entry itself, so a symbolic link fails the regular-file test instead of being
    // judged by its target.
    if (::fstatat(dirFd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    if (changed < cutoff) stale.emplace_back(entry->d_name);
  }
  ::closedir(list);
  int removed = 0;
  for (const auto& name : stale) {
    if (::unlinkat(dirFd.get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

base::Result<void> WriteFileAtomic(const std::string& path, std::string_view data, std::string_view tempPrefix) {
  const std::string dir = Dir(path);
  Fd dirFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return base::Fail(SysError("open", dir, errno));
  return posix::WriteFileAtomicIn(dirFd.get(), dir, Base(path), data, tempPrefix);
}

// Gives true when this call created path, false when the name was already taken, and an error for
// anything else.
base::Result<bool> CreateFileExclusive(const std::string& path, std::string_view data, uint32_t mode) {
  std::string prefix(1, '.');  // built step by step: g++ 12 misreads "." + string as overlapping
  prefix += Base(path);
  prefix += ".new-";
  auto created = CreateTemp(Dir(path), prefix);
  if (!created) return base::Fail(created.error());
  auto [rawFd, tempName] = *created;
  Fd fd(rawFd);
  // Runs on success too: after link() the file has two names, and removing the temporary one
  // leaves just path.
  struct Cleanup {
    const std::string& name;
    ~Cleanup() { ::unlink(name.c_str()); }
  } cleanup{tempName};
  // CreateTemp opened the file as 0600; fchmod sets the exact mode, which the umask does not
  // narrow.
  if (::fchmod(fd.get(), mode) != 0) return base::Fail(SysError("chmod", tempName, errno));
  if (auto r = WriteAll(fd.get(), data, tempName); !r) return base::Fail(r.error());
  // Data is flushed before the link, so the final name never stands for content still waiting to
  // be written.
  if (::fsync(fd.get()) != 0) return base::Fail(SysError("sync", tempName, errno));
  // Closed by hand to see a late write error; release() keeps the destructor from closing the same
  // number again.
  if (::close(fd.release()) != 0) return base::Fail(SysError("close", tempName, errno));
  // link() never replaces an existing name: the first writer wins.
  if (::link(tempName.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return base::Fail(base::Error("link " + tempName + " " + path + ": " + posix::ErrnoText(errno)));
  }
  return true;
}

base::Result<void> AppendFileOnce(const std::string& path, std::string_view data, uint32_t mode) {
  // mode counts only when the file is created here, and O_NOCTTY keeps a terminal path from
  // becoming the controlling terminal.
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, mode));
  if (fd.get() < 0) return base::Fail(SysError("open", path, errno));
  return posix::WriteOnce(fd.get(), data, path);
}

base::Result<std::string> MakePrivateTempDir(std::string_view prefix) {
  std::string base = Getenv("TMPDIR");
  if (base.empty()) base = "/tmp";
  std::string pattern = Join(base, std::string(prefix) + "XXXXXX");
  // mkdtemp replaces the six X's in place, so it needs a writable, NUL-terminated copy; pattern
  // stays intact for the message.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return base::Fail(SysError("mkdtemp", pattern, errno));
  std::string dir(buf.data());
  // mkdtemp already makes it 0700; say so explicitly in case of an odd umask.
  if (::chmod(dir.c_str(), 0700) != 0) {
    int err = errno;
    ::rmdir(dir.c_str());
    return base::Fail(SysError("chmod", dir, err));
  }
  return dir;
}

namespace {

base::Result<void> RemoveAt(int parent, const std::string& name, const std::string& shown) {
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  // On a directory unlinkat fails with EISDIR on Linux or EPERM by POSIX; only these two lead on
  // to emptying it.
  if (errno != EISDIR && errno != EPERM) return base::Fail(SysError("unlinkat", shown, errno));
  // O_NOFOLLOW makes this fail if a link has taken the directory's place since, so the removal
  // cannot wander into the link's target.
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(SysError("open", shown, errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return base::Fail(SysError("opendir", shown, err));
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  base::Result<void> result;
  // A failure does not stop the loop: the siblings are still removed, and the first error is the
  // one returned.
  for (const auto& n : names) {
    auto r = RemoveAt(::dirfd(d), n, shown + "/" + n);
    if (!r && result) result = r;
  }
  ::closedir(d);
  // Tried even after a failed child, but the error it then gives, typically "not empty", does not
  // replace the child's.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && result) {
    result = base::Fail(SysError("rmdir", shown, errno));
  }
  return result;
}

}  // namespace

// A path that does not exist counts as success, and a symbolic link is itself removed, not what it
// points to.
base::Result<void> RemoveAll(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return base::Fail(SysError("removeall", path, EINVAL));
  return RemoveAt(AT_FDCWD, path, path);
}

}  // namespace platform
