/*
 * Seals text through the platform layer and encodes the bytes as base64url; the way back decodes
 * first, then unseals, and each failing step returns an error instead of partial text.
 */
#include "secretstore/secretstore.h"

#include "base/encoding.h"
#include "platform/secret.h"

namespace secretstore {

// The owner-facing words stay those of the Windows store on every platform.
constexpr std::string_view kProtectFailed = "DPAPI protect failed";
constexpr std::string_view kUnprotectFailed = "DPAPI unprotect failed";
constexpr std::string_view kInvalidText = "invalid encrypted tunnel token";

base::Result<std::string> Protect(std::string_view text) {
  if (text.empty()) return std::string();
  auto sealed = platform::ProtectData(text);
  if (!sealed) return base::Fail(kProtectFailed, sealed.error());
  return base::Base64URLEncode(*sealed);
}

base::Result<std::string> Unprotect(std::string_view text) {
  if (text.empty()) return std::string();
  auto sealed = base::Base64URLDecode(text);
  // A decode that yields zero bytes is refused too, so UnprotectData is never handed an empty
  // blob.
  if (!sealed || sealed->empty()) return base::Fail(std::string(kInvalidText));
  auto plain = platform::UnprotectData(*sealed);
  if (!plain) return base::Fail(kUnprotectFailed, plain.error());
  return *plain;
}

}  // namespace secretstore
