/*
 * Wraps the C library's environment calls, copying values out as strings and turning failed
 * changes into errors built from errno.
 */
#include "platform/env.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/linux/syserror.h"

namespace platform {

std::optional<std::string> LookupEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  // Copied at once, because a later setenv or unsetenv may invalidate the pointer; a variable set
  // to nothing still gives a string, not nullopt.
  return std::string(v);
}

std::string Getenv(const std::string& name) { return LookupEnv(name).value_or(""); }

base::Result<void> Setenv(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return base::Fail(posix::SysError("setenv", name, errno));
  return {};
}

base::Result<void> Unsetenv(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) return base::Fail(posix::SysError("unsetenv", name, errno));
  return {};
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace platform
