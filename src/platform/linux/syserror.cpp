#include "platform/linux/syserror.h"

#include <cstring>

namespace platform::posix {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string rather than fill buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

base::Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) text.append(" ").append(path);
  text.append(": ").append(ErrnoText(err));
  return base::Error(std::move(text));
}

}  // namespace platform::posix
