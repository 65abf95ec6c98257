#pragma once
// What the files of the OAuth server share: its limits and the small helpers
// of its endpoints.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/random.h"

namespace quickoauth {

using Form = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kMaxBody = 16384;
inline constexpr std::size_t kMaxUserAgent = 200;
inline constexpr std::size_t kMaxBearer = 256;
inline constexpr std::string_view kResourcePath = "/.well-known/oauth-protected-resource";
// In the table of ended families, the mark of a client the owner revoked: its
// refresh tokens are answered invalid_grant, not taken for a stranger's,
// for as long as any of them could have lived. Family names never hold a ":".
inline constexpr std::string_view kRevokedClient = "client:";

// 128 random bits as 26 base32 characters.
inline std::string RandomValue() {
  auto bytes = base::RandomBytes(16);
  if (!bytes) std::abort();  // without randomness no credential may be made
  return base::Base32Encode(*bytes);
}

inline std::string First(const Form& form, std::string_view key) {
  for (const auto& [k, v] : form) {
    if (k == key) return v;
  }
  return "";
}

inline bool Has(const Form& form, std::string_view key) {
  return std::any_of(form.begin(), form.end(), [&](const auto& kv) { return kv.first == key; });
}

inline bool MatchesChars(std::string_view s, std::size_t minLen, std::size_t maxLen, std::string_view extra) {
  if (s.size() < minLen || s.size() > maxLen) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              extra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

inline base::json::Value Strings(const std::vector<std::string>& v) {
  std::vector<base::json::Value> items;
  for (const auto& s : v) items.push_back(base::json::Value::String(s));
  return base::json::Value::Array(std::move(items));
}

}  // namespace quickoauth
