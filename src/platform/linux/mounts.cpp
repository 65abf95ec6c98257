#include "platform/linux/mounts.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "platform/linux/fd.h"

namespace platform::posix {

namespace {

// mountinfo writes space, tab, newline and backslash as three octal digits.
std::string Unescape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::unordered_map<uint64_t, MountInfo> ReadTable(int fd) {
  std::unordered_map<uint64_t, MountInfo> table;
  std::string text;
  if (::lseek(fd, 0, SEEK_SET) != 0) return table;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw"
    std::istringstream f(line);
    MountInfo m;
    std::string parent, devs, root, point;
    if (!(f >> m.id >> parent >> devs >> root >> point)) continue;
    if (std::sscanf(devs.c_str(), "%u:%u", &m.major, &m.minor) != 2) continue;
    m.root = Unescape(root);
    m.point = Unescape(point);
    table.emplace(m.id, std::move(m));
  }
  return table;
}

// The table, read again when the kernel marks the file changed (poll reports
// POLLPRI on it after any mount or unmount in the namespace).
struct Table {
  std::mutex mu;
  Fd fd;
  bool read = false;
  std::unordered_map<uint64_t, MountInfo> mounts;
};

}  // namespace

std::optional<MountInfo> MountById(uint64_t id) {
  static Table* table = new Table;  // never destroyed: asked from threads that may outlive statics
  std::lock_guard l(table->mu);
  if (table->fd.get() < 0) {
    table->fd = Fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (table->fd.get() < 0) return std::nullopt;
    table->read = false;
  }
  pollfd p{table->fd.get(), POLLPRI, 0};
  const bool changed = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR));
  if (!table->read || changed) {
    table->mounts = ReadTable(table->fd.get());
    table->read = true;
  }
  auto it = table->mounts.find(id);
  if (it == table->mounts.end()) {
    // Mounted after the last change report was consumed: read once more.
    table->mounts = ReadTable(table->fd.get());
    it = table->mounts.find(id);
    if (it == table->mounts.end()) return std::nullopt;
  }
  return it->second;
}

std::optional<uint64_t> MountIdOf(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID)) {
    return sx.stx_mnt_id;
  }
  // Kernels before 5.8 tell it only in fdinfo.
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
  std::string key;
  while (in >> key) {
    if (key == "mnt_id:") {
      uint64_t id = 0;
      if (in >> id) return id;
      return std::nullopt;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return std::nullopt;
}

}  // namespace platform::posix
