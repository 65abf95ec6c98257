/*
 * Compiles each pattern alone and, if all of them compile, once more as a joint set. FirstMatch
 * asks the set first and walks the single patterns in list order when there is no set or matching
 * with it fails.
 */
#include "guard/rules.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>

namespace guard {

struct RuleList::Impl {
  std::vector<std::unique_ptr<re2::RE2>> each;
  std::unique_ptr<re2::RE2::Set> set;  // null when it could not be built
};

RuleList::RuleList(std::vector<const char*> patterns) : patterns_(std::move(patterns)), impl_(std::make_unique<Impl>()) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  bool allOk = true;
  for (const char* p : patterns_) {
    impl_->each.push_back(std::make_unique<re2::RE2>(p, opts));
    allOk = allOk && impl_->each.back()->ok();
  }
  // One broken pattern leaves the set null, so FirstMatch reaches the loop that reports that
  // pattern as a hit.
  if (!allOk) return;
  auto set = std::make_unique<re2::RE2::Set>(opts, re2::RE2::UNANCHORED);
  for (const char* p : patterns_) {
    // Add numbers the patterns from 0 in this order, so set indexes equal list indexes.
    if (set->Add(p, nullptr) < 0) return;
  }
  if (set->Compile()) impl_->set = std::move(set);
}

RuleList::~RuleList() = default;

std::optional<size_t> RuleList::FirstMatch(std::string_view text) const {
  if (impl_->set) {
    std::vector<int> hits;
    re2::RE2::Set::ErrorInfo info{};
    // The hits need not come sorted: {5, 2} must give 2.
    if (impl_->set->Match(text, &hits, &info)) return static_cast<size_t>(*std::min_element(hits.begin(), hits.end()));
    if (info.kind == re2::RE2::Set::kNoError) return std::nullopt;
    // The set ran out of memory on this text: ask each pattern in turn.
  }
  for (size_t i = 0; i < impl_->each.size(); ++i) {
    if (!impl_->each[i]->ok() || re2::RE2::PartialMatch(text, *impl_->each[i])) return i;
  }
  return std::nullopt;
}

}  // namespace guard
