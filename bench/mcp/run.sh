#!/usr/bin/env bash
# Builds the release vantry, installs this folder's node modules from its lock
# file, and measures vantry -mode stdio against @modelcontextprotocol/server-filesystem:
# start-up, reads, memory, searches of a generated tree of 20,000 files, 5,000
# reads written at once, and list_directory of 10,000 entries.
#   bench/mcp/run.sh [--vantry PATH] [run.mjs arguments]
# --vantry measures that binary instead of building build/release. Other
# arguments go to run.mjs (e.g. --starts 20 --reads-small 5000 --searches 40
# --phases pipelined,list --json out.json).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
VANTRY=
if [ "${1:-}" = --vantry ]; then
  VANTRY=$(realpath "$2")
  shift 2
fi
if [ -z "$VANTRY" ]; then
  ensure_build_deps
  cmake --preset release >/dev/null
  cmake --build --preset release --target vantry -j "$(build_jobs)"
  VANTRY=$PWD/build/release/src/vantry
fi
ensure_node
npm_ci_if_stale bench/mcp
TREE=$(cd "$(dirname "$VANTRY")" && git rev-parse --show-toplevel 2>/dev/null || true)
if [ -n "$TREE" ]; then
  echo "vantry built from $TREE at $(git -C "$TREE" rev-parse --short HEAD)$(git -C "$TREE" diff --quiet HEAD -- src || echo ' with uncommitted changes in src/')"
fi
exec node bench/mcp/run.mjs --vantry "$VANTRY" "$@"
