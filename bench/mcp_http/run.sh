#!/usr/bin/env bash
# MCP over streamable HTTP on loopback: `get_config` called by 1, 16 and 64
# concurrent clients against our endpoint (the release build of
# vd_service_host, --no-tunnel --legacy, fixed bearer) and against the
# TypeScript SDK's streamable-HTTP server (sdk_server.mjs: session mode, JSON
# responses, one transport per session, an equivalent trivial `get_config`),
# both driven by the same load generator (load.cpp) in the same run.
# Each client keeps one keep-alive connection, opens a session at protocol
# 2025-06-18 and calls the tool in a loop; calls/s, p50 and p99 per number of
# clients, the servers' CPU per call and peak RSS (VmHWM).
#
#   bench/mcp_http/run.sh                 # one round: ours, then the SDK's
#   bench/mcp_http/run.sh --runs 3        # three rounds, each with fresh servers
#
# MCP_HTTP_BENCH_SECONDS (10) and MCP_HTTP_BENCH_WARMUP (2) set each load's
# counted and uncounted seconds; MCP_HTTP_BENCH_CLIENTS ("1 16 64") the levels.
# Installs what is missing, builds vd_service_host in build/bench-release (the
# release preset) and the load generator beside it.
set -Eeuo pipefail
trap 'echo "run.sh: line $LINENO failed: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/../.."
ROOT=$PWD
source scripts/lib.sh

RUNS=1
while [ $# -gt 0 ]; do
  case $1 in
    --runs) RUNS=$2; shift 2 ;;
    *) echo "usage: bench/mcp_http/run.sh [--runs N]" >&2; exit 2 ;;
  esac
done
SECONDS_LOAD=${MCP_HTTP_BENCH_SECONDS:-10}
WARMUP=${MCP_HTTP_BENCH_WARMUP:-2}
read -r -a LEVELS <<<"${MCP_HTTP_BENCH_CLIENTS:-1 16 64}"
HZ=$(getconf CLK_TCK)

ensure_build_deps
ensure_node
npm_ci_if_stale bench/mcp_http

BUILD=$ROOT/build/bench-release
[ -f "$BUILD/build.ninja" ] || cmake --preset release -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target vd_service_host -j "$(build_jobs)"
HOST_BIN=$(find "$BUILD" -name vd_service_host -type f -perm -u+x | head -n1)
[ -n "$HOST_BIN" ] || { echo "vd_service_host was not built" >&2; exit 1; }
LOAD=$BUILD/bench-mcp-http/mcp_http_load
if [ ! -x "$LOAD" ] || [ bench/mcp_http/load.cpp -nt "$LOAD" ]; then
  mkdir -p "$(dirname "$LOAD")"
  echo "building the load generator" >&2
  g++ -std=c++23 -O2 -Wall -Wextra -o "$LOAD" bench/mcp_http/load.cpp -pthread
fi

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  local p
  exec 3>&- 2>/dev/null || true
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do
    for _ in $(seq 30); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

forget() {
  local p=$1 q keep=()
  for q in "${PIDS[@]}"; do [ "$q" = "$p" ] || keep+=("$q"); done
  PIDS=("${keep[@]}")
}

hwm_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
# cpu_ticks PID: user + system CPU ticks of a whole process.
cpu_ticks() {
  local s
  s=$(cat /proc/"$1"/stat 2>/dev/null) || { echo 0; return 0; }
  # shellcheck disable=SC2086
  set -- ${s##*) }
  echo $((${12} + ${13}))
}
# busy: all CPUs' ticks in processes (user, nice, system), and in all, from /proc/stat.
busy() { awk '/^cpu / {t = 0; for (i = 2; i <= 9; i++) t += $i; print $2 + $3 + $4, t}' /proc/stat; }

# start_ours: the driver on a scratch data directory; its stdin is a FIFO held
# open on descriptor 3, and closing that descriptor ends it. Sets SRV_PID, URL, TOKEN.
start_ours() {
  local d=$WORK/ours
  rm -rf "$d"
  mkdir -p "$d/data" "$d/xdg" "$d/home" "$d/workspace"
  mkfifo "$d/in"
  HALVARD_DATA_DIR=$d/data XDG_CONFIG_HOME=$d/xdg HOME=$d/home \
    "$HOST_BIN" --no-tunnel --legacy --workspace "$d/workspace" --addr 127.0.0.1:0 <"$d/in" >"$d/out" 2>"$d/err" &
  SRV_PID=$!
  PIDS+=("$SRV_PID")
  exec 3>"$d/in"
  local line=
  for _ in $(seq 150); do
    line=$(head -n1 "$d/out" 2>/dev/null || true)
    [ -n "$line" ] && break
    kill -0 "$SRV_PID" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$line" ] || { echo "vd_service_host did not start:" >&2; cat "$d/err" >&2; exit 1; }
  local port path
  port=$(node -e 'const j = JSON.parse(process.argv[1]); process.stdout.write(String(j.port))' "$line")
  path=$(node -e 'const j = JSON.parse(process.argv[1]); process.stdout.write(j.path)' "$line")
  TOKEN=$(node -e 'const j = JSON.parse(process.argv[1]); process.stdout.write(j.token)' "$line")
  URL=http://127.0.0.1:$port$path
  SRV_ERR=$d/err
}

stop_ours() {
  exec 3>&-
  for _ in $(seq 100); do kill -0 "$SRV_PID" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$SRV_PID" 2>/dev/null || true
  wait "$SRV_PID" 2>/dev/null || true
  forget "$SRV_PID"
}

start_sdk() {
  TOKEN=bench-$RANDOM$RANDOM$RANDOM
  node bench/mcp_http/sdk_server.mjs 127.0.0.1:0 "$TOKEN" >"$WORK/sdk.out" 2>"$WORK/sdk.err" &
  SRV_PID=$!
  PIDS+=("$SRV_PID")
  local addr=
  for _ in $(seq 150); do
    addr=$(head -n1 "$WORK/sdk.out" 2>/dev/null || true)
    [ -n "$addr" ] && break
    kill -0 "$SRV_PID" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$addr" ] || { echo "the SDK server did not start:" >&2; cat "$WORK/sdk.err" >&2; exit 1; }
  URL=http://$addr/mcp
  SRV_ERR=$WORK/sdk.err
}

stop_sdk() {
  kill -TERM "$SRV_PID" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$SRV_PID" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$SRV_PID" 2>/dev/null || true
  wait "$SRV_PID" 2>/dev/null || true
  forget "$SRV_PID"
}

# measure NAME RUN: every level against the server just started; appends
# "name run clients calls_per_s p50_us p99_us cpu_us_per_call hwm_kb other_cores"
# to $WORK/results. other_cores: CPU that processes other than the server and
# the load generator took meanwhile (another build on the machine shows here
# and makes the level's figures suspect).
measure() {
  local name=$1 run=$2 n out t0 t1 b0 b1 line
  for n in "${LEVELS[@]}"; do
    out=$WORK/$name.$run.$n
    t0=$(cpu_ticks "$SRV_PID")
    b0=$(busy)
    if ! "$LOAD" --url "$URL" --token "$TOKEN" --clients "$n" --seconds "$SECONDS_LOAD" --warmup "$WARMUP" >"$out" 2>"$out.err"; then
      cat "$out" "$out.err" >&2
      kill -0 "$SRV_PID" 2>/dev/null || { echo "the server has ended; its stderr:" >&2; tail -n 30 "$SRV_ERR" >&2; }
      exit 1
    fi
    t1=$(cpu_ticks "$SRV_PID")
    b1=$(busy)
    awk -v name="$name" -v run="$run" -v n="$n" -v t0="$t0" -v t1="$t1" -v hz="$HZ" -v hwm="$(hwm_kb "$SRV_PID")" \
        -v b0="$b0" -v b1="$b1" -v secs="$SECONDS_LOAD" -v warm="$WARMUP" -v cores="$(nproc)" '
      {for (i = 1; i <= NF; i++) {split($i, kv, "="); v[kv[1]] = kv[2]}}
      END {
        # CPU per counted call, over warm-up and counted time together (the
        # rate of the counted seconds taken for both).
        per = (t1 - t0) / hz * 1e6 / (v["calls_per_s"] * (secs + warm))
        split(b0, x, " "); split(b1, y, " ")
        per_core = (y[2] - x[2]) / cores
        other = ((y[1] - x[1]) - (t1 - t0) - v["cpu_s"] * hz) / per_core
        printf "%s %s %s %s %s %s %.1f %s %.2f\n", name, run, n, v["calls_per_s"], v["p50_us"], v["p99_us"], per, hwm, other
      }' "$out" >>"$WORK/results"
    echo "   $name: $(cat "$out")  server CPU/call $(tail -n1 "$WORK/results" | awk '{print $7}') us, other programs $(tail -n1 "$WORK/results" | awk '{print $9}') cores"
  done
}

echo "machine: $(nproc) cores, $(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo), Linux $(uname -r), $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "node: $(node --version)   SDK: $(node -p 'require("./bench/mcp_http/node_modules/@modelcontextprotocol/sdk/package.json").version')"
if git rev-parse --git-dir >/dev/null 2>&1; then
  echo "server built from $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src tests/e2e/service_host.cpp || echo ' with uncommitted changes')"
fi
echo "each level: ${WARMUP} s uncounted, then ${SECONDS_LOAD} s counted; the load generator on one thread"
: >"$WORK/results"
for run in $(seq "$RUNS"); do
  echo
  echo "== round $run"
  start_ours
  echo "ours: $HOST_BIN (pid $SRV_PID), RSS at start $(mib "$(rss_kb "$SRV_PID")") MiB"
  measure ours "$run"
  echo "   ours: VmHWM $(mib "$(hwm_kb "$SRV_PID")") MiB, $(threads "$SRV_PID") threads"
  stop_ours
  start_sdk
  echo "sdk: node sdk_server.mjs (pid $SRV_PID), RSS at start $(mib "$(rss_kb "$SRV_PID")") MiB"
  measure sdk "$run"
  echo "   sdk: VmHWM $(mib "$(hwm_kb "$SRV_PID")") MiB"
  stop_sdk
done

echo
echo "== summary (median of $RUNS round(s); CPU = server CPU per call)"
printf '%-8s %10s %9s %9s %9s %10s %9s %9s %9s %8s %9s\n' clients "ours c/s" "p50 us" "p99 us" "CPU us" "sdk c/s" "p50 us" "p99 us" "CPU us" ratio "p99 <"
awk -v runs="$RUNS" '
  function median(a, n,    i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) {t = a[j]; a[j] = a[j - 1]; a[j - 1] = t}
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  {k = $1 SUBSEP $3; c[k]++; rps[k, c[k]] = $4; p50[k, c[k]] = $5; p99[k, c[k]] = $6; cpu[k, c[k]] = $7
   if ($8 > hwm[$1]) hwm[$1] = $8; levels[$3] = 1}
  END {
    for (n in levels) order[++m] = n + 0
    for (i = 2; i <= m; i++) for (j = i; j > 1 && order[j - 1] > order[j]; j--) {t = order[j]; order[j] = order[j - 1]; order[j - 1] = t}
    for (i = 1; i <= m; i++) {
      n = order[i]
      for (s = 1; s <= 2; s++) {
        name = s == 1 ? "ours" : "sdk"; k = name SUBSEP n
        delete a; for (r = 1; r <= c[k]; r++) a[r] = rps[k, r]; R[s] = median(a, c[k])
        delete a; for (r = 1; r <= c[k]; r++) a[r] = p50[k, r]; P50[s] = median(a, c[k])
        delete a; for (r = 1; r <= c[k]; r++) a[r] = p99[k, r]; P99[s] = median(a, c[k])
        delete a; for (r = 1; r <= c[k]; r++) a[r] = cpu[k, r]; C[s] = median(a, c[k])
      }
      printf "%-8d %10.0f %9.0f %9.0f %9.1f %10.0f %9.0f %9.0f %9.1f %7.2fx %9s\n", n, R[1], P50[1], P99[1], C[1], R[2], P50[2], P99[2], C[2],
        R[1] / R[2], (P99[1] < P99[2]) ? "yes" : "no"
      if (n == 64) { r64 = R[1] / R[2]; low = (P99[1] < P99[2]) }
    }
    printf "peak RSS (VmHWM, highest of the rounds): ours %.1f MiB, sdk %.1f MiB\n", hwm["ours"] / 1024, hwm["sdk"] / 1024
    if (r64 != "") printf "target at 64 clients: calls/s >= 5x the SDK: %.2fx, %s; p99 lower: %s\n", r64, (r64 >= 5) ? "met" : "NOT met", low ? "met" : "NOT met"
    printf "target: our RSS under 30 MB: %.1f MB, %s\n", hwm["ours"] * 1024 / 1e6, (hwm["ours"] * 1024 < 30e6) ? "met" : "NOT met"
  }' "$WORK/results"
echo
echo "per round: name round clients calls/s p50_us p99_us cpu_us_per_call vmhwm_kb other_cores"
cat "$WORK/results"
