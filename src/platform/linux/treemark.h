#pragma once
// The value of kTreeMarker that each tree carries: the id of the program run
// that started it, a dot, and the tree's own id. The run's part ties every
// process of the tree to that run even after the run has died; the tree's part
// to its command.
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::posix {

// This run's id: 16 hexadecimal characters, made once.
base::Result<std::string> RunId();
base::Result<std::string> NewTreeMarker();
// The run's part of a marker; empty for a marker of another form (older builds
// wrote the tree's id alone).
std::string_view RunOfMarker(std::string_view marker);
bool IsRunId(std::string_view text);

}  // namespace platform::posix
