#pragma once
// The configuration manager the control-panel and service tests start from.
#include <functional>
#include <memory>

#include "base/result.h"
#include "guard/manager.h"

namespace desktoptest {

// A fresh manager with the fixed bearer allowed (these services run without a
// tunnel, so that is how they authorise), then `edit` applied and saved.
inline base::Result<std::unique_ptr<guard::Manager>> BearerManager(
    const std::function<void(guard::Config&)>& edit = {}) {
  auto m = guard::NewManager();
  if (!m) return base::Fail(m.error());
  guard::Config c = (*m)->Get();
  c.AllowLegacyToken = true;
  if (edit) edit(c);
  if (auto saved = (*m)->Save(c); !saved) return base::Fail(saved.error());
  return std::move(*m);
}

}  // namespace desktoptest
