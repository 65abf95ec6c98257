/*
 * Words the owner's changes for the activity log by comparing the state before with the state
 * after. Each of the two public functions collects one phrase per difference and joins them into a
 * single line; the caller adds the prefix and writes the log. Most settings are compared through
 * tables of member pointers, and the table a setting stands in decides whether its value may
 * appear. Nothing here changes a setting or keeps state.
 */
#include "desktop/owner_log.h"

#include <algorithm>
#include <string_view>

namespace desktop {

namespace {

constexpr std::string_view kArrow = " → ";
constexpr std::string_view kListSep = "、";
constexpr std::string_view kPartSep = "，";

// An unknown mode is returned as it stands, as a view of the argument, so the result must not
// outlive that string.
std::string_view modeName(std::string_view mode) {
  if (mode == "quick") return "Cloudflare 快速通道";
  if (mode == "custom") return "自有 Cloudflare 隧道";
  if (mode == "cpolar") return "cpolar 极点云";
  if (mode == "natapp") return "NATAPP";
  if (mode == "none") return "本机直连";
  return mode;
}

std::string_view onOff(bool on) { return on ? "开启" : "关闭"; }

// Pairs a label with a member pointer, so one loop can compare every switch; a new switch needs
// only a new row.
struct Switch {
  std::string_view name;
  bool guard::Config::*field;
};
constexpr Switch kSwitches[] = {
    {"命令执行", &guard::Config::HighRiskToolsEnabled},
    {"高危指令拦截", &guard::Config::DangerousCommandBlocking},
    {"文件工具", &guard::Config::FileToolsEnabled},
    {"终端会话", &guard::Config::TerminalToolsEnabled},
    {"严格白名单", &guard::Config::StrictWhitelistMode},
    {"固定 Bearer 兼容", &guard::Config::AllowLegacyToken},
};

struct Text {
  std::string_view name;
  std::string guard::Config::*field;
};
// Shown with their values: none of them is a secret.
constexpr Text kTexts[] = {
    {"自定义域名", &guard::Config::CustomDomain},
    {"cpolar 保留子域名", &guard::Config::CpolarSubdomain},
    {"cpolar 区域", &guard::Config::CpolarRegion},
};
// Only named: their values are secrets.
constexpr Text kSecrets[] = {
    {"自有 Cloudflare 隧道 Token", &guard::Config::TunnelToken},
    {"cpolar Token", &guard::Config::CpolarToken},
    {"NATAPP Token", &guard::Config::NatappToken},
};

// Keeps an empty side visible: a domain that is set for the first time reads "（空） → example".
std::string shown(std::string_view value) { return value.empty() ? "（空）" : std::string(value); }

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

}  // namespace

// Returns an empty string when no compared setting differs, which the caller words as a save
// without changes.
std::string describeConfigChanges(const guard::Config& before, const guard::Config& after) {
  std::vector<std::string> parts;
  if (before.TunnelMode != after.TunnelMode) {
    parts.push_back("网络通道 " + std::string(modeName(before.TunnelMode)) + std::string(kArrow) +
                    std::string(modeName(after.TunnelMode)));
  }
  for (const auto& s : kSwitches) {
    if (before.*s.field != after.*s.field) parts.push_back(std::string(s.name) + " " + std::string(onOff(after.*s.field)));
  }
  for (const auto& t : kTexts) {
    if (before.*t.field != after.*t.field) {
      parts.push_back(std::string(t.name) + " " + shown(before.*t.field) + std::string(kArrow) + shown(after.*t.field));
    }
  }
  for (const auto& t : kSecrets) {
    if (before.*t.field == after.*t.field) continue;
    // Only the new value's emptiness is looked at: empty reads as cleared, anything else as
    // updated.
    parts.push_back(std::string(t.name) + ((after.*t.field).empty() ? " 已清除" : " 已更新"));
  }
  // Reported without either value, like the tokens above.
  if (before.SecretPath != after.SecretPath) parts.push_back("安全路径已更改");
  if (before.Port != after.Port) {
    parts.push_back("MCP 端口 " + std::to_string(before.Port) + std::string(kArrow) + std::to_string(after.Port));
  }
  if (before.DashboardPort != after.DashboardPort) {
    parts.push_back("控制面板端口 " + std::to_string(before.DashboardPort) + std::string(kArrow) +
                    std::to_string(after.DashboardPort) + "（下次启动生效）");
  }
  if (before.NatappTargetPort != after.NatappTargetPort) {
    parts.push_back("NATAPP 本机端口 " + std::to_string(after.NatappTargetPort));
  }
  return joined(parts, kPartSep);
}

// With [A, B] confirmed before and [B, C] after, C is reported as added and A as removed. Had [A,
// B] been unconfirmed, B and C would both count as added and A would go unmentioned.
std::string describeWorkspaceChanges(const std::vector<std::string>& before, bool confirmedBefore,
                                     const std::vector<std::string>& after) {
  // Unconfirmed directories were not open to the AI: confirming them adds them.
  const std::vector<std::string> open = confirmedBefore ? before : std::vector<std::string>{};
  std::vector<std::string> added, removed;
  // Paths are compared as exact strings, and order does not matter.
  for (const auto& d : after) {
    if (std::find(open.begin(), open.end(), d) == open.end()) added.push_back(d);
  }
  for (const auto& d : open) {
    if (std::find(after.begin(), after.end(), d) == after.end()) removed.push_back(d);
  }
  std::vector<std::string> parts;
  if (!added.empty()) parts.push_back("已添加工作目录 " + joined(added, kListSep));
  if (!removed.empty()) parts.push_back("已移除工作目录 " + joined(removed, kListSep));
  // The same directories confirmed again, or none before and after: the line states the result
  // instead of a change.
  if (parts.empty()) {
    return after.empty() ? "已确认：不授权任何工作目录" : "已确认工作目录 " + joined(after, kListSep);
  }
  return joined(parts, "；");
}

}  // namespace desktop
