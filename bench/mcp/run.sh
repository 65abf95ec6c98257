#!/usr/bin/env bash
# Builds the release vantry, installs this folder's node modules from its lock
# file, and measures vantry -mode stdio against @modelcontextprotocol/server-filesystem:
# start-up, reads, memory, and searches of a generated tree of 20,000 files.
# Extra arguments go to run.mjs (e.g. --starts 20 --reads-small 5000 --searches 40 --json out.json).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
ensure_build_deps
cmake --preset release >/dev/null
cmake --build --preset release --target vantry -j "$(build_jobs)"
npm_ci_if_stale bench/mcp
if command -v git >/dev/null && git rev-parse --git-dir >/dev/null 2>&1; then
  echo "vantry built from $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src || echo ' with uncommitted changes in src/')"
fi
exec node bench/mcp/run.mjs --vantry build/release/src/vantry "$@"
