#!/usr/bin/env bash
# The control panel page in headless Chromium against the release build, timed
# and weighed from the outside by measure.mjs beside this script: the first
# load's bytes per file and its time to the first status shown (a fresh
# browser context per run; the same for a 1 KB floor page from Node), then the
# program's memory while one page polls at ten times its rate for a while.
# Loopback only, scratch sandboxes.
#
#   bench/page/run.sh                           # 20 loads (and 20 of the floor), then 10 minutes of polling (about 12 min)
#   bench/page/run.sh --part load --runs 50     # loads only
#   bench/page/run.sh --part memory --minutes 3 --warmup 30 --sample 10 --speedup 10
#
# PAGE_BENCH_BUILD (build/release) is the build folder; VANTRY_BINARY skips
# the build and measures that program instead.
set -Eeuo pipefail
trap 'echo "run.sh: line $LINENO failed: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/../.."
source scripts/lib.sh

usage() {
  echo "usage: bench/page/run.sh [--part all|load|memory] [--runs N] [--minutes M] [--warmup S] [--sample S] [--speedup K]" >&2
  exit 2
}
ARGS=()
RUNS=20
MINUTES=10
WARMUP=30
PART=all
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    --runs) RUNS=$2 ;;
    --minutes) MINUTES=$2 ;;
    --warmup) WARMUP=$2 ;;
    --part) PART=$2 ;;
    --sample|--speedup) ;;
    *) usage ;;
  esac
  case $1 in
    --part) [[ $2 =~ ^(all|load|memory)$ ]] || usage ;;
    *) [[ $2 =~ ^[0-9]+$ ]] || usage ;;
  esac
  ARGS+=("$1" "$2")
  shift 2
done

ensure_node
ensure_packages chromium
npm_ci_if_stale tests/e2e
if [ ! -d tests/e2e/node_modules/playwright-core ]; then
  echo "run.sh: playwright-core is not in tests/e2e/package-lock.json" >&2
  exit 1
fi
if [ -z "${VANTRY_BINARY:-}" ]; then
  ensure_build_deps
  BUILD=${PAGE_BENCH_BUILD:-build/release}
  cmake --preset release -B "$BUILD" >/dev/null
  cmake --build "$BUILD" --target vantry -j "$(build_jobs)"
  VANTRY_BINARY=$BUILD/src/vantry
fi

# The whole measurement is bounded (each run loads the page and the floor, a
# few seconds on a busy machine; the memory part takes its warm-up and
# minutes); each wait inside is bounded as well.
LIMIT=$((120 + 10 * RUNS))
[ "$PART" = load ] || LIMIT=$((LIMIT + WARMUP + 60 * MINUTES + 60))
exec timeout --kill-after=10 "$LIMIT" node bench/page/measure.mjs --vantry "$VANTRY_BINARY" "${ARGS[@]}"
