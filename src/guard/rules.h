#pragma once
// An ordered list of regular expressions (RE2 syntax) asked one question: which
// is the first that matches anywhere in a text? All patterns are also compiled
// into one set, so a text that matches none (the usual case) is scanned once.
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace guard {

class RuleList {
 public:
  explicit RuleList(std::vector<const char*> patterns);
  ~RuleList();
  RuleList(const RuleList&) = delete;
  RuleList& operator=(const RuleList&) = delete;

  // The index of the first pattern that matches. A pattern that failed to
  // compile counts as matching: callers refuse on a match, the safe side.
  std::optional<size_t> FirstMatch(std::string_view text) const;
  const char* Pattern(size_t i) const { return patterns_[i]; }

 private:
  struct Impl;
  std::vector<const char*> patterns_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace guard
