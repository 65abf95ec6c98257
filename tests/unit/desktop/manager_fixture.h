#pragma once
// The configuration manager the control-panel and service tests start from.
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "guard/manager.h"
#include "support/testsupport.h"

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

// How often one control-panel request is asked. Wine now and then gives an
// accepted socket an earlier peer's address, or none, so the panel's same-user
// check cannot find the sender and answers "Forbidden" before it sets any of
// its headers. A refused request changes nothing, so under Wine such an answer
// is asked for again; the check itself is shown on Linux and on Windows.
inline int PanelTries() { return testsupport::UnderWine() ? 4 : 1; }
// Whether an answer is that refusal: "Forbidden" without the panel's headers
// (a refused token, say, carries them).
inline bool SenderRefused(int status, bool hasPolicyHeader, const std::string& body) {
  return status == 403 && !hasPolicyHeader && body == "Forbidden\n";
}

}  // namespace desktoptest
