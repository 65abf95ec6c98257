#pragma once
// Per-user protection of small secrets. Windows binds them to the user through
// DPAPI; elsewhere they are sealed with AES-256-GCM under a random key kept in the
// user's configuration folder, readable by the owner alone.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

// Sealed bytes: version, nonce, ciphertext, tag.
base::Result<std::string> ProtectData(std::string_view plain);
// Fails for damaged, foreign or truncated data.
base::Result<std::string> UnprotectData(std::string_view sealed);
// Where the key lives ($XDG_CONFIG_HOME/Veldrin/secretstore.key), so that the
// path policy keeps AI tools away from it; nothing where the system keeps the
// key itself (DPAPI on Windows). An error when the place cannot be told.
base::Result<std::optional<std::string>> SecretKeyPath();

}  // namespace platform
