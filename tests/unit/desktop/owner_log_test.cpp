/*
 * Checks the two functions that put an owner's settings changes into one line of Chinese text, one
 * for the configuration and one for the workspace directories. Both suites are tables: a case
 * holds its input and the exact line wanted, and its name becomes the test's name. A configuration
 * case edits a copy of a shared starting configuration, and the test compares the description of
 * the pair. It then searches that line for the secret values on both sides, so a token or secret
 * path may be reported as changed but not shown.
 */
#include "desktop/owner_log.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

struct ConfigCase {
  const char* name;
  std::function<void(guard::Config&)> change;
  std::string expected;
};

class ConfigChanges : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigChanges, NamesWhatChangedAndNeverASecret) {
  guard::Config before;
  // These values decide how the cases read: "none" gives the left side of the mode arrow, and a
  // cpolar token must exist before a case can clear it.
  before.TunnelMode = "none";
  before.SecretPath = "mcp_the_old_secret_path_value_123";
  before.CpolarToken = "old-cpolar-token";
  guard::Config after = before;
  GetParam().change(after);
  const std::string line = desktop::describeConfigChanges(before, after);
  EXPECT_EQ(line, GetParam().expected);
  for (const std::string& secret : {after.SecretPath, after.TunnelToken, after.CpolarToken, after.NatappToken,
                                    before.SecretPath, before.CpolarToken}) {
    // Searching for an empty string finds it at position 0, so an unset token would fail the check
    // on any line.
    if (!secret.empty()) {
      EXPECT_EQ(line.find(secret), std::string::npos) << secret;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigChanges,
    ::testing::Values(
        ConfigCase{"Nothing", [](guard::Config&) {}, ""},
        ConfigCase{"Mode", [](guard::Config& c) { c.TunnelMode = "quick"; }, "网络通道 本机直连 → Cloudflare 快速通道"},
        ConfigCase{"Switches",
                   [](guard::Config& c) {
                     c.HighRiskToolsEnabled = true;
                     c.DangerousCommandBlocking = false;
                   },
                   "命令执行 开启，高危指令拦截 关闭"},
        ConfigCase{"ProviderFields",
                   [](guard::Config& c) {
                     c.TunnelMode = "cpolar";
                     // A field that was empty is written as （空）, so the reader sees that there was
                     // no earlier value.
                     c.CpolarSubdomain = "veldrin";
                     c.CpolarRegion = "cn";
                   },
                   "网络通道 本机直连 → cpolar 极点云，cpolar 保留子域名 （空） → veldrin，cpolar 区域 （空） → cn"},
        ConfigCase{"TokensOnlyNamed",
                   [](guard::Config& c) {
                     // Empty to set reads 已更新 and set to empty reads 已清除; neither wording carries
                     // the value.
                     c.TunnelToken = "new-cf-token";
                     c.CpolarToken.clear();
                   },
                   "自有 Cloudflare 隧道 Token 已更新，cpolar Token 已清除"},
        ConfigCase{"SecretPathOnlyNamed", [](guard::Config& c) { c.SecretPath = "mcp_a_brand_new_secret_path_456"; },
                   "安全路径已更改"},
        ConfigCase{"Ports",
                   [](guard::Config& c) {
                     // The old ports 18927 and 18926 come from the default configuration, so
                     // changing those defaults changes this expected line.
                     c.Port = 20000;
                     c.DashboardPort = 20001;
                   },
                   "MCP 端口 18927 → 20000，控制面板端口 18926 → 20001（下次启动生效）"}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

struct WorkspaceCase {
  const char* name;
  std::vector<std::string> before;
  // Whether the `before` list had already been confirmed. When false its directories count as new,
  // so /a to /a reads as added; when true the same pair reads as confirmed again.
  bool confirmed;
  std::vector<std::string> after;
  std::string expected;
};

class WorkspaceChanges : public ::testing::TestWithParam<WorkspaceCase> {};

TEST_P(WorkspaceChanges, Describes) {
  const auto& c = GetParam();
  EXPECT_EQ(desktop::describeWorkspaceChanges(c.before, c.confirmed, c.after), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkspaceChanges,
    ::testing::Values(WorkspaceCase{"Added", {"/a"}, true, {"/a", "/b", "/c"}, "已添加工作目录 /b、/c"},
                      WorkspaceCase{"Removed", {"/a", "/b"}, true, {"/a"}, "已移除工作目录 /b"},
                      WorkspaceCase{"Both", {"/a"}, true, {"/b"}, "已添加工作目录 /b；已移除工作目录 /a"},
                      // Pending directories were not open to the AI until now.
                      WorkspaceCase{"PendingConfirmed", {"/a"}, false, {"/a"}, "已添加工作目录 /a"},
                      WorkspaceCase{"Repeated", {"/a"}, true, {"/a"}, "已确认工作目录 /a"},
                      WorkspaceCase{"AllRemoved", {"/a"}, true, {}, "已移除工作目录 /a"},
                      WorkspaceCase{"NoneEver", {}, true, {}, "已确认：不授权任何工作目录"}),
    [](const ::testing::TestParamInfo<WorkspaceCase>& info) { return std::string(info.param.name); });

}  // namespace
