#pragma once
// What the single-instance control asks of the system: the start-up lock
// file, the processes listening on a TCP port, and processes described and
// ended by identity (owner, start time, executable), held in a way that keeps
// a process id reused by another program from being taken for the one checked.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform {

// An open lock file. Destroying it closes the file, which drops its lock.
class LockFile {
 public:
  // Opens path for reading and writing, creating it (0600) when missing.
  static base::Result<std::unique_ptr<LockFile>> Open(const std::string& path);
  virtual ~LockFile() = default;

  // Takes the exclusive lock on the file's first byte without waiting; false
  // when someone else holds it. Every Open is a holder of its own, also two in
  // one process.
  virtual base::Result<bool> TryLock() = 0;
  virtual void Unlock() = 0;
};

// Errors of a listener table that cannot be used.
inline constexpr std::string_view kInvalidTCPTable = "无效的 TCP 进程表";
inline constexpr std::string_view kIncompleteTCPTable = "TCP 进程表不完整";

// The distinct ids, in no order, of the processes holding a TCP socket that
// listens on `port` at any local address, IPv4 and IPv6. A process whose
// sockets this user cannot see is not found.
base::Result<std::vector<int>> TCPListenerPIDs(std::uint16_t port);

// A process as the replacement checks it.
struct ProcessInfo {
  int pid = 0;
  std::string owner;       // the user it runs as, in the system's text form
  std::string started;     // when it started, a decimal number in the system's unit
  std::string executable;  // full path of its image
};

// Kind of the error for a process that has ended: gone, or exited and not yet
// collected by its parent.
inline constexpr std::string_view kProcessEnded = "platform.process_ended";

// A process held by identity: Describe and Terminate act on the process that
// was opened, never on a later one that got its id.
class ProcessHandle {
 public:
  // Fails with kProcessEnded when there is no such process.
  static base::Result<std::unique_ptr<ProcessHandle>> Open(int pid);
  virtual ~ProcessHandle() = default;

  virtual int Pid() const = 0;
  // Fails with kProcessEnded once the process has ended.
  virtual base::Result<ProcessInfo> Describe() = 0;
  // Ends the process at once; it cannot catch or delay this. Fails with
  // kProcessEnded when it had already ended.
  virtual base::Result<void> Terminate() = 0;
};

// Opens the process, describes it and lets it go.
base::Result<ProcessInfo> DescribeProcess(int pid);
// The running program.
int CurrentPID();
base::Result<ProcessInfo> DescribeSelf();

}  // namespace platform
