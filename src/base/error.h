#pragma once
// Errors are values. An Error carries the text shown to whoever reads it and the
// kinds of every error it wraps, so a caller can still recognise a cause (for
// example a cancelled context) after layers of "context: cause" wrapping.
#include <string>
#include <string_view>
#include <vector>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, std::string_view kind) : text_(std::move(text)), kinds_{std::string(kind)} {}

  const std::string& Text() const { return text_; }

  // True when this error or any error it wraps was made with the given kind.
  bool Is(std::string_view kind) const;

  // "context: cause", keeping the cause's kinds.
  Error Wrap(std::string_view context) const;

  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  std::vector<std::string> kinds_;
};

// Wrap(ctx, cause) == cause.Wrap(ctx); reads better at call sites.
inline Error Wrap(std::string_view context, const Error& cause) { return cause.Wrap(context); }

}  // namespace base
