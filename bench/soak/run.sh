#!/usr/bin/env bash
# Soak under attack: the release vantry (-mode http, quick tunnel through a
# relaying fake cloudflared) under mixed legitimate load (OAuth and fixed
# bearer clients) for a given time, with the attacks of attack.mjs beside it
# one after another in equal slices after a slice without attack; see
# soak.mjs. Loopback only, scratch sandbox.
#
#   bench/soak/run.sh                              # 30 minutes: 8 slices of 225 s, 60 s warm-up, 30 s settle
#   bench/soak/run.sh --minutes 4 --warmup-s 20 --settle-s 10
#   bench/soak/run.sh --minutes 2 --attacks 1,6     # a subset, in this order
#
# The other options go to soak.mjs as they are (--json FILE writes every
# sample). SOAK_SOURCE (this checkout) is the source tree and SOAK_BUILD
# (/tmp/soak-build) the build folder of the release build; VANTRY_BINARY skips
# the build and runs that program instead. SOAK_TIMEOUT bounds the whole run
# (default: the run's own length plus 30 minutes).
set -Eeuo pipefail
trap 'echo "run.sh: line $LINENO failed: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/../.."
source scripts/lib.sh

MINUTES=30
ARGS=()
while [ $# -gt 0 ]; do
  case $1 in
    --minutes) [ $# -ge 2 ] || { echo "bench/soak/run.sh: $1 needs a value" >&2; exit 2; }; MINUTES=$2; ARGS+=("$1" "$2"); shift 2 ;;
    --*) [ $# -ge 2 ] || { echo "bench/soak/run.sh: $1 needs a value" >&2; exit 2; }; ARGS+=("$1" "$2"); shift 2 ;;
    *) echo "usage: bench/soak/run.sh [--minutes M] [--warmup-s S] [--settle-s S] [--attacks 1,2,...] [--json FILE] ..." >&2; exit 2 ;;
  esac
done

ensure_node
npm_ci_if_stale tests/e2e  # the MCP SDK client and undici come from the e2e tests' lock file
ensure_packages openssl  # the edge's certificate
if [ -z "${VANTRY_BINARY:-}" ]; then
  ensure_build_deps
  SRC=${SOAK_SOURCE:-$PWD}
  BUILD=${SOAK_BUILD:-/tmp/soak-build}
  cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" --target vantry -j 4
  VANTRY_BINARY=$BUILD/src/vantry
fi

# 4,200 slow uploads hold about 13,000 descriptors across this script, the
# fake tunnel client and the program.
ulimit -n 20000 2>/dev/null || ulimit -n "$(ulimit -Hn)"
BOUND=${SOAK_TIMEOUT:-$(awk -v m="$MINUTES" 'BEGIN { printf "%d", m * 60 + 1800 }')}
exec timeout --kill-after=10 "$BOUND" node bench/soak/soak.mjs --vantry "$VANTRY_BINARY" "${ARGS[@]}"
