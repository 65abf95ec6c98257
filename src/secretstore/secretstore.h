#pragma once
// Protect turns a secret into a printable text that only the same user on the
// same machine can turn back with Unprotect. Used for tunnel tokens in
// "config.json" and for the OAuth state file.
#include <string>
#include <string_view>

#include "base/result.h"

namespace secretstore {

// Empty in, empty out. Otherwise the protected bytes as unpadded base64url.
base::Result<std::string> Protect(std::string_view text);
// Empty in, empty out. Fails with "invalid encrypted tunnel token" for text that
// is not base64url, and "DPAPI unprotect failed: ..." for data that was damaged
// or protected by someone else.
base::Result<std::string> Unprotect(std::string_view text);

}  // namespace secretstore
