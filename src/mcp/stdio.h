#pragma once
// The stdio transport: one JSON-RPC message per line on standard input, one
// response per line on standard output, nothing else on standard output.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "mcp/server.h"

namespace mcp {

struct StdioOptions {
  size_t workers = 5;
  // Requests waiting for a worker at most; while that many wait, standard
  // input is not read (the client waits, nothing is refused).
  size_t queue = 100;
  // A longer line is refused (and skipped without being kept in memory).
  size_t maxMessage = 8 * 1024 * 1024;
  // After input ends, how long answers still due may wait for a client that
  // does not read them.
  std::chrono::milliseconds drainGrace{10000};
  // Transport errors, one line each; standard error when unset.
  std::function<void(std::string_view)> errorLog;
};

// Serves until input ends or ctx ends; then work in progress is cancelled (the
// processes it started end with it) and the workers stop. Returns the
// transport's error, if any.
base::Result<void> ServeStdio(Server& server, const base::Context& ctx, StdioOptions opts = {});

}  // namespace mcp
