#pragma once
// A descriptor closed once on every way out, and the read and write loops the
// POSIX sources share. Errors read "op shown: reason".
#include <dirent.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::posix {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// A directory stream, closed with its descriptor once on every way out.
struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, CloseDir>;

// Writes all of data, going on after short writes and interruptions.
base::Result<void> WriteAll(int fd, std::string_view data, std::string_view shown);
// Writes data with a single write, as appenders need so that concurrent records
// never interleave; a short write is an error, and on a regular file the part
// that was written is cut off again.
base::Result<void> WriteOnce(int fd, std::string_view data, std::string_view shown);
// Reads until the end or until limit bytes have arrived.
base::Result<std::string> ReadUpTo(int fd, size_t limit, std::string_view shown);

}  // namespace platform::posix
