/*
 * Implements kind lookup by exact match, and wrapping, which builds a new Error and leaves the
 * cause unchanged.
 */
#include "base/error.h"

#include <algorithm>

namespace base {

bool Error::Is(std::string_view kind) const {
  return std::ranges::find(kinds_, kind) != kinds_.end();
}

Error Error::Wrap(std::string_view context) const {
  Error out;
  out.text_.reserve(context.size() + 2 + text_.size());
  out.text_.append(context).append(": ").append(text_);
  out.kinds_ = kinds_;
  return out;
}

}  // namespace base
