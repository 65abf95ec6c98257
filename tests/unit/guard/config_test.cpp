/*
 * Checks the exact text the settings are stored as, reading that text back, and the rules that
 * choose the data directory and the place of a state file. The encoding and decoding tests work
 * purely in memory on a Config and its separate set of protected tokens. The path tests pass the
 * system name as an argument where they can, so the Windows and Linux rules are both checked on
 * one host.
 */
#include "guard/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/paths.h"
#include "support/testsupport.h"

namespace guard {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

TEST(StoredConfig, EncodesKeysInOrderWithOmissionsAndEscapes) {
  Config c;
  c.WorkspaceWhitelist = {"/srv/<a>&b", "/tmp"};
  c.SecretPath = "s";
  c.CustomDomain = "x";
  c.CpolarSubdomain = "sub";
  c.NatappTargetPort = 8080;
  // The empty cpolar token leaves its key out of the text altogether, while the other two are
  // written.
  ProtectedTokens sealed{.TunnelTokenDPAPI = "T", .CpolarTokenDPAPI = "", .NatappTokenDPAPI = "N"};
  EXPECT_EQ(encodeStoredConfig(c, sealed),
            "{\n"
            "  \"strict_whitelist_mode\": true,\n"
            "  \"file_tools_enabled\": true,\n"
            "  \"terminal_tools_enabled\": true,\n"
            "  \"high_risk_tools_enabled\": false,\n"
            "  \"workspace_whitelist\": [\n"
            "    \"/srv/\\u003ca\\u003e\\u0026b\",\n"
            "    \"/tmp\"\n"
            "  ],\n"
            "  \"workspace_confirmed\": false,\n"
            "  \"dangerous_command_blocking\": true,\n"
            "  \"port\": 18927,\n"
            "  \"dashboard_port\": 18926,\n"
            "  \"secret_path\": \"s\",\n"
            "  \"allow_legacy_token\": false,\n"
            "  \"tunnel_mode\": \"quick\",\n"
            "  \"custom_domain\": \"x\",\n"
            "  \"cpolar_subdomain\": \"sub\",\n"
            "  \"natapp_target_port\": 8080,\n"
            "  \"tunnel_token_dpapi\": \"T\",\n"
            "  \"natapp_token_dpapi\": \"N\"\n"
            "}");
}

TEST(StoredConfig, DecodeRoundTripsAndRefusesWithoutChanging) {
  Config c;
  c.Port = 1234;
  c.WorkspaceWhitelist = {"/a"};
  c.TunnelToken = "plain";
  c.ClearCpolarToken = true;
  ProtectedTokens sealed{.TunnelTokenDPAPI = "", .CpolarTokenDPAPI = "C", .NatappTokenDPAPI = ""};
  Config back;
  ProtectedTokens backSealed;
  ASSERT_TRUE(decodeStoredConfig(encodeStoredConfig(c, sealed), back, backSealed));
  EXPECT_EQ(back, c);
  EXPECT_EQ(backSealed.CpolarTokenDPAPI, "C");

  Config untouched = back;
  // The port is valid and comes before the bad member, so a decoder that filled its output as it
  // went would leave 5 behind.
  EXPECT_FALSE(decodeStoredConfig(R"({"port": 5, "secret_path": 7})", back, backSealed));
  EXPECT_EQ(back, untouched) << "a wrong type after a good key changes nothing";
}

TEST(DataDir, EnvironmentAndHomeRules) {
  {
    ScopedEnv d{"HALVARD_DATA_DIR", "/data/here"};
    EXPECT_EQ(resolveDataDir(), "/data/here");
  }
  // An empty variable counts as unset, so the home directory decides.
  ScopedEnv d{"HALVARD_DATA_DIR", ""};
  if (platform::SystemName() != "windows") {
    ScopedEnv h{"HOME", "/home/owner"};
    EXPECT_EQ(resolveDataDir(), "/home/owner/.halvard");
  }
  EXPECT_EQ(defaultDataDir("/home/owner", "windows"), platform::Join("/home/owner", ".halvard-v2.1"));
  // Without a home directory the result is relative to the working directory.
  EXPECT_EQ(defaultDataDir("", "linux"), ".halvard");
}

TEST(StateFile, DataDirectoryFirstThenBesideTheProgram) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "data");
  std::filesystem::create_directories(tmp / "bin");
  const std::string data = tmp / "data", bin = tmp / "bin";

  EXPECT_EQ(resolveStateFile(data, bin, "config.json", "linux"), platform::Join(data, "config.json")) << "neither exists";
  testsupport::WriteFile(platform::Join(bin, "config.json"), "{}");
  EXPECT_EQ(resolveStateFile(data, bin, "config.json", "linux"), platform::Join(bin, "config.json"));
  // The file beside the program still exists here, but on Windows it is not considered.
  EXPECT_EQ(resolveStateFile(data, bin, "config.json", "windows"), platform::Join(data, "config.json"));
  testsupport::WriteFile(platform::Join(data, "config.json"), "{}");
  EXPECT_EQ(resolveStateFile(data, bin, "config.json", "linux"), platform::Join(data, "config.json"));
  // With no program directory known, the data directory is the only candidate.
  EXPECT_EQ(resolveStateFile(data, "", "audit.log", "linux"), platform::Join(data, "audit.log"));
}

}  // namespace
}  // namespace guard
