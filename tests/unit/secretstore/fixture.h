#pragma once
// The secret store's tests: each gets its own configuration folder (and on
// Linux with it its own key file).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "secretstore/secretstore.h"
#include "support/testsupport.h"

namespace secretstore_test {

using testsupport::ScopedEnv;
using testsupport::TempDir;

inline constexpr const char* kUnprotectFailed = "DPAPI unprotect failed: ";
inline constexpr const char* kProtectFailed = "DPAPI protect failed: ";
inline constexpr const char* kInvalidText = "invalid encrypted tunnel token";

inline bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

class SecretstoreTest : public testing::Test {
 protected:
  std::string KeyPath() const { return config_ / "Veldrin/secretstore.key"; }

  std::string MustProtect(std::string_view text) {
    auto r = secretstore::Protect(text);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or("");
  }

  TempDir config_;
  ScopedEnv xdg_{"XDG_CONFIG_HOME", config_.path()};
};

}  // namespace secretstore_test
