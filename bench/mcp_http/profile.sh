#!/usr/bin/env bash
# Where our MCP endpoint's time goes, per call: system calls counted by
# `strace -f -c` over a fixed number of `get_config` and `read_file` (4 KiB)
# calls, divided by that number, and a `perf record -g` profile of a loaded
# run (its 20 hottest symbols, self time). Same server, file and load
# generator as run.sh.
#
#   bench/mcp_http/profile.sh --host-bin PATH [--build-dir DIR]
#
# PROFILE_CALLS (5000) calls per count; PROFILE_CLIENTS ("1 64") the clients
# sharing them (64 shows what batching across connections saves);
# PROFILE_PERF_SECONDS (5) the perf window, taken at 64 clients after 1 s of
# warm-up; PROFILE_TOOLS ("get_config read_file"). Each count and each profile
# gets a fresh server.
#
# A count covers the calls and, per session, initialize,
# notifications/initialized and DELETE (at most 64 sessions), plus whatever
# the server does on its own timers meanwhile: the script first counts an idle
# second and prints it. Calls run slower under strace, so timers weigh more
# there than in run.sh.
set -Eeuo pipefail
trap 'echo "profile.sh: line $LINENO failed: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/../.."
ROOT=$PWD
source scripts/lib.sh

HOST_BIN=
BUILD=$ROOT/build/bench-release
while [ $# -gt 0 ]; do
  case $1 in
    --host-bin) HOST_BIN=$(realpath "$2"); shift 2 ;;
    --build-dir) BUILD=$(realpath -m "$2"); shift 2 ;;
    *) echo "usage: bench/mcp_http/profile.sh --host-bin PATH [--build-dir DIR]" >&2; exit 2 ;;
  esac
done
[ -n "$HOST_BIN" ] && [ -x "$HOST_BIN" ] || { echo "profile.sh: --host-bin names no program" >&2; exit 2; }
CALLS=${PROFILE_CALLS:-5000}
read -r -a CLIENTS <<<"${PROFILE_CLIENTS:-1 64}"
PERF_SECONDS=${PROFILE_PERF_SECONDS:-5}
read -r -a TOOLS <<<"${PROFILE_TOOLS:-get_config read_file}"

ensure_build_deps
ensure_node
ensure_packages strace linux-perf
source bench/mcp_http/common.sh

load_args() {
  LOAD_ARGS=(--url "$URL" --token "$TOKEN" --tool "$1")
  [ "$1" = read_file ] && LOAD_ARGS+=(--file "$FILE")
  return 0
}

# strace_on OUT: strace counting every thread of the server into OUT; returns
# once every thread is traced. Sets TRACER.
strace_on() {
  strace -f -c -qq -o "$1" -p "$SRV_PID" 2>"$1.err" &
  TRACER=$!
  PIDS+=("$TRACER")
  local t all
  for _ in $(seq 100); do
    all=1
    for t in /proc/"$SRV_PID"/task/*; do
      [ "$(awk '/^TracerPid:/ {print $2}' "$t/status" 2>/dev/null || echo 0)" != 0 ] || all=0
    done
    [ "$all" = 1 ] && return 0
    sleep 0.05
  done
  echo "strace did not attach:" >&2
  cat "$1.err" >&2
  exit 1
}

strace_off() {
  kill -INT "$TRACER" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$TRACER" 2>/dev/null || break; sleep 0.1; done
  wait "$TRACER" 2>/dev/null || true
  forget "$TRACER"
}

# per_call OUT N: strace's summary as calls and failures per call, most frequent first.
per_call() {
  awk -v n="$2" '
    $1 ~ /^[0-9.]+$/ && NF >= 5 {
      name = $NF; calls = $4; errs = (NF == 6) ? $5 : 0
      if (name == "total") {total = calls; totalErr = errs; next}
      c[name] = calls; e[name] = errs
    }
    END {
      for (k in c) order[++m] = k
      for (i = 2; i <= m; i++) for (j = i; j > 1 && c[order[j - 1]] < c[order[j]]; j--) {t = order[j]; order[j] = order[j - 1]; order[j - 1] = t}
      printf "     %-18s %9s %9s\n", "syscall", "per call", "failing"
      for (i = 1; i <= m; i++) if (c[order[i]] / n >= 0.005) printf "     %-18s %9.2f %9.2f\n", order[i], c[order[i]] / n, e[order[i]] / n
      printf "     %-18s %9.2f %9.2f\n", "all", total / n, totalErr / n
    }' "$1"
}

echo "machine: $(nproc) cores, $(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo), Linux $(uname -r), $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "ours: $HOST_BIN ($(stat -c '%y' "$HOST_BIN" | cut -d. -f1), sha256 $(sha256sum "$HOST_BIN" | cut -c1-16)…)"
HOST_TREE=$(cd "$(dirname "$HOST_BIN")" && git rev-parse --show-toplevel 2>/dev/null || true)
if [ -n "$HOST_TREE" ]; then
  echo "its tree: $HOST_TREE at $(git -C "$HOST_TREE" rev-parse --short HEAD)$(git -C "$HOST_TREE" diff --quiet HEAD -- src tests/e2e/service_host.cpp || echo ' with uncommitted changes in src/')"
fi
echo "$(strace -V | head -n1); $(perf --version)"

start_ours
strace_on "$WORK/idle"
sleep 1
strace_off
echo
# A call blocked all along (epoll_wait of an idle loop) is counted only when it returns.
echo "== idle server, 1 s, $(threads "$SRV_PID") threads: $(awk '$NF == "total" {n = $4} END {print n + 0}' "$WORK/idle") system calls ended"
stop_ours

for tool in "${TOOLS[@]}"; do
  for n in "${CLIENTS[@]}"; do
    start_ours
    load_args "$tool"
    # Warm: the first calls pay one-time set-up.
    "$LOAD" "${LOAD_ARGS[@]}" --clients 1 --calls 200 >/dev/null
    strace_on "$WORK/$tool.$n"
    out=$(timeout 300 "$LOAD" "${LOAD_ARGS[@]}" --clients "$n" --calls "$CALLS") || { echo "$out" >&2; exit 1; }
    strace_off
    echo
    echo "== $tool, $CALLS calls from $n client(s), $(threads "$SRV_PID") threads: $(echo "$out" | cut -d' ' -f2-4,9)"
    per_call "$WORK/$tool.$n" "$CALLS"
    stop_ours
  done
done

for tool in "${TOOLS[@]}"; do
  start_ours
  load_args "$tool"
  "$LOAD" "${LOAD_ARGS[@]}" --clients 64 --warmup 1 --seconds $((PERF_SECONDS + 2)) --server-pid "$SRV_PID" >"$WORK/perf.$tool.load" &
  loader=$!
  PIDS+=("$loader")
  sleep 1.5
  perf record -g -q -o "$WORK/perf.$tool.data" -p "$SRV_PID" -- sleep "$PERF_SECONDS" 2>"$WORK/perf.$tool.err" || {
    cat "$WORK/perf.$tool.err" >&2
    exit 1
  }
  wait "$loader" || true
  forget "$loader"
  echo
  echo "== perf, $tool, 64 clients, ${PERF_SECONDS} s: $(cut -d' ' -f2-4,9,11 "$WORK/perf.$tool.load")"
  echo "   event $(perf evlist -i "$WORK/perf.$tool.data" 2>/dev/null | head -n1); self time by object:" \
    "$(perf report -i "$WORK/perf.$tool.data" --stdio --no-children -g none --sort dso 2>/dev/null |
      awk '/^ +[0-9.]+%/ && n < 5 {n++; printf "%s%s %s", (n > 1 ? ", " : ""), $2, $1}')"
  echo "   the 20 hottest symbols:"
  perf report -i "$WORK/perf.$tool.data" --stdio --no-children -g none --sort dso,symbol --percent-limit 0.01 2>/dev/null |
    awk '/^ +[0-9.]+%/ && n < 20 {n++; sub(/^ */, "     "); sub(/[ -]*$/, ""); print}'
  stop_ours
done
