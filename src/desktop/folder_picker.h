#pragma once
// The owner's folder picker: the browser cannot hand a local path to the page,
// so the program shows the desktop's own folder dialog and returns the choice.
#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace desktop {

struct FolderChoice {
  std::string path;       // empty when cancelled
  bool canceled = false;  // the owner closed the dialog without a choice
};

inline constexpr std::chrono::milliseconds kFolderPickerLimit{60000};

// Shows the dialog; ends it when ctx ends (cancelled) or after `limit`.
base::Result<FolderChoice> chooseFolder(const base::Context& ctx,
                                        std::chrono::milliseconds limit = kFolderPickerLimit);

}  // namespace desktop
