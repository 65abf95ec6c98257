#include "platform/win32/ntfile.h"

#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/fs.h"
#include "platform/win32/syserror.h"
#include "platform/win32/wide.h"

extern "C" ULONG NTAPI RtlNtStatusToDosError(NTSTATUS status);

namespace platform::win32 {

namespace {

// The names Windows reads as devices (CON, NUL, COM1, …), also with an
// extension or trailing spaces: a file of that name is out of reach of most
// programs, and Wine opens the device even relative to a folder.
bool DeviceName(std::string_view name) {
  name = name.substr(0, name.find('.'));
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  std::string upper;
  for (char c : name) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  for (std::string_view d : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"}) {
    if (upper == d) return true;
  }
  if (upper.size() >= 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    std::string_view n = std::string_view(upper).substr(3);
    if (n.size() == 1 && n[0] >= '0' && n[0] <= '9') return true;
    if (n == "\xC2\xB9" || n == "\xC2\xB2" || n == "\xC2\xB3") return true;  // superscript 1, 2, 3
  }
  return false;
}

}  // namespace

base::Result<Handle> OpenAt(HANDLE dir, std::string_view name, std::string_view shown, const OpenAtOptions& how,
                            unsigned long* code) {
  if (code) *code = ERROR_INVALID_NAME;
  if (name.empty() || name == "." || name == ".." || name.find_first_of("\\/:") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || DeviceName(name)) {
    return base::Fail(SysError("open", shown, ERROR_INVALID_NAME));
  }
  std::wstring wide = Widen(name);
  if (wide.size() * sizeof(wchar_t) > 0xFFFE) return base::Fail(SysError("open", shown, ERROR_FILENAME_EXCED_RANGE));
  UNICODE_STRING uname;
  uname.Buffer = wide.data();
  uname.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
  uname.MaximumLength = uname.Length;
  OBJECT_ATTRIBUTES attrs;
  InitializeObjectAttributes(&attrs, &uname, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE out = nullptr;
  NTSTATUS st = ::NtCreateFile(&out, how.access, &attrs, &io, nullptr, FILE_ATTRIBUTE_NORMAL, how.share,
                               how.disposition, how.options, nullptr, 0);
  if (st < 0) {
    const ULONG err = ::RtlNtStatusToDosError(st);
    if (code) *code = err;
    auto e = SysError("open", shown, err);
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return base::Fail(e.Text(), kFileNotExist);
    return base::Fail(e);
  }
  if (code) *code = ERROR_SUCCESS;
  return Handle(out);
}

unsigned long RenameAt(HANDLE file, HANDLE dir, std::string_view name, bool replace) {
  const std::wstring target = Widen(name);
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFORMATION) + target.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buf.data());
  info->RootDirectory = dir;
  info->FileNameLength = static_cast<ULONG>(target.size() * sizeof(wchar_t));
  std::copy(target.begin(), target.end(), info->FileName);
  IO_STATUS_BLOCK io{};
  // The extended form starts with a flags word where the plain one has its
  // replace flag; the rest is laid out alike.
  constexpr ULONG kReplace = 0x1, kPosixSemantics = 0x2;
  constexpr auto kRenameEx = static_cast<FILE_INFORMATION_CLASS>(65);
  const ULONG flags = (replace ? kReplace : 0) | kPosixSemantics;
  std::memcpy(buf.data(), &flags, sizeof flags);
  NTSTATUS st = ::NtSetInformationFile(file, &io, info, static_cast<ULONG>(buf.size()), kRenameEx);
  if (st >= 0) return ERROR_SUCCESS;
  const ULONG err = ::RtlNtStatusToDosError(st);
  // Only a system or volume without the extended form is asked again the old way.
  if (err != ERROR_INVALID_PARAMETER && err != ERROR_NOT_SUPPORTED && err != ERROR_INVALID_FUNCTION &&
      err != ERROR_CALL_NOT_IMPLEMENTED) {
    return err;
  }
  std::fill(buf.begin(), buf.begin() + sizeof(ULONG), 0);
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  st = ::NtSetInformationFile(file, &io, info, static_cast<ULONG>(buf.size()), FileRenameInformation);
  return st >= 0 ? ERROR_SUCCESS : ::RtlNtStatusToDosError(st);
}

}  // namespace platform::win32
