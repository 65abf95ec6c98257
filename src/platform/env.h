#pragma once
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform {

// The variable's value, or nothing when it is unset.
std::optional<std::string> LookupEnv(const std::string& name);
// The variable's value; empty when unset.
std::string Getenv(const std::string& name);
base::Result<void> Setenv(const std::string& name, const std::string& value);
base::Result<void> Unsetenv(const std::string& name);
// The whole environment as "NAME=value" entries, in the system's order.
std::vector<std::string> Environ();

}  // namespace platform
