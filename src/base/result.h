#pragma once
#include <expected>
#include <string>

#include "base/error.h"

namespace base {

template <class T = void>
using Result = std::expected<T, Error>;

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
