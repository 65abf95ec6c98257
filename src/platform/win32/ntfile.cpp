#include "platform/win32/ntfile.h"

#include <winternl.h>

#include "platform/fs.h"
#include "platform/win32/syserror.h"
#include "platform/win32/wide.h"

extern "C" ULONG NTAPI RtlNtStatusToDosError(NTSTATUS status);

namespace platform::win32 {

base::Result<Handle> OpenAt(HANDLE dir, std::string_view name, std::string_view shown, const OpenAtOptions& how,
                            unsigned long* code) {
  if (code) *code = ERROR_INVALID_NAME;
  if (name.empty() || name == "." || name == ".." || name.find_first_of("\\/:") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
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

}  // namespace platform::win32
