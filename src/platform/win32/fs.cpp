/*
 * Implements reading, writing, inspecting and removing files and folders on top of Win32, with
 * failures returned as results that name the operation and the path. Whole-file writes share one
 * path: CreateTemp makes a randomly named file in the target's folder, WriteTempBeside fills,
 * flushes and closes it, and the caller then moves it to its final name. WriteFileAtomic lets that
 * move replace an existing file, while CreateFileExclusive lets it fail. The functions share no
 * state, so competing processes are handled through what the file system itself refuses.
 */
#include "platform/fs.h"

#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <vector>

#include "base/random.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "platform/win32/fileio.h"
#include "platform/win32/handle.h"
#include "platform/win32/syserror.h"
#include "platform/win32/user.h"
#include "platform/win32/wide.h"

namespace platform {

using win32::Handle;
using win32::Narrow;
using win32::ReadUpTo;
using win32::SysError;
using win32::Widen;
using win32::WriteAll;

namespace {

// Lets others read, write, rename or delete the file while it is open here, so a reader does not
// block a replacement by WriteFileAtomic.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool NotFound(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

// Windows answers "path not found" both for a missing folder and for a file
// standing where a folder should be; only the first means the file is absent
// (a data folder that is a file is an error, not a fresh start).
bool FileInTheWay(const std::string& path) {
  // Climbs from the parent folder to the nearest ancestor that exists and answers whether that is
  // a file. For C:\a\b\c.txt with C:\a being a file, C:\a\b has no attributes, then C:\a has them
  // without the directory bit: true. Dir returning its own argument marks the top.
  std::string cur = Dir(path);
  for (int depth = 0; depth < 4096; ++depth) {
    const DWORD attrs = ::GetFileAttributesW(Widen(cur).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) return !(attrs & FILE_ATTRIBUTE_DIRECTORY);
    std::string up = Dir(cur);
    if (up == cur) return false;
    cur = std::move(up);
  }
  return false;
}

// The system would stop reading a name at a NUL and answer for another path.
bool HasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// Opens an existing file for the three read functions. Only a file that is truly absent carries
// kFileNotExist, so callers can tell a first start from a real failure.
base::Result<Handle> OpenForReading(const std::string& path) {
  if (HasNul(path)) return base::Fail(SysError("open", "", ERROR_INVALID_NAME));
  Handle h(::CreateFileW(Widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    DWORD err = ::GetLastError();
    // ERROR_DIRECTORY is not among the codes NotFound accepts, so this case loses the "absent"
    // mark and becomes an ordinary error.
    if (err == ERROR_PATH_NOT_FOUND && FileInTheWay(path)) err = ERROR_DIRECTORY;
    auto e = SysError("open", path, err);
    if (NotFound(err)) return base::Fail(e.Text(), kFileNotExist);
    return base::Fail(e);
  }
  return h;
}

// A new file "prefix" + random suffix in dir, made only if the name is free.
base::Result<std::pair<Handle, std::string>> CreateTemp(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto suffix = base::RandomHex(6);
    if (!suffix) return base::Fail(suffix.error());
    std::string name = Join(dir, std::string(prefix) + *suffix);
    // CREATE_NEW makes the check for a free name and the creation one step. The share mode of 0
    // keeps everyone else out until the handle is closed.
    Handle h(::CreateFileW(Widen(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.valid()) return std::pair{std::move(h), name};
    DWORD err = ::GetLastError();
    // Only a name already taken is worth another suffix; a missing folder or denied access would
    // fail the same way each time.
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return base::Fail(SysError("open", name, err));
  }
  return base::Fail(SysError("createtemp", Join(dir, std::string(prefix) + "*"), ERROR_FILE_EXISTS));
}

// Writes data into a new temporary file beside path, flushed to disk and
// closed; its name is returned, and it is removed again on failure.
base::Result<std::string> WriteTempBeside(const std::string& path, std::string_view data, std::string_view prefix) {
  // The temporary file goes into the target's own folder so that the later move stays on one
  // volume. MoveFileExW is called without leave to copy and would fail across volumes.
  auto created = CreateTemp(Dir(path), prefix);
  if (!created) return base::Fail(created.error());
  auto& [h, temp] = *created;
  auto fail = [&](base::Error e) -> base::Result<std::string> {
    // The handle must be closed first: it was opened without sharing, so the delete would be
    // refused while it is open.
    h = Handle();
    ::DeleteFileW(Widen(temp).c_str());
    return base::Fail(std::move(e));
  };
  if (auto r = WriteAll(h.get(), data, temp); !r) return fail(r.error());
  // Flushed before the rename, so a crash cannot leave the new name on empty blocks.
  if (!::FlushFileBuffers(h.get())) return fail(SysError("sync", temp, ::GetLastError()));
  // Closed here for the same reason: the caller is about to rename the file, which an unshared
  // open handle would prevent.
  h = Handle();
  return temp;
}

}  // namespace

base::Result<std::string> ReadFile(const std::string& path) {
  auto h = OpenForReading(path);
  if (!h) return base::Fail(h.error());
  return ReadUpTo(h->get(), SIZE_MAX, path);
}

// A file longer than limit is cut there and still counts as success; the result does not say that
// more was left.
base::Result<std::string> ReadFileUpTo(const std::string& path, std::size_t limit) {
  auto h = OpenForReading(path);
  if (!h) return base::Fail(h.error());
  return ReadUpTo(h->get(), limit, path);
}

// Returns the last limit bytes of a file, for instance of a log that is still being written. The
// size is taken once, so bytes appended after that are not included.
base::Result<std::string> ReadFileTail(const std::string& path, std::size_t limit) {
  auto h = OpenForReading(path);
  if (!h) return base::Fail(h.error());
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h->get(), &size)) return base::Fail(SysError("stat", path, ::GetLastError()));
  const int64_t total = size.QuadPart;
  // With 1000 bytes and a limit of 300, reading starts at 700; a file of 200 bytes is read from 0.
  const int64_t offset = total > static_cast<int64_t>(limit) ? total - static_cast<int64_t>(limit) : 0;
  LARGE_INTEGER at{};
  at.QuadPart = offset;
  if (!::SetFilePointerEx(h->get(), at, nullptr, FILE_BEGIN)) return base::Fail(SysError("seek", path, ::GetLastError()));
  std::string out(static_cast<size_t>(total - offset), '\0');
  size_t got = 0;
  while (got < out.size()) {
    DWORD n = 0;
    // Read in steps of at most 1 MiB, as one call may return less than asked for.
    DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - got, 1u << 20));
    if (!::ReadFile(h->get(), out.data() + got, want, &n, nullptr) || n == 0) break;  // what was read stays
    got += n;
  }
  // A file that shrank or a read that failed midway leaves fewer bytes than planned; the unused
  // zero bytes are cut off.
  out.resize(got);
  return out;
}

// Opens the path for its attributes only, which does not need the right to read the content.
// FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory.
base::Result<FileStat> Stat(const std::string& path) {
  if (HasNul(path)) return base::Fail(SysError("stat", "", ERROR_INVALID_NAME));
  // Opening follows links, as stat does.
  Handle h(::CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return base::Fail(SysError("stat", path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return base::Fail(SysError("stat", path, ::GetLastError()));
  FileStat out;
  out.isDir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A path can also open a device such as NUL, which is neither a directory nor a disk file; both
  // flags then stay false.
  out.isRegular = !out.isDir && ::GetFileType(h.get()) == FILE_TYPE_DISK;
  // Windows has no permission bits: read-only or not, and directories searchable.
  out.mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  // A directory thus shows 0777, or 0555 with the read-only attribute.
  if (out.isDir) out.mode |= 0111;
  // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301.
  out.size = out.isDir ? 0 : (static_cast<int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return out;
}

// Any failure of Stat, including denied access, reads as "does not exist".
bool Exists(const std::string& path) { return Stat(path).has_value(); }

// Makes path and its missing parents by calling itself on the parent first, until it meets a
// folder that exists. An existing folder is success; a file under that name is an error. The mode
// is handed down but does not affect the folders made.
base::Result<void> MkdirAll(const std::string& path, uint32_t mode) {
  if (auto st = Stat(path)) {
    if (st->isDir) return {};
    return base::Fail(SysError("mkdir", path, ERROR_DIRECTORY));
  }
  std::string parent = Dir(path);
  // Stops the climb at a root, at "." and where Dir no longer shortens the path; without this the
  // recursion would not end when such a parent cannot be opened.
  if (parent != path && parent != "." && !(IsAbs(parent) && Base(parent) == "\\")) {
    if (auto r = MkdirAll(parent, mode); !r) return r;
  }
  // The folder takes the access rules of the folder it is made in.
  if (!::CreateDirectoryW(Widen(path).c_str(), nullptr)) {
    // Kept before Stat runs, which makes system calls of its own and may overwrite the last error.
    DWORD err = ::GetLastError();
    // Someone else may have made it meanwhile.
    if (auto st = Stat(path); st && st->isDir) return {};
    return base::Fail(SysError("mkdir", path, err));
  }
  return {};
}

base::Result<void> Chmod(const std::string& path, uint32_t mode) {
  const std::wstring w = Widen(path);
  DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return base::Fail(SysError("chmod", path, ::GetLastError()));
  // The owner's write bit is the only one Windows keeps: as the read-only attribute.
  DWORD want = (mode & 0200) ? (attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) : (attrs | FILE_ATTRIBUTE_READONLY);
  if (want != attrs && !::SetFileAttributesW(w.c_str(), want)) return base::Fail(SysError("chmod", path, ::GetLastError()));
  return {};
}

// Removes a single file. DeleteFileW does not take directories, and a missing file is an error
// here, unlike in RemoveAll.
base::Result<void> Remove(const std::string& path) {
  if (!::DeleteFileW(Widen(path).c_str())) return base::Fail(SysError("remove", path, ::GetLastError()));
  return {};
}

// Replaces path in one step: the data is complete and flushed under the temporary name before the
// move, so a failure while writing leaves the old file as it was.
base::Result<void> WriteFileAtomic(const std::string& path, std::string_view data, std::string_view tempPrefix) {
  auto temp = WriteTempBeside(path, data, tempPrefix);
  if (!temp) return base::Fail(temp.error());
  // MOVEFILE_WRITE_THROUGH makes the call wait until the move has reached the disk.
  if (!::MoveFileExW(Widen(*temp).c_str(), Widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = ::GetLastError();
    ::DeleteFileW(Widen(*temp).c_str());
    return base::Fail(base::Error("rename " + *temp + " " + path + ": " + win32::ErrorText(err)));
  }
  return {};
}

// Deletes temporary files that an interrupted write left behind and returns how many went. The age
// limit spares those another process may still be filling. A file that cannot be deleted is passed
// over without an error.
int RemoveStaleTempFiles(const std::string& dir, std::string_view tempPrefix, std::chrono::seconds olderThan) {
  WIN32_FIND_DATAW found{};
  HANDLE find = ::FindFirstFileW(Widen(Join(dir, std::string(tempPrefix) + "*")).c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return 0;
  // FILETIME counts 100 ns from 1601; the cut-off in the same units.
  FILETIME nowFt;
  ::GetSystemTimeAsFileTime(&nowFt);
  const uint64_t now = (static_cast<uint64_t>(nowFt.dwHighDateTime) << 32) | nowFt.dwLowDateTime;
  // One second is 10,000,000 units, so an hour is 36,000,000,000.
  const uint64_t age = static_cast<uint64_t>(olderThan.count()) * 10'000'000ull;
  // The subtraction is unsigned; an age beyond the current time would wrap around to a huge
  // cut-off, so it becomes 0 and nothing counts as stale.
  const uint64_t cutoff = now > age ? now - age : 0;
  std::vector<std::string> stale;
  do {
    const std::string name = Narrow(found.cFileName);
    // The search pattern alone would also match a user's file that merely begins with the prefix.
    // Only the prefix plus exactly 12 lower-case hex digits is accepted. A continue here still
    // moves on, because it jumps to the FindNextFileW condition.
    if (name.size() != tempPrefix.size() + 12 || !name.starts_with(tempPrefix)) continue;
    if (!std::all_of(name.begin() + static_cast<long>(tempPrefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
      continue;
    }
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    const uint64_t changed = (static_cast<uint64_t>(found.ftLastWriteTime.dwHighDateTime) << 32) |
                             found.ftLastWriteTime.dwLowDateTime;
    // Names are collected first and deleted after the search is closed, so the folder does not
    // change under the running listing.
    if (changed < cutoff) stale.push_back(name);
  } while (::FindNextFileW(find, &found));
  ::FindClose(find);
  int removed = 0;
  for (const auto& name : stale) {
    if (::DeleteFileW(Widen(Join(dir, name)).c_str())) ++removed;
  }
  return removed;
}

// Creates path with its full content, or not at all. True means this call made the file, false
// that the name was already taken; an error is anything else.
base::Result<bool> CreateFileExclusive(const std::string& path, std::string_view data, uint32_t mode) {
  // For a path ending in "key" the temporary name starts with ".key.new-".
  std::string prefix(1, '.');
  prefix += Base(path);
  prefix += ".new-";
  auto temp = WriteTempBeside(path, data, prefix);
  if (!temp) return base::Fail(temp.error());
  const std::wstring wtemp = Widen(*temp);
  // Set before the move, so the file is already read-only when it appears under its final name.
  if (!(mode & 0200)) ::SetFileAttributesW(wtemp.c_str(), FILE_ATTRIBUTE_READONLY);
  // A move without REPLACE_EXISTING never replaces a name: the first writer wins.
  if (!::MoveFileExW(wtemp.c_str(), Widen(path).c_str(), MOVEFILE_WRITE_THROUGH)) {
    // The code is saved before the clean-up. The attribute then has to be reset, since DeleteFileW
    // refuses a read-only file.
    DWORD err = ::GetLastError();
    ::SetFileAttributesW(wtemp.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(wtemp.c_str());
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
    return base::Fail(base::Error("link " + *temp + " " + path + ": " + win32::ErrorText(err)));
  }
  return true;
}

// Adds data at the end of path, creating the file if needed. The handle lives for this one call;
// the mode is ignored.
base::Result<void> AppendFileOnce(const std::string& path, std::string_view data, uint32_t) {
  if (HasNul(path)) return base::Fail(SysError("open", "", ERROR_INVALID_NAME));
  // Append-only access: every write goes to the end, whoever else appends.
  // (The end can still be set back through the file's size, should a write be cut.)
  Handle h(::CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  // OPEN_ALWAYS sets a last error even when it succeeds on an existing file, so only the handle
  // tells whether the open failed.
  if (!h.valid()) return base::Fail(SysError("open", path, ::GetLastError()));
  return win32::AppendWhole(h.get(), data, path);
}

// Makes a new folder under the user's temporary folder that only the current user can open, and
// returns its path. The caller has to remove it.
base::Result<std::string> MakePrivateTempDir(std::string_view prefix) {
  wchar_t tempBuf[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 2, tempBuf);
  // On success n leaves out the terminator, so it is at most MAX_PATH + 1; a larger value is the
  // size that would have been needed.
  if (n == 0 || n > MAX_PATH + 1) return base::Fail(SysError("GetTempPath", "", ::GetLastError()));
  const std::string base = Narrow(std::wstring_view(tempBuf, n));
  auto sid = win32::ProcessUserSid(::GetCurrentProcess());
  if (!sid) return base::Fail(sid.error());
  // Full control for the user alone, on the folder and all it will hold, and
  // nothing inherited from the temporary folder above ("P": protected).
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + Widen(*sid) + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return base::Fail(SysError("ConvertStringSecurityDescriptor", "", ::GetLastError()));
  }
  // The access rules are given at creation, so there is no moment at which the folder exists with
  // the inherited ones.
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  // This is the answer if all 100 names are taken. The loop leaves by break rather than return so
  // that the descriptor is freed on each way out.
  base::Result<std::string> out = base::Fail(SysError("mkdtemp", Join(base, std::string(prefix) + "*"), ERROR_FILE_EXISTS));
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto suffix = base::RandomHex(6);
    if (!suffix) {
      out = base::Fail(suffix.error());
      break;
    }
    std::string dir = Join(base, std::string(prefix) + *suffix);
    // The call fails if the name exists, so a folder somebody else made beforehand is not taken
    // over.
    if (::CreateDirectoryW(Widen(dir).c_str(), &sa)) {
      out = dir;
      break;
    }
    DWORD err = ::GetLastError();
    if (err != ERROR_ALREADY_EXISTS) {
      out = base::Fail(SysError("mkdtemp", dir, err));
      break;
    }
  }
  ::LocalFree(sd);
  return out;
}

namespace {

// Removes path and everything below it, depth first. It goes on after a failure to remove as much
// as it can, and returns the first error met. Something already gone counts as removed, so others
// may delete at the same time. The shown path follows the wide one for error texts.
base::Result<void> RemoveTree(const std::wstring& path, const std::string& shown) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD err = ::GetLastError();
    if (NotFound(err)) return {};
    return base::Fail(SysError("remove", shown, err));
  }
  // Windows refuses to delete an entry that has the read-only attribute.
  if (attrs & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(path.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  const bool dir = attrs & FILE_ATTRIBUTE_DIRECTORY;
  // A link or junction is removed itself; what it leads to is never entered.
  if (!dir || (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    BOOL ok = dir ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str());
    DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
    if (!ok && !NotFound(err)) return base::Fail(SysError("remove", shown, err));
    return {};
  }
  base::Result<void> result;
  WIN32_FIND_DATAW found{};
  HANDLE find = ::FindFirstFileW((path + L"\\*").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring_view name = found.cFileName;
      // Following "." or ".." would recurse into the folder itself or out into its parent.
      if (name == L"." || name == L"..") continue;
      auto r = RemoveTree(path + L"\\" + std::wstring(name), shown + "\\" + Narrow(name));
      if (!r && result) result = r;
    } while (::FindNextFileW(find, &found));
    ::FindClose(find);
  }
  if (!::RemoveDirectoryW(path.c_str())) {
    DWORD err = ::GetLastError();
    // A child that stayed makes this removal fail too, as the folder is not empty. The child's
    // error is already in result and says more, so it is kept.
    if (!NotFound(err) && result) result = base::Fail(SysError("rmdir", shown, err));
  }
  return result;
}

}  // namespace

base::Result<void> RemoveAll(const std::string& path) {
  // A NUL would cut the name short: "C:\data\", a NUL and "x" would delete all of C:\data.
  if (path.empty() || HasNul(path)) return base::Fail(SysError("removeall", path, ERROR_INVALID_NAME));
  return RemoveTree(Widen(path), path);
}

}  // namespace platform
