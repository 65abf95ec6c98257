#pragma once
// The read and write loops the Windows sources share, on open handles. Errors
// read "op shown: reason".
#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::win32 {

// Reads until the end or until limit bytes have arrived.
base::Result<std::string> ReadUpTo(HANDLE h, size_t limit, std::string_view shown);
// Writes all of data, going on after short writes.
base::Result<void> WriteAll(HANDLE h, std::string_view data, std::string_view shown);
// Writes data with one write on a handle opened for appending only, one
// appender of this process at a time (writes at the end of a file are not
// atomic on every system: Wine's interleave). A write the disk takes only in
// part is cut off again where the handle's rights allow, so that the file does
// not end in half a record.
base::Result<void> AppendWhole(HANDLE h, std::string_view data, std::string_view shown);

}  // namespace platform::win32
