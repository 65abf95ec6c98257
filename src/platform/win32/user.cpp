/*
 * Finds the user a process runs as by opening its token for query, copying out the TOKEN_USER
 * record and converting the SID it points to into text.
 */
#include "platform/win32/user.h"

#include <sddl.h>

#include <vector>

#include "platform/win32/handle.h"
#include "platform/win32/syserror.h"
#include "platform/win32/wide.h"

namespace platform::win32 {

base::Result<std::string> ProcessUserSid(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return base::Fail(SysError("OpenProcessToken", "", ::GetLastError()));
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  // The call above is expected to fail and only supplies the size. The SID lies inside buf, which
  // must therefore live until the conversion is done.
  std::vector<unsigned char> buf(size ? size : 1);
  if (!::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return base::Fail(SysError("GetTokenInformation", "", ::GetLastError()));
  }
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
    return base::Fail(SysError("ConvertSidToStringSid", "", ::GetLastError()));
  }
  std::string sid = Narrow(text);
  ::LocalFree(text);
  return sid;
}

}  // namespace platform::win32
