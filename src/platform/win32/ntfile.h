#pragma once
// Files opened by one name relative to a directory handle (NtCreateFile with a
// RootDirectory): the directory is reached by its handle, wherever its path
// now leads, as openat does on Linux.
#include <windows.h>

#include <string_view>

#include "base/result.h"
#include "platform/win32/handle.h"

namespace platform::win32 {

struct OpenAtOptions {
  ACCESS_MASK access = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  ULONG disposition = 1;  // FILE_OPEN
  ULONG options = 0x20;   // FILE_SYNCHRONOUS_IO_NONALERT
  ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
};

// name is one element, no separators. A missing file fails with kind
// kFileNotExist; messages read "open shown: reason". code, when given, gets the
// system's error code of a failure.
base::Result<Handle> OpenAt(HANDLE dir, std::string_view name, std::string_view shown, const OpenAtOptions& how,
                            unsigned long* code = nullptr);

// Gives the open file the name `name` in the folder `dir` (a handle). Where
// the system allows, with POSIX semantics: a replaced file that is open
// elsewhere (shared for deleting) is replaced all the same, as on Linux.
// Returns the system's error code, ERROR_SUCCESS on success.
unsigned long RenameAt(HANDLE file, HANDLE dir, std::string_view name, bool replace);

}  // namespace platform::win32
