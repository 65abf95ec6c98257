// Windows side of the single-instance control: LockFileEx on byte 0 of the
// lock file, listeners from the system's TCP tables with their owning process
// ids, and processes held through a process handle, which keeps its process
// (and so its id) from being reused while it is open: what is described and
// what is ended is always the process that was opened.
#include "platform/instance.h"

#include <winsock2.h>
#include <windows.h>

#include <set>
#include <string>
#include <vector>

#include "platform/win32/handle.h"
#include "platform/win32/syserror.h"
#include "platform/win32/tcptable.h"
#include "platform/win32/user.h"
#include "platform/win32/wide.h"

namespace platform {

namespace {

using win32::Handle;
using win32::SysError;

// ---- lock file ---------------------------------------------------------------

class WinLockFile : public LockFile {
 public:
  WinLockFile(Handle h, std::string path) : h_(std::move(h)), path_(std::move(path)) {}

  base::Result<bool> TryLock() override {
    // A byte-range lock belongs to the handle: a second open in the same
    // process is a rival holder, as another start would be.
    OVERLAPPED at{};
    if (::LockFileEx(h_.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return true;
    DWORD err = ::GetLastError();
    if (err == ERROR_LOCK_VIOLATION) return false;
    return base::Fail(SysError("lock", path_, err));
  }

  void Unlock() override {
    OVERLAPPED at{};
    // Closing drops the lock as well, so a failure here changes nothing.
    (void)::UnlockFileEx(h_.get(), 0, 1, 0, &at);
  }

 private:
  Handle h_;
  std::string path_;
};

// ---- processes -----------------------------------------------------------------

base::Error EndedError(int pid) {
  return base::Error("process " + std::to_string(pid) + " has ended", kProcessEnded);
}

// Either sign is enough: the exit code alone would miss a process that exited
// with 259 (STILL_ACTIVE), the exit time alone a system that does not keep it.
bool HasEnded(HANDLE h) {
  FILETIME creation{}, exit{}, kernel{}, user{};
  if (::GetProcessTimes(h, &creation, &exit, &kernel, &user) && (exit.dwLowDateTime || exit.dwHighDateTime)) {
    return true;
  }
  DWORD code = 0;
  return ::GetExitCodeProcess(h, &code) && code != STILL_ACTIVE;
}

class WinProcessHandle : public ProcessHandle {
 public:
  WinProcessHandle(int pid, Handle h) : pid_(pid), h_(std::move(h)) {}

  int Pid() const override { return pid_; }

  base::Result<ProcessInfo> Describe() override {
    auto info = Read();
    // A failure of a process that has just ended is its ending, whatever the
    // call that met it.
    if (!info && HasEnded(h_.get())) return base::Fail(EndedError(pid_));
    return info;
  }

  base::Result<void> Terminate() override {
    // Windows refuses to end a process that has ended, Wine need not: asked
    // first, both give the same answer.
    if (HasEnded(h_.get())) return base::Fail(EndedError(pid_));
    // Exit code 1, as the process module's tree kill leaves it: 0 would tell
    // whoever waits for the process that it quit by itself.
    if (!::TerminateProcess(h_.get(), 1)) {
      DWORD err = ::GetLastError();
      if (HasEnded(h_.get())) return base::Fail(EndedError(pid_));
      return base::Fail(SysError("TerminateProcess", std::to_string(pid_), err));
    }
    return {};
  }

 private:
  base::Result<ProcessInfo> Read() const {
    const std::string shown = std::to_string(pid_);
    ProcessInfo info;
    info.pid = pid_;
    FILETIME creation{}, exit{}, kernel{}, user{};
    if (!::GetProcessTimes(h_.get(), &creation, &exit, &kernel, &user)) {
      return base::Fail(SysError("GetProcessTimes", shown, ::GetLastError()));
    }
    if (exit.dwLowDateTime || exit.dwHighDateTime) return base::Fail(EndedError(pid_));
    info.started = std::to_string(static_cast<unsigned long long>(creation.dwHighDateTime) << 32 | creation.dwLowDateTime);

    auto owner = win32::ProcessUserSid(h_.get());
    if (!owner) return base::Fail(owner.error());
    info.owner = std::move(*owner);

    std::wstring image(32768, L'\0');
    DWORD len = static_cast<DWORD>(image.size());
    if (!::QueryFullProcessImageNameW(h_.get(), 0, image.data(), &len)) {
      return base::Fail(SysError("QueryFullProcessImageName", shown, ::GetLastError()));
    }
    info.executable = win32::Narrow(std::wstring_view(image.data(), len));
    if (HasEnded(h_.get())) return base::Fail(EndedError(pid_));
    return info;
  }

  int pid_;
  Handle h_;
};

}  // namespace

base::Result<std::unique_ptr<LockFile>> LockFile::Open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return base::Fail(SysError("open", "", ERROR_INVALID_NAME));
  // Others may open, rename or delete it meanwhile: only the lock on the open
  // file counts, never the file's name or content. Access to it follows the
  // folder it lies in, made for this user alone.
  Handle h(::CreateFileW(win32::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    DWORD err = ::GetLastError();
    // Windows refuses to open a folder as a file with "access denied", which
    // would send the owner after permissions; say what stands there instead.
    if (err == ERROR_ACCESS_DENIED) {
      DWORD attrs = ::GetFileAttributesW(win32::Widen(path).c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        return base::Fail("open " + path + ": is a directory");
      }
    }
    return base::Fail(SysError("open", path, err));
  }
  return std::unique_ptr<LockFile>(new WinLockFile(std::move(h), path));
}

base::Result<std::vector<int>> TCPListenerPIDs(std::uint16_t port) {
  std::set<int> pids;
  for (ULONG family : {AF_INET, AF_INET6}) {
    auto rows = win32::ReadTcpTable(family, TCP_TABLE_OWNER_PID_LISTENER);
    if (!rows) return base::Fail(rows.error());
    for (const auto& row : *rows) {
      if (row.localPort == port) pids.insert(static_cast<int>(row.pid));
    }
  }
  return std::vector<int>(pids.begin(), pids.end());
}

base::Result<std::unique_ptr<ProcessHandle>> ProcessHandle::Open(int pid) {
  if (pid <= 0) return base::Fail("invalid process id " + std::to_string(pid));
  // The right to end it where this user has it; a process it may only look
  // at is still described, and refuses Terminate itself.
  HANDLE raw = ::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!raw && ::GetLastError() == ERROR_ACCESS_DENIED) {
    raw = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  }
  if (!raw) {
    DWORD err = ::GetLastError();
    if (err == ERROR_INVALID_PARAMETER) return base::Fail(EndedError(pid));
    return base::Fail(SysError("OpenProcess", std::to_string(pid), err));
  }
  return std::unique_ptr<ProcessHandle>(new WinProcessHandle(pid, Handle(raw)));
}

base::Result<ProcessInfo> DescribeProcess(int pid) {
  auto h = ProcessHandle::Open(pid);
  if (!h) return base::Fail(h.error());
  return (*h)->Describe();
}

int CurrentPID() { return static_cast<int>(::GetCurrentProcessId()); }

base::Result<ProcessInfo> DescribeSelf() { return DescribeProcess(CurrentPID()); }

}  // namespace platform
