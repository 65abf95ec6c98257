#pragma once
// Byte encodings used across the program: lower-case hex, RFC 4648 base32
// without padding, and unpadded base64url.
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

std::string HexEncode(std::string_view bytes);
Result<std::string> HexDecode(std::string_view text);

// Standard alphabet (A–Z, 2–7), no "=" padding.
std::string Base32Encode(std::string_view bytes);

// URL-safe alphabet, no "=" padding.
std::string Base64URLEncode(std::string_view bytes);

enum class Base64Mode {
  // Line breaks (CR, LF) are skipped, as lenient decoders of stored texts do.
  kLenient,
  // Only alphabet characters; unused trailing bits must be zero, so every
  // text has exactly one decoding (tokens and signatures).
  kStrict,
};
// Fails on "=", on characters outside the alphabet and on an impossible length.
Result<std::string> Base64URLDecode(std::string_view text, Base64Mode mode = Base64Mode::kLenient);

}  // namespace base
