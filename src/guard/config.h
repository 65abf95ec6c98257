#pragma once
// The owner's settings record, its JSON form and where its files live.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace guard {

// The settings record. The same keys serve "config.json" and the control
// panel's configuration route; the order of the fields is the order of the keys.
struct Config {
  bool StrictWhitelistMode = true;
  bool FileToolsEnabled = true;
  bool TerminalToolsEnabled = true;
  bool HighRiskToolsEnabled = false;
  std::vector<std::string> WorkspaceWhitelist;
  bool WorkspaceConfirmed = false;
  bool DangerousCommandBlocking = true;
  int64_t Port = 18927;
  int64_t DashboardPort = 18926;
  std::string SecretPath;
  bool AllowLegacyToken = false;
  std::string TunnelMode = "quick";
  std::string TunnelToken;
  std::string CustomDomain;
  bool ClearTunnelToken = false;
  std::string CpolarToken;
  std::string NatappToken;
  std::string CpolarSubdomain;
  std::string CpolarRegion;
  int64_t NatappTargetPort = 0;
  bool ClearCpolarToken = false;
  bool ClearNatappToken = false;

  friend bool operator==(const Config&, const Config&) = default;
};

// The protected forms of the three tokens, as "config.json" keeps them.
struct ProtectedTokens {
  std::string TunnelTokenDPAPI;
  std::string CpolarTokenDPAPI;
  std::string NatappTokenDPAPI;
};

// The defaults, with the environment's say: MCP_ALLOW_LEGACY_TOKEN,
// CLOUDFLARE_TUNNEL_MODE, CLOUDFLARE_TUNNEL_TOKEN, CLOUDFLARE_CUSTOM_DOMAIN.
Config defaultConfig();

// "1", or "true" in any case.
bool legacyTokenEnvSet();

// Writes the record's members (into an object the caller has begun), with the
// omission rules of the record's keys.
void writeConfigMembers(base::json::Writer& w, const Config& cfg);

// "config.json": the record followed by the protected tokens, two-space
// indentation, no trailing line break. Plain tokens should already be empty.
std::string encodeStoredConfig(const Config& cfg, const ProtectedTokens& sealed);

// Applies a "config.json" document over cfg and sealed (keys present replace,
// keys absent keep, unknown keys are ignored, names match regardless of case).
// Fails, changing neither, when the text is not JSON or a value has the wrong type.
base::Result<void> decodeStoredConfig(std::string_view text, Config& cfg, ProtectedTokens& sealed);

// The data directory: $HALVARD_DATA_DIR when set, else defaultDataDir.
std::string resolveDataDir();
// home joined with ".halvard-v2.1" on Windows, ".halvard" elsewhere.
std::string defaultDataDir(std::string_view home, std::string_view system);
// Where a state file lives: the data directory's copy, except that off Windows an
// existing copy beside the program wins when the data directory has none.
std::string resolveStateFile(std::string_view dataDir, std::string_view programDir, std::string_view name,
                             std::string_view system);

}  // namespace guard
