#!/usr/bin/env bash
# MCP over streamable HTTP on loopback: `get_config` and `read_file` of one
# 4 KiB file, called by 1, 16, 64 and 256 concurrent clients against our
# endpoint (vd_service_host, --no-tunnel --legacy, fixed bearer, a confirmed
# workspace folder holding the file) and against the TypeScript SDK's
# streamable-HTTP server (sdk_server.mjs: session mode, JSON responses, one
# transport per session, an equivalent trivial `get_config` and a `read_file`
# through fs.readFile), both driven by the same load generator (load.cpp) in
# the same run. Each client keeps one keep-alive connection, opens a session at
# protocol 2025-06-18 (at 256 clients four share each of 64 sessions) and
# calls the tool in a loop; calls/s, p50, p99 and
# errors per number of clients, the server's CPU per call over the counted
# window and its peak RSS (VmHWM).
#
#   bench/mcp_http/run.sh                           # one round, release build in build/bench-release
#   bench/mcp_http/run.sh --runs 3                  # three rounds, each with fresh servers
#   bench/mcp_http/run.sh --host-bin PATH --build-dir DIR   # measure that vd_service_host; the load generator in DIR
#
# MCP_HTTP_BENCH_SECONDS (10) and MCP_HTTP_BENCH_WARMUP (2) set each load's
# counted and uncounted seconds; MCP_HTTP_BENCH_CLIENTS ("1 16 64 256") the
# levels; MCP_HTTP_BENCH_TOOLS ("get_config read_file") the tools;
# MCP_HTTP_BENCH_LOAD_THREADS (1) the load generator's threads;
# MCP_HTTP_BENCH_SESSIONS (64) the most sessions, which clients beyond that
# share (one principal may hold 64 sessions with us). The server's
# event loops are its own choice: VANTRY_EVENT_LOOPS is passed on only when
# the caller set it; the thread count the server ran with is printed.
# Installs what is missing; without --host-bin builds vd_service_host in
# build/bench-release (the release preset); the load generator is built in the
# build folder's bench-mcp-http/.
set -Eeuo pipefail
trap 'echo "run.sh: line $LINENO failed: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/../.."
ROOT=$PWD
source scripts/lib.sh

RUNS=1
HOST_BIN=
BUILD=$ROOT/build/bench-release
while [ $# -gt 0 ]; do
  case $1 in
    --runs) RUNS=$2; shift 2 ;;
    --host-bin) HOST_BIN=$(realpath "$2"); shift 2 ;;
    --build-dir) BUILD=$(realpath -m "$2"); shift 2 ;;
    *) echo "usage: bench/mcp_http/run.sh [--runs N] [--host-bin PATH] [--build-dir DIR]" >&2; exit 2 ;;
  esac
done
SECONDS_LOAD=${MCP_HTTP_BENCH_SECONDS:-10}
WARMUP=${MCP_HTTP_BENCH_WARMUP:-2}
LOAD_THREADS=${MCP_HTTP_BENCH_LOAD_THREADS:-1}
SESSIONS=${MCP_HTTP_BENCH_SESSIONS:-64}
read -r -a LEVELS <<<"${MCP_HTTP_BENCH_CLIENTS:-1 16 64 256}"
read -r -a TOOLS <<<"${MCP_HTTP_BENCH_TOOLS:-get_config read_file}"
HZ=$(getconf CLK_TCK)

ensure_build_deps
ensure_node
npm_ci_if_stale bench/mcp_http

if [ -z "$HOST_BIN" ]; then
  [ -f "$BUILD/build.ninja" ] || cmake --preset release -B "$BUILD" >/dev/null
  cmake --build "$BUILD" --target vd_service_host -j "$(build_jobs)"
  HOST_BIN=$(find "$BUILD" -name vd_service_host -type f -perm -u+x | head -n1)
fi
[ -n "$HOST_BIN" ] && [ -x "$HOST_BIN" ] || { echo "no vd_service_host to measure" >&2; exit 1; }
source bench/mcp_http/common.sh

start_sdk() {
  TOKEN=bench-$RANDOM$RANDOM$RANDOM
  mkdir -p "$WORK/sdk-ws"
  FILE=$WORK/sdk-ws/small-4k.txt
  file4k "$FILE"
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

# measure NAME RUN TOOL: every level against the server just started;
# appends "name tool run clients calls_per_s p50_us p99_us cpu_us_per_call
# hwm_kb other_cores errors threads" to $WORK/results. cpu_us_per_call is the
# server's CPU over the counted window divided by the calls counted in it (the
# load generator reads /proc/PID/stat at the window's ends); other_cores is the
# CPU that processes other than the server and the load generator took during
# the whole load (another build on the machine shows here and makes the
# level's figures suspect).
measure() {
  local name=$1 run=$2 tool=$3 n out t0 t1 b0 b1 status
  local args=(--url "$URL" --token "$TOKEN" --tool "$tool" --seconds "$SECONDS_LOAD" --warmup "$WARMUP"
    --threads "$LOAD_THREADS" --sessions "$SESSIONS" --server-pid "$SRV_PID")
  [ "$tool" = read_file ] && args+=(--file "$FILE")
  for n in "${LEVELS[@]}"; do
    out=$WORK/$name.$tool.$run.$n
    t0=$(cpu_ticks "$SRV_PID")
    b0=$(busy)
    status=0
    timeout $((SECONDS_LOAD + WARMUP + 120)) "$LOAD" "${args[@]}" --clients "$n" >"$out" 2>"$out.err" || status=$?
    t1=$(cpu_ticks "$SRV_PID")
    b1=$(busy)
    if ! grep -q '^clients=' "$out" || grep -q 'calls=0 ' "$out"; then
      cat "$out" "$out.err" >&2
      if ! kill -0 "$SRV_PID" 2>/dev/null; then
        local st=0
        wait "$SRV_PID" 2>/dev/null || st=$?
        forget "$SRV_PID"
        echo "the server has ended with status $st$( [ "$st" -gt 128 ] && echo " (signal $((st - 128)))"); its stderr:" >&2
        tail -n 30 "$SRV_ERR" >&2
      fi
      exit 1
    fi
    # Failed calls are figures too: reported, and the first one shown.
    [ "$status" = 0 ] || sed 's/^/   load: /' "$out.err" | head -n 3
    awk -v name="$name" -v tool="$tool" -v run="$run" -v t0="$t0" -v t1="$t1" -v hz="$HZ" \
        -v b0="$b0" -v b1="$b1" -v cores="$(nproc)" '
      {for (i = 1; i <= NF; i++) {split($i, kv, "="); v[kv[1]] = kv[2]}}
      END {
        split(b0, x, " "); split(b1, y, " ")
        per_core = (y[2] - x[2]) / cores
        other = ((y[1] - x[1]) - (t1 - t0) - v["cpu_s"] * hz) / per_core
        printf "%s %s %s %s %s %s %s %s %s %.2f %s %s\n", name, tool, run, v["clients"], v["calls_per_s"], v["p50_us"], v["p99_us"],
          v["server_cpu_us_per_call"], v["server_hwm_kb"], other, v["errors"], v["server_threads"]
      }' "$out" >>"$WORK/results"
    echo "   $name $tool: $(cut -d' ' -f1-9 "$out")  server CPU/call $(tail -n1 "$WORK/results" | awk '{print $8}') us, threads $(tail -n1 "$WORK/results" | awk '{print $12}'), other programs $(tail -n1 "$WORK/results" | awk '{print $10}') cores"
  done
}

echo "machine: $(nproc) cores, $(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo), Linux $(uname -r), $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "node: $(node --version)   SDK: $(node -p 'require("./bench/mcp_http/node_modules/@modelcontextprotocol/sdk/package.json").version')"
echo "ours: $HOST_BIN ($(stat -c '%y' "$HOST_BIN" | cut -d. -f1), sha256 $(sha256sum "$HOST_BIN" | cut -c1-16)…)"
HOST_TREE=$(cd "$(dirname "$HOST_BIN")" && git rev-parse --show-toplevel 2>/dev/null || true)
if [ -n "$HOST_TREE" ]; then
  echo "its tree: $HOST_TREE at $(git -C "$HOST_TREE" rev-parse --short HEAD)$(git -C "$HOST_TREE" diff --quiet HEAD -- src tests/e2e/service_host.cpp || echo ' with uncommitted changes in src/')"
fi
if [ -n "${VANTRY_EVENT_LOOPS+set}" ]; then
  echo "event loops: VANTRY_EVENT_LOOPS=$VANTRY_EVENT_LOOPS from the environment"
else
  echo "event loops: as the server chooses (VANTRY_EVENT_LOOPS not set)"
fi
echo "each level: ${WARMUP} s uncounted, then ${SECONDS_LOAD} s counted; the load generator on $LOAD_THREADS thread(s); at most $SESSIONS sessions, shared by the clients beyond"
: >"$WORK/results"
for run in $(seq "$RUNS"); do
  echo
  echo "== round $run"
  for tool in "${TOOLS[@]}"; do
    start_ours
    echo "ours $tool: pid $SRV_PID, RSS at start $(mib "$(rss_kb "$SRV_PID")") MiB, $(threads "$SRV_PID") threads at start"
    measure ours "$run" "$tool"
    echo "   ours: VmHWM $(mib "$(hwm_kb "$SRV_PID")") MiB, $(threads "$SRV_PID") threads"
    stop_ours
    start_sdk
    echo "sdk $tool: node sdk_server.mjs (pid $SRV_PID), RSS at start $(mib "$(rss_kb "$SRV_PID")") MiB"
    measure sdk "$run" "$tool"
    echo "   sdk: VmHWM $(mib "$(hwm_kb "$SRV_PID")") MiB"
    stop_sdk
  done
done

echo
echo "== summary ($(nproc) cores; median of $RUNS round(s); CPU = server CPU per counted call; RSS = VmHWM after the level)"
printf '%-10s %-8s %10s %8s %8s %7s %6s %9s %10s %8s %8s %7s %6s %9s %8s %6s\n' tool clients "ours c/s" "p50 us" "p99 us" "CPU us" errors "RSS MiB" \
  "sdk c/s" "p50 us" "p99 us" "CPU us" errors "RSS MiB" ratio "p99 <"
awk '
  function median(a, n,    i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) {t = a[j]; a[j] = a[j - 1]; a[j - 1] = t}
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function med(arr, k,    a, r) {for (r = 1; r <= c[k]; r++) a[r] = arr[k, r]; return median(a, c[k])}
  {k = $1 SUBSEP $2 SUBSEP $4; c[k]++; rps[k, c[k]] = $5; p50[k, c[k]] = $6; p99[k, c[k]] = $7; cpu[k, c[k]] = $8
   err[k] += $11; if ($9 > hwm[k]) hwm[k] = $9; if ($9 > peak[$1, $2]) peak[$1, $2] = $9
   levels[$4] = 1; if (!($2 in seen)) {seen[$2] = 1; tools[++nt] = $2}}
  END {
    for (n in levels) order[++m] = n + 0
    for (i = 2; i <= m; i++) for (j = i; j > 1 && order[j - 1] > order[j]; j--) {t = order[j]; order[j] = order[j - 1]; order[j - 1] = t}
    want["get_config"] = 10; want["read_file"] = 8; cpuCap["get_config"] = 15; cpuCap["read_file"] = 40
    for (ti = 1; ti <= nt; ti++) {
      tool = tools[ti]
      for (i = 1; i <= m; i++) {
        n = order[i]
        for (s = 1; s <= 2; s++) {
          name = s == 1 ? "ours" : "sdk"; k = name SUBSEP tool SUBSEP n
          R[s] = med(rps, k); P50[s] = med(p50, k); P99[s] = med(p99, k); C[s] = med(cpu, k); E[s] = err[k]; H[s] = hwm[k]
        }
        printf "%-10s %-8d %10.0f %8.0f %8.0f %7.1f %6d %9.1f %10.0f %8.0f %8.0f %7.1f %6d %9.1f %7.2fx %6s\n", tool, n, R[1], P50[1], P99[1],
          C[1], E[1], H[1] / 1024, R[2], P50[2], P99[2], C[2], E[2], H[2] / 1024, R[1] / R[2], (P99[1] < P99[2]) ? "yes" : "no"
        if (n == 64) {r64[tool] = R[1] / R[2]; low[tool] = (P99[1] < P99[2]); cpu64[tool] = C[1]; e64[tool] = E[1]}
      }
    }
    for (ti = 1; ti <= nt; ti++) {
      tool = tools[ti]
      if (tool in r64) {
        printf "target, %s at 64 clients: calls/s >= %dx the SDK: %.2fx, %s; p99 lower: %s; no errors: %s\n", tool, want[tool], r64[tool],
          (r64[tool] >= want[tool]) ? "met" : "NOT met", low[tool] ? "met" : "NOT met", e64[tool] == 0 ? "met" : "NOT met"
        printf "target, %s server CPU per call <= %d us (64 clients): %.1f us, %s\n", tool, cpuCap[tool], cpu64[tool],
          (cpu64[tool] <= cpuCap[tool]) ? "met" : "NOT met"
      }
      printf "target, %s: our peak RSS under 30 MiB at %d clients: %.1f MiB, %s (the SDK: %.1f MiB)\n", tool, order[m],
        peak["ours", tool] / 1024, (peak["ours", tool] < 30 * 1024) ? "met" : "NOT met", peak["sdk", tool] / 1024
    }
  }' "$WORK/results"
echo
echo "per round: name tool round clients calls/s p50_us p99_us cpu_us_per_call vmhwm_kb other_cores errors threads"
cat "$WORK/results"
