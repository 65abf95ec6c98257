#pragma once
// Regular-expression matchers that mean the same everywhere: GoogleTest's own
// fall back to a bare subset on Windows, where there is no POSIX regex.
#include <gmock/gmock.h>

#include <regex>
#include <string>

namespace testsupport {

MATCHER_P(FullyMatches, pattern, "fully matches /" + std::string(pattern) + "/") {
  return std::regex_match(std::string(arg), std::regex(pattern));
}

MATCHER_P(ContainsMatch, pattern, "contains a match of /" + std::string(pattern) + "/") {
  return std::regex_search(std::string(arg), std::regex(pattern));
}

}  // namespace testsupport
