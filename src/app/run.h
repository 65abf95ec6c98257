#pragma once
#include <string>
#include <vector>

#include "app/options.h"
#include "base/context.h"
#include "base/result.h"

namespace guard {
class Manager;
}

namespace app {

// The version reported by -version and to MCP clients.
inline constexpr const char* kVersion = "1.0.1";

// Whether this build keeps its data apart from other editions.
bool isolatedEdition();
// <per-user app data>/Veldrin-Commercial/data.
std::string previewDataDir();

// The headless mode: the tool server on standard input and output until input
// or the shutdown context ends; every process the tools started has ended when
// it returns.
base::Result<void> runStdio(guard::Manager& manager, const base::Context& shutdown);

// Writes "[vantry] " + message as one line to standard error, which may be
// unattached (a windowed start): a failed write is ignored.
void writeDiag(std::string_view message);

// Runs the program with parsed options; an error ends the start.
base::Result<void> run(const Options& opts);

// The whole program: parse, run, report. Returns the exit status.
int Main(const std::vector<std::string>& argv);

}  // namespace app
