#pragma once
// The lines the owner's own actions in the control panel leave in the
// program's log, so the activity view shows who changed what and when.
#include <string>
#include <vector>

#include "guard/config.h"

namespace desktop {

// "网络通道 本机直连 → Cloudflare 快速通道，命令执行 开启" for what differs
// between two settings records; empty when nothing the owner sees changed.
// Secrets are never written: a changed token or secret path is only named.
std::string describeConfigChanges(const guard::Config& before, const guard::Config& after);
// "已添加工作目录 /a；已移除工作目录 /b" for the difference of two whitelists;
// "已确认工作目录 /a、/b" when the list itself stayed (a confirmation of
// pending directories, or a repeated one).
std::string describeWorkspaceChanges(const std::vector<std::string>& before, bool confirmedBefore,
                                     const std::vector<std::string>& after);

}  // namespace desktop
