#!/usr/bin/env bash
# Builds the release vantry as bench/mcp/run.sh does, installs bench/mcp's node
# modules (the MCP SDK) from its lock file, and measures the Windows build
# already in build/windows (vantry.exe, not built here) under Wine beside it:
# program sizes, stdio start-up and 4 KiB reads, three rounds.
#
# WINE_BENCH_PREFIX names the Wine prefix (default /tmp/wine-bench), made with
# wineboot --init when missing; its wineserver is stopped and restarted during
# the run and stopped at the end. No other prefix is touched.
# VANTRY_EXE picks another vantry.exe; WINDOWS_BENCH_CPU=N runs the client and
# everything it starts (both programs, the wineserver and Wine's helpers) on CPU
# N only (taskset); WINDOWS_BENCH_TIMEOUT bounds the whole measurement (seconds,
# default 1800). Extra arguments go to run.mjs
# (e.g. --rounds 1 --starts 20 --reads 5000 --cold-starts 0 --json out.json).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
ensure_build_deps
ensure_packages wine wine64 binutils-mingw-w64-x86-64 file
cmake --preset release >/dev/null
cmake --build --preset release --target vantry -j "$(build_jobs)"
npm_ci_if_stale bench/mcp

exe="${VANTRY_EXE:-build/windows/src/vantry.exe}"
if [ ! -f "$exe" ]; then
  echo "no $exe: build it first (scripts/test-windows, or cmake --build --preset windows --target vantry)" >&2
  exit 1
fi

export WINEPREFIX="${WINE_BENCH_PREFIX:-/tmp/wine-bench}"
case "$(realpath -m "$WINEPREFIX")" in
  "$(realpath -m build/windows/wine-prefix)")
    echo "$WINEPREFIX is the tests' prefix: give the bench its own" >&2
    exit 1
    ;;
esac
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  timeout 300 wineboot --init >/dev/null 2>&1
  timeout 120 wineserver -w
fi
trap 'timeout 60 wineserver -k >/dev/null 2>&1 || true' EXIT

if command -v git >/dev/null && git rev-parse --git-dir >/dev/null 2>&1; then
  echo "vantry built from $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src || echo ' with uncommitted changes in src/')"
fi
echo "vantry.exe: $exe"
pin=()
if [ -n "${WINDOWS_BENCH_CPU:-}" ]; then
  pin=(taskset -c "$WINDOWS_BENCH_CPU")
  echo "client, programs and Wine on CPU $WINDOWS_BENCH_CPU only"
fi
timeout -k 30 "${WINDOWS_BENCH_TIMEOUT:-1800}" "${pin[@]}" node bench/windows/run.mjs \
  --linux build/release/src/vantry --exe "$exe" "$@"
