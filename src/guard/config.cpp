/*
 * Turns the settings record into JSON and back, fills it from the environment and works out where
 * state files live. Decoding looks each key up in a table of setters and applies the values to
 * copies, so a document takes effect whole or not at all. Writing and reading name their keys
 * separately, in writeConfigMembers and in Fields, so a new setting needs an entry in both. Tokens
 * pass through here as given, plain or sealed; sealing them and checking ranges is left to the
 * manager.
 */
#include "guard/config.h"

#include <functional>

#include "base/strings.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace guard {

// Nothing is trimmed, so " 1" or "yes" counts as not set.
bool legacyTokenEnvSet() {
  std::string v = platform::Getenv("MCP_ALLOW_LEGACY_TOKEN");
  return v == "1" || base::EqualFoldASCII(v, "true");
}

Config defaultConfig() {
  Config c;
  c.AllowLegacyToken = legacyTokenEnvSet();
  // An empty variable must not wipe the record's "quick" default. The two assignments below need
  // no such test, because their fields start out empty anyway.
  if (auto mode = platform::Getenv("CLOUDFLARE_TUNNEL_MODE"); !mode.empty()) c.TunnelMode = mode;
  c.TunnelToken = platform::Getenv("CLOUDFLARE_TUNNEL_TOKEN");
  c.CustomDomain = platform::Getenv("CLOUDFLARE_CUSTOM_DOMAIN");
  return c;
}

void writeConfigMembers(base::json::Writer& w, const Config& c) {
  w.Key("strict_whitelist_mode").Bool(c.StrictWhitelistMode);
  w.Key("file_tools_enabled").Bool(c.FileToolsEnabled);
  w.Key("terminal_tools_enabled").Bool(c.TerminalToolsEnabled);
  w.Key("high_risk_tools_enabled").Bool(c.HighRiskToolsEnabled);
  w.Key("workspace_whitelist").BeginArray();
  for (const auto& dir : c.WorkspaceWhitelist) w.String(dir);
  w.EndArray();
  w.Key("workspace_confirmed").Bool(c.WorkspaceConfirmed);
  w.Key("dangerous_command_blocking").Bool(c.DangerousCommandBlocking);
  w.Key("port").Int(c.Port);
  w.Key("dashboard_port").Int(c.DashboardPort);
  w.Key("secret_path").String(c.SecretPath);
  w.Key("allow_legacy_token").Bool(c.AllowLegacyToken);
  w.Key("tunnel_mode").String(c.TunnelMode);
  // An empty token leaves no key at all. That is how a record whose plain tokens were cleared
  // reaches the file with the sealed forms alone.
  if (!c.TunnelToken.empty()) w.Key("tunnel_token").String(c.TunnelToken);
  w.Key("custom_domain").String(c.CustomDomain);
  if (c.ClearTunnelToken) w.Key("clear_tunnel_token").Bool(true);
  if (!c.CpolarToken.empty()) w.Key("cpolar_token").String(c.CpolarToken);
  if (!c.NatappToken.empty()) w.Key("natapp_token").String(c.NatappToken);
  if (!c.CpolarSubdomain.empty()) w.Key("cpolar_subdomain").String(c.CpolarSubdomain);
  if (!c.CpolarRegion.empty()) w.Key("cpolar_region").String(c.CpolarRegion);
  // Zero is the field's default, so leaving the key out reads back as the same value when decoded
  // over defaults.
  if (c.NatappTargetPort != 0) w.Key("natapp_target_port").Int(c.NatappTargetPort);
  if (c.ClearCpolarToken) w.Key("clear_cpolar_token").Bool(true);
  if (c.ClearNatappToken) w.Key("clear_natapp_token").Bool(true);
}

std::string encodeStoredConfig(const Config& cfg, const ProtectedTokens& sealed) {
  base::json::Writer w({.indent = 2});
  w.BeginObject();
  writeConfigMembers(w, cfg);
  // An empty sealed form is omitted, and Manager::reload takes its absence as a sign that no
  // protected copy is stored.
  if (!sealed.TunnelTokenDPAPI.empty()) w.Key("tunnel_token_dpapi").String(sealed.TunnelTokenDPAPI);
  if (!sealed.CpolarTokenDPAPI.empty()) w.Key("cpolar_token_dpapi").String(sealed.CpolarTokenDPAPI);
  if (!sealed.NatappTokenDPAPI.empty()) w.Key("natapp_token_dpapi").String(sealed.NatappTokenDPAPI);
  w.EndObject();
  return w.Take();
}

namespace {

using base::json::Value;

// One known key: how to take a JSON value into the record. A setter returns false
// for a value of the wrong type; null leaves the field as it is (a list becomes empty).
struct Field {
  // A view is enough because the table's keys are string literals, which live as long as the
  // program.
  std::string_view key;
  std::function<bool(const Value&, Config&, ProtectedTokens&)> set;
};

template <class Target>
bool SetBool(const Value& v, Target& field) {
  if (v.IsNull()) return true;
  if (!v.IsBool()) return false;
  field = v.AsBool();
  return true;
}

bool SetString(const Value& v, std::string& field) {
  if (v.IsNull()) return true;
  if (!v.IsString()) return false;
  field = v.AsString();
  return true;
}

// Tests the type only; the port limits are applied in Manager::saveLocked.
bool SetInt(const Value& v, int64_t& field) {
  if (v.IsNull()) return true;
  auto n = v.AsInt64();
  if (!n) return false;
  field = *n;
  return true;
}

bool SetList(const Value& v, std::vector<std::string>& field) {
  if (v.IsNull()) {
    field.clear();
    return true;
  }
  if (!v.IsArray()) return false;
  // Collected aside so that a bad item halfway, as in ["/a", 5], returns false with the field
  // still holding its old list.
  std::vector<std::string> out;
  for (const Value& item : v.Items()) {
    if (item.IsNull()) {
      // A null item keeps its place as an empty string; saveLocked later skips such entries.
      out.emplace_back();
    } else if (item.IsString()) {
      out.push_back(item.AsString());
    } else {
      return false;
    }
  }
  field = std::move(out);
  return true;
}

// The member name has to be pasted in as a token, hence macros instead of a function. The first
// three kinds write into Config, SEALED_FIELD into ProtectedTokens; all are undefined again after
// the table.
#define BOOL_FIELD(key, member) {key, [](const Value& v, Config& c, ProtectedTokens&) { return SetBool(v, c.member); }}
#define STRING_FIELD(key, member) {key, [](const Value& v, Config& c, ProtectedTokens&) { return SetString(v, c.member); }}
#define INT_FIELD(key, member) {key, [](const Value& v, Config& c, ProtectedTokens&) { return SetInt(v, c.member); }}
#define SEALED_FIELD(key, member) {key, [](const Value& v, Config&, ProtectedTokens& s) { return SetString(v, s.member); }}

// The table is built once, on the first call, and never changes afterwards, so the pointers
// FindField returns into it stay valid between calls.
const std::vector<Field>& Fields() {
  static const std::vector<Field> fields = {
      BOOL_FIELD("strict_whitelist_mode", StrictWhitelistMode),
      BOOL_FIELD("file_tools_enabled", FileToolsEnabled),
      BOOL_FIELD("terminal_tools_enabled", TerminalToolsEnabled),
      BOOL_FIELD("high_risk_tools_enabled", HighRiskToolsEnabled),
      {"workspace_whitelist", [](const Value& v, Config& c, ProtectedTokens&) { return SetList(v, c.WorkspaceWhitelist); }},
      BOOL_FIELD("workspace_confirmed", WorkspaceConfirmed),
      BOOL_FIELD("dangerous_command_blocking", DangerousCommandBlocking),
      INT_FIELD("port", Port),
      INT_FIELD("dashboard_port", DashboardPort),
      STRING_FIELD("secret_path", SecretPath),
      BOOL_FIELD("allow_legacy_token", AllowLegacyToken),
      STRING_FIELD("tunnel_mode", TunnelMode),
      STRING_FIELD("tunnel_token", TunnelToken),
      STRING_FIELD("custom_domain", CustomDomain),
      BOOL_FIELD("clear_tunnel_token", ClearTunnelToken),
      STRING_FIELD("cpolar_token", CpolarToken),
      STRING_FIELD("natapp_token", NatappToken),
      STRING_FIELD("cpolar_subdomain", CpolarSubdomain),
      STRING_FIELD("cpolar_region", CpolarRegion),
      INT_FIELD("natapp_target_port", NatappTargetPort),
      BOOL_FIELD("clear_cpolar_token", ClearCpolarToken),
      BOOL_FIELD("clear_natapp_token", ClearNatappToken),
      SEALED_FIELD("tunnel_token_dpapi", TunnelTokenDPAPI),
      SEALED_FIELD("cpolar_token_dpapi", CpolarTokenDPAPI),
      SEALED_FIELD("natapp_token_dpapi", NatappTokenDPAPI),
  };
  return fields;
}

#undef BOOL_FIELD
#undef STRING_FIELD
#undef INT_FIELD
#undef SEALED_FIELD

// Two passes over the table: "port" matches in the first, "PORT" misses there and matches the same
// entry in the second. A null result means an unknown key, which the decoder skips.
const Field* FindField(std::string_view key) {
  for (const Field& f : Fields()) {
    if (f.key == key) return &f;
  }
  // A hand-edited file may capitalise a key; an exact name still wins above.
  for (const Field& f : Fields()) {
    if (base::EqualFoldASCII(f.key, key)) return &f;
  }
  return nullptr;
}

}  // namespace

base::Result<void> decodeStoredConfig(std::string_view text, Config& cfg, ProtectedTokens& sealed) {
  auto doc = base::json::Parse(text);
  if (!doc) return base::Fail(doc.error());
  // A bare null document counts as success and changes nothing.
  if (doc->IsNull()) return {};
  if (!doc->IsObject()) return base::Fail("config: the document is not a JSON object");
  // Setters write into these copies. With a good "port" followed by a numeric "tunnel_mode", the
  // port has already been set here when the failure returns, yet the caller's record keeps its old
  // one.
  Config nextCfg = cfg;
  ProtectedTokens nextSealed = sealed;
  // Spellings that differ only in case, such as "port" and "Port", set the same field, so the
  // later one in this loop stays.
  for (const auto& [key, value] : doc->Members()) {
    const Field* f = FindField(key);
    if (!f) continue;
    if (!f->set(value, nextCfg, nextSealed)) return base::Fail("config: wrong type for \"" + key + "\"");
  }
  cfg = std::move(nextCfg);
  sealed = std::move(nextSealed);
  return {};
}

std::string defaultDataDir(std::string_view home, std::string_view system) {
  return platform::Join(home, system == "windows" ? ".halvard-v2.1" : ".halvard");
}

// When the home directory is unknown, the result is a bare relative name; NewManager then makes it
// absolute against the working directory.
std::string resolveDataDir() {
  if (auto dir = platform::Getenv("HALVARD_DATA_DIR"); !dir.empty()) return dir;
  auto home = platform::HomeDir();
  return defaultDataDir(home ? *home : "", platform::SystemName());
}

std::string resolveStateFile(std::string_view dataDir, std::string_view programDir, std::string_view name,
                             std::string_view system) {
  // Example off Windows: with no config.json in the data directory but one beside the program, the
  // latter is returned. If neither exists the data directory's path comes back, so a first save
  // creates the file there.
  std::string candidate = platform::Join(dataDir, name);
  if (system == "windows" || platform::Exists(candidate)) return candidate;
  // Without a known program folder there is nothing beside the program to find
  // (joining with "" would look in the working directory instead).
  if (programDir.empty()) return candidate;
  std::string beside = platform::Join(programDir, name);
  if (platform::Exists(beside)) return beside;
  return candidate;
}

}  // namespace guard
