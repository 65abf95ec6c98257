#pragma once
#include <string>
#include <vector>

#include "app/options.h"
#include "base/result.h"

namespace app {

// The version reported by -version and to MCP clients.
inline constexpr const char* kVersion = "1.0.1";

// Whether this build keeps its data apart from other editions.
bool isolatedEdition();
// <per-user app data>/Veldrin-Commercial/data.
std::string previewDataDir();

// Runs the program with parsed options; an error ends the start.
base::Result<void> run(const Options& opts);

// The whole program: parse, run, report. Returns the exit status.
int Main(const std::vector<std::string>& argv);

}  // namespace app
