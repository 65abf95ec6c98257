/*
 * Holds a Windows directory open and reads, replaces, appends to and identifies entries in it
 * relative to that handle instead of by full path. Opening checks that the path is a directory and
 * records its volume and file index once; from then on a rename of the folder does not redirect
 * later calls. Each call that takes an entry name first refuses anything that is not a single
 * plain name, then opens the entry under the held handle. The path given at opening is kept for
 * messages and for joining names in them.
 */
#include "platform/dirhandle.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "base/random.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/win32/fileio.h"
#include "platform/win32/finalpath.h"
#include "platform/win32/ntfile.h"
#include "platform/win32/syserror.h"
#include "platform/win32/wide.h"

namespace platform {

namespace {

using win32::Handle;
using win32::OpenAt;
using win32::OpenAtOptions;
using win32::SysError;

constexpr ULONG kFileOpen = 1, kFileCreate = 2, kFileOpenIf = 3;
// Synchronous I/O needs SYNCHRONIZE in the access mask, so every mask set below includes it.
constexpr ULONG kSyncIo = 0x20, kNonDirectory = 0x40, kOpenReparsePoint = 0x00200000;

std::optional<FileId> IdOfHandle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return std::nullopt;
  // The two 32-bit halves form one index: high 1 and low 2 give 0x100000002. The index is unique
  // only within a volume, hence the serial number beside it.
  return FileId{info.dwVolumeSerialNumber, (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// A name of this directory's own, not a way out of it.
bool PlainName(std::string_view name) {
  // A colon is refused too, since on NTFS "a.txt:s" names a stream of a.txt, not another entry.
  return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/:") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

class WinDirHandle final : public DirHandle {
 public:
  WinDirHandle(Handle h, std::string name, FileId id) : h_(std::move(h)), name_(std::move(name)), id_(id) {}

  const std::string& Name() const override { return name_; }
  FileId Id() const override { return id_; }

  // Asked of the handle each time, so it can differ from Name() once the folder has been renamed.
  std::optional<std::string> CurrentPath() const override {
    DWORD err = ERROR_SUCCESS;
    return win32::FinalPath(h_.get(), err);
  }

  std::optional<FileId> IdOf(std::string_view name) const override {
    if (!PlainName(name)) return std::nullopt;
    OpenAtOptions how;
    how.options = kSyncIo | kOpenReparsePoint;  // the entry itself, a final link not followed
    auto h = OpenAt(h_.get(), name, Shown(name), how);
    if (!h) return std::nullopt;
    return IdOfHandle(h->get());
  }

  bool Exists(std::string_view name) const override { return IdOf(name).has_value(); }

  base::Result<std::string> ReadFileUpTo(std::string_view name, size_t limit) const override {
    if (!PlainName(name)) return base::Fail(SysError("open", Shown(name), ERROR_INVALID_NAME));
    OpenAtOptions how;
    how.access = GENERIC_READ | SYNCHRONIZE;
    // A directory under this name fails to open instead of being read.
    how.options = kSyncIo | kNonDirectory;
    auto h = OpenAt(h_.get(), name, Shown(name), how);
    if (!h) return base::Fail(h.error());
    return win32::ReadUpTo(h->get(), limit, Shown(name));
  }

  // The data goes to a temporary file in the same folder, which then takes the final name, so a
  // reader sees the old content or the new, never a part.
  base::Result<void> WriteFileAtomic(std::string_view name, std::string_view data,
                                     std::string_view tempPrefix) const override {
    if (!PlainName(name)) return base::Fail(SysError("open", Shown(name), ERROR_INVALID_NAME));
    std::string temp;
    base::Result<Handle> created = base::Fail(SysError("createtemp", Shown(std::string(tempPrefix) + "*"), ERROR_FILE_EXISTS));
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto suffix = base::RandomHex(6);
      if (!suffix) return base::Fail(suffix.error());
      temp = std::string(tempPrefix) + *suffix;
      OpenAtOptions how;
      // DELETE is needed twice: for the rename and for discarding the file after a failure.
      how.access = GENERIC_WRITE | DELETE | SYNCHRONIZE;
      how.disposition = kFileCreate;
      how.options = kSyncIo | kNonDirectory;
      // Nobody else can open the temporary file while this handle is open.
      how.share = 0;
      unsigned long code = ERROR_SUCCESS;
      created = OpenAt(h_.get(), temp, Shown(temp), how, &code);
      // Only a name collision is worth another random suffix; after 100 of them the last collision
      // error is returned.
      if (created || (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS)) break;
    }
    if (!created) return base::Fail(created.error());
    Handle& h = *created;
    // Marks the temporary file for deletion through its own handle; it disappears when that handle
    // closes. The original error is passed on, whatever the deletion gives.
    auto discard = [&](base::Error e) -> base::Result<void> {
      FILE_DISPOSITION_INFO gone{TRUE};
      ::SetFileInformationByHandle(h.get(), FileDispositionInfo, &gone, sizeof gone);
      return base::Fail(std::move(e));
    };
    if (auto r = win32::WriteAll(h.get(), data, Shown(temp)); !r) return discard(r.error());
    // Flushed before the rename, so a crash cannot leave the new name on empty blocks.
    if (!::FlushFileBuffers(h.get())) return discard(SysError("sync", Shown(temp), ::GetLastError()));
    // Renamed through its handle to a name relative to the held folder's handle.
    if (DWORD err = win32::RenameAt(h.get(), h_.get(), name, true); err != ERROR_SUCCESS) {
      return discard(base::Error("rename " + Shown(temp) + " " + Shown(name) + ": " + win32::ErrorText(err)));
    }
    return {};
  }

  base::Result<void> AppendFileOnce(std::string_view name, std::string_view data, uint32_t) const override {
    if (!PlainName(name)) return base::Fail(SysError("open", Shown(name), ERROR_INVALID_NAME));
    OpenAtOptions how;
    // Append access without general write access makes the system put each write at the current
    // end of the file.
    how.access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
    how.disposition = kFileOpenIf;
    how.options = kSyncIo | kNonDirectory;
    auto h = OpenAt(h_.get(), name, Shown(name), how);
    if (!h) return base::Fail(h.error());
    return win32::AppendWhole(h->get(), data, Shown(name));
  }

 private:
  // After a rename of the folder this still shows the path it was opened with.
  std::string Shown(std::string_view name) const { return Join(name_, name); }

  Handle h_;
  const std::string name_;
  const FileId id_;
};

}  // namespace

base::Result<std::shared_ptr<DirHandle>> DirHandle::Open(const std::string& path) {
  // c_str() would end at the NUL, so a longer path would silently open its shorter front part.
  if (path.find('\0') != std::string::npos) return base::Fail(SysError("open", "", ERROR_INVALID_NAME));
  // Shared for deleting and renaming: holding the folder must not pin its name.
  Handle h(::CreateFileW(win32::Widen(path).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return base::Fail(SysError("open", path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return base::Fail(SysError("stat", path, ::GetLastError()));
  // The open above succeeds for an ordinary file as well, so the attribute decides.
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return base::Fail(SysError("open", path, ERROR_DIRECTORY));
  auto id = IdOfHandle(h.get());
  return std::shared_ptr<DirHandle>(new WinDirHandle(std::move(h), path, *id));
}

}  // namespace platform
