#pragma once
#include <expected>
#include <string>
#include <utility>

#include "base/error.h"

namespace base {

// A value or the error that stands in for it. Discarding one unread is a
// compile-time warning: an ignored failure is how errors get lost.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text, std::string_view kind) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}
// "context: cause" as a failed result.
inline std::unexpected<Error> Fail(std::string_view context, const Error& cause) {
  return std::unexpected<Error>(cause.Wrap(context));
}

}  // namespace base
