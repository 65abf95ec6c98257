/*
 * Runs blocking reads and writes on handles that the caller opened and still owns; nothing here
 * closes them. ReadUpTo gathers pieces into a string and WriteAll loops over short writes, while
 * AppendWhole issues a single write and reports a short one as a failure.
 */
#include "platform/win32/fileio.h"

#include <algorithm>
#include <mutex>

#include "platform/win32/syserror.h"

namespace platform::win32 {

base::Result<std::string> ReadUpTo(HANDLE h, size_t limit, std::string_view shown) {
  std::string out;
  while (out.size() < limit) {
    char buf[65536];
    DWORD want = static_cast<DWORD>(std::min(sizeof buf, limit - out.size()));
    DWORD got = 0;
    if (!::ReadFile(h, buf, want, &got, nullptr)) {
      DWORD err = ::GetLastError();
      // A pipe whose writer has closed its end reports a broken pipe. That is the normal end of
      // the data, so what has arrived is returned.
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) break;
      return base::Fail(SysError("read", shown, err));
    }
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

base::Result<void> WriteAll(HANDLE h, std::string_view data, std::string_view shown) {
  while (!data.empty()) {
    // WriteFile takes a 32-bit count, so larger data goes out in pieces of at most 1 GiB.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30)), wrote = 0;
    if (!::WriteFile(h, data.data(), chunk, &wrote, nullptr)) return base::Fail(SysError("write", shown, ::GetLastError()));
    data.remove_prefix(wrote);
  }
  return {};
}

base::Result<void> AppendWhole(HANDLE h, std::string_view data, std::string_view shown) {
  if (data.size() > MAXDWORD) return base::Fail(SysError("write", shown, ERROR_INVALID_PARAMETER));
  static std::mutex turn;
  std::lock_guard lock(turn);
  DWORD wrote = 0;
  BOOL ok = ::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &wrote, nullptr);
  // Saved at once, since the calls below may change the last error.
  DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
  if (ok && wrote == data.size()) return {};
  if (wrote > 0) {
    // The handle may only append, so the end is set through the file's size.
    FILE_STANDARD_INFO info{};
    if (::GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info) &&
        info.EndOfFile.QuadPart >= static_cast<LONGLONG>(wrote)) {
      FILE_END_OF_FILE_INFO end{};
      // With 40 of 100 bytes written and the size now 1040, the new end is 1000.
      end.EndOfFile.QuadPart = info.EndOfFile.QuadPart - wrote;
      ::SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end);
    }
  }
  return base::Fail(SysError("write", shown, ok ? ERROR_DISK_FULL : err));
}

}  // namespace platform::win32
