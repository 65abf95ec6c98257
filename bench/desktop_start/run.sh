#!/usr/bin/env bash
# Start-up of the HTTP run modes of the release build, timed from the outside by
# measure.mjs beside this script: spawn to the control panel answering GET "/"
# (http mode, and desktop mode with -no-browser; -no-tunnel and the fixed
# bearer, so no tunnel client is needed), and the takeover of a running
# instance by a second start on the polite path (to the new panel answering,
# and to the old instance having exited). Loopback only, scratch sandboxes.
#
#   bench/desktop_start/run.sh                          # 20 starts per mode, 10 takeovers
#   bench/desktop_start/run.sh --runs 50 --takeovers 20 --frozen 3
#
# --frozen N adds N takeovers of a frozen (SIGSTOP) instance, which waits out
# the quit request's and the exit wait's limits (3 s each) by design.
# DESKTOP_START_BUILD (build/release) is the build folder; VANTRY_BINARY skips
# the build and times that program instead.
set -Eeuo pipefail
trap 'echo "run.sh: line $LINENO failed: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/../.."
source scripts/lib.sh

ARGS=()
while [ $# -gt 0 ]; do
  case $1 in
    --runs|--takeovers|--frozen) ARGS+=("$1" "$2"); shift 2 ;;
    *) echo "usage: bench/desktop_start/run.sh [--runs N] [--takeovers N] [--frozen N]" >&2; exit 2 ;;
  esac
done

ensure_node
if [ -z "${VANTRY_BINARY:-}" ]; then
  ensure_build_deps
  BUILD=${DESKTOP_START_BUILD:-build/release}
  cmake --preset release -B "$BUILD" >/dev/null
  cmake --build "$BUILD" --target vantry -j "$(build_jobs)"
  VANTRY_BINARY=$BUILD/src/vantry
fi

# The whole measurement is bounded; each wait inside is bounded as well.
exec timeout --kill-after=10 600 node bench/desktop_start/measure.mjs --vantry "$VANTRY_BINARY" "${ARGS[@]}"
