#!/usr/bin/env bash
# Load with integrity against the release build: N concurrent MCP clients over
# streamable HTTP (the official SDK client; half with the fixed bearer, half
# with access tokens from the built-in OAuth server, all through a quick
# tunnel's address) making M mixed tool calls each, then checks of the files,
# the audit log, left processes and memory; see measure.mjs beside this script.
# Loopback only (a fake cloudflared and a TLS front), scratch sandbox.
#
#   bench/load/run.sh                               # 50 clients (25 with OAuth) x 1000 calls, 30 s idle
#   bench/load/run.sh --clients 5 --oauth 2 --calls 100 --idle 5
#
# LOAD_BUILD (build/release) is the build folder; VANTRY_BINARY skips the
# build and loads that program instead. LOAD_TIMEOUT (1800 s) bounds the run.
set -Eeuo pipefail
trap 'echo "run.sh: line $LINENO failed: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/../.."
source scripts/lib.sh

ARGS=()
while [ $# -gt 0 ]; do
  case $1 in
    --clients|--oauth|--calls|--idle) [ $# -ge 2 ] || { echo "bench/load/run.sh: $1 needs a value" >&2; exit 2; }; ARGS+=("$1" "$2"); shift 2 ;;
    *) echo "usage: bench/load/run.sh [--clients N] [--oauth K] [--calls M] [--idle S]" >&2; exit 2 ;;
  esac
done

ensure_node
npm_ci_if_stale tests/e2e  # the MCP SDK client comes from the e2e tests' lock file
ensure_packages openssl  # the TLS front's certificate
if [ -z "${VANTRY_BINARY:-}" ]; then
  ensure_build_deps
  BUILD=${LOAD_BUILD:-build/release}
  cmake --preset release -B "$BUILD" >/dev/null
  cmake --build "$BUILD" --target vantry -j "$(build_jobs)"
  VANTRY_BINARY=$BUILD/src/vantry
fi

# The whole run is bounded; each wait inside is bounded as well.
exec timeout --kill-after=10 "${LOAD_TIMEOUT:-1800}" node bench/load/measure.mjs --vantry "$VANTRY_BINARY" "${ARGS[@]}"
