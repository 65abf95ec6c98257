#!/usr/bin/env bash
# HTTP load on loopback: our server (net::Server with a trivial handler) against
# Node's http server with the same handler, both under
# `wrk -t2 -c64 -d10s --latency` (keep-alive), then ours again with 1,000 idle
# keep-alive connections held open beside the load, watching its memory.
# Installs what is missing, builds the bench preset's server; about 50 s of load.
#
#   bench/http/run.sh
#
# HTTP_BENCH_SECONDS (10) and HTTP_BENCH_IDLE (1000) change the load's length
# and the number of idle connections.
set -Eeuo pipefail
trap 'echo "run.sh: line $LINENO failed: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/../.."
source scripts/lib.sh
ensure_build_deps
ensure_packages wrk
ensure_node
cmake --preset bench >/dev/null
cmake --build --preset bench --target http_trivial_server -j "$(build_jobs)"

SERVER=build/bench/bench/http_trivial_server
SECONDS_LOAD=${HTTP_BENCH_SECONDS:-10}
IDLE=${HTTP_BENCH_IDLE:-1000}
WARMUP=2
HZ=$(getconf CLK_TCK)

# 1,000 idle connections, 64 loaded ones and the listener need more descriptors
# than the common soft limit of 1,024.
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((IDLE + 1024)) ]; then
  ulimit -n $((IDLE + 1024)) 2>/dev/null || ulimit -n "$(ulimit -Hn)" || true
fi

WORK=$(mktemp -d)
PIDS=()
WARNINGS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do
    # A process that ignores the polite signal gets a second, final one after 3 s.
    for _ in $(seq 30); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# stop PID: ends one process started here and forgets it.
stop() {
  local p=$1 q keep=()
  kill -TERM "$p" 2>/dev/null || true
  for _ in $(seq 30); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  for q in "${PIDS[@]}"; do [ "$q" = "$p" ] || keep+=("$q"); done
  PIDS=("${keep[@]}")
}

# start_server OUT CMD...: starts a server whose first output line is its
# address; sets SRV_PID and SRV_ADDR.
start_server() {
  local out=$1
  SRV_OUT=$out
  shift
  "$@" >"$out" 2>"$out.err" &
  SRV_PID=$!
  PIDS+=("$SRV_PID")
  for _ in $(seq 100); do
    SRV_ADDR=$(head -n1 "$out" 2>/dev/null || true)
    [ -n "$SRV_ADDR" ] && return 0
    kill -0 "$SRV_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "server did not start: $*" >&2
  cat "$out.err" >&2
  exit 1
}

# alive PID: stops the run, with what the server said and how it ended, when
# the server is gone.
alive() {
  kill -0 "$1" 2>/dev/null && return 0
  local rc=0
  wait "$1" || rc=$?
  echo "the server (pid $1) has ended, exit status $rc; its standard error:" >&2
  cat "$SRV_OUT.err" >&2 || true
  exit 1
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
hwm_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

# thread_ticks PID: "tid name ticks" per thread, ticks = user + system CPU.
thread_ticks() {
  local t s name rest
  for t in /proc/"$1"/task/*; do
    s=$(cat "$t/stat" 2>/dev/null) || continue
    name=${s#*(}
    name=${name%)*}
    rest=${s##*) }
    # shellcheck disable=SC2086
    set -- $rest
    echo "${t##*/} ${name// /_} $((${12} + ${13}))"
  done
}

# proc_ticks PID: user + system CPU ticks of a whole process; empty once it is gone.
proc_ticks() {
  local s
  s=$(cat /proc/"$1"/stat 2>/dev/null) || return 0
  # shellcheck disable=SC2086
  set -- ${s##*) }
  echo $((${12} + ${13}))
}

# all_ticks: "pid ticks" of every process, counting its reaped children too
# (a compiler that ends shows up in its parent's figures).
all_ticks() {
  cat /proc/[0-9]*/stat 2>/dev/null | awk '{pid = $1; sub(/.*\) /, ""); print pid, $12 + $13 + $14 + $15}'
}

# user_sys PID: "user system" CPU ticks of a whole process.
user_sys() {
  local s
  s=$(cat /proc/"$1"/stat 2>/dev/null) || { echo "0 0"; return 0; }
  # shellcheck disable=SC2086
  set -- ${s##*) }
  echo "${12} ${13}"
}

# switches PID: context switches of all its threads so far.
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches:/ {n += $2} END {print n + 0}'; }

# busy_ticks: from /proc/stat, all CPUs' ticks in processes (user, nice,
# system), in interrupts (irq, softirq: loopback traffic is largely handled
# there), stolen by the hypervisor, and in all.
busy_ticks() { awk '/^cpu / {t = 0; for (i = 2; i <= 9; i++) t += $i; print $2 + $3 + $4, $7 + $8, $9, t}' /proc/stat; }

# to_ms VALUE: wrk's "850.00us", "1.20ms" or "1.01s" in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) { sub(/us$/, "", v); printf "%.3f", v / 1000 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v); printf "%.3f", v }
    else if (v ~ /m$/) { sub(/m$/, "", v); printf "%.3f", v * 60000 }
    else if (v ~ /s$/) { sub(/s$/, "", v); printf "%.3f", v * 1000 }
    else print "nan" }'
}

# load LABEL ADDR PID: an uncounted warm-up, then the measured wrk run while
# sampling the server's RSS every 0.2 s (during and for 3 s after) and its
# threads' CPU. Sets RPS, P99 (ms) and PEAK_KB.
load() {
  local label=$1 addr=$2 pid=$3 url="http://$2/"
  echo
  echo "== $label ($addr, pid $pid)"
  if ! wrk -t2 -c64 -d"${WARMUP}s" "$url" >"$WORK/$label.warm" 2>&1; then
    cat "$WORK/$label.warm"
    alive "$pid"
    echo "warm-up failed" >&2
    exit 1
  fi
  local before_b=$WORK/$label.threads0 after_b=$WORK/$label.threads1 out=$WORK/$label.wrk
  thread_ticks "$pid" >"$before_b"
  local m0 m1 c0 c1 u0 u1
  m0=$(busy_ticks)
  u0=$(user_sys "$pid")
  all_ticks >"$WORK/$label.all0"
  c0=$(switches "$pid")
  wrk -t2 -c64 -d"${SECONDS_LOAD}s" --latency "$url" >"$out" 2>&1 &
  local wrk_pid=$!
  PIDS+=("$wrk_pid")
  PEAK_KB=0
  WRK_TICKS=0
  local i=0 r limit=$((SECONDS_LOAD * 5 + 50))
  while kill -0 "$wrk_pid" 2>/dev/null && [ $i -lt $limit ]; do
    r=$(rss_kb "$pid")
    [ "$r" -gt "$PEAK_KB" ] && PEAK_KB=$r
    r=$(proc_ticks "$wrk_pid")
    [ -n "$r" ] && WRK_TICKS=$r
    sleep 0.2
    i=$((i + 1))
  done
  wait "$wrk_pid" || true
  stop "$wrk_pid"
  m1=$(busy_ticks)
  u1=$(user_sys "$pid")
  all_ticks >"$WORK/$label.all1"
  c1=$(switches "$pid")
  thread_ticks "$pid" >"$after_b"
  for i in $(seq 15); do
    r=$(rss_kb "$pid")
    [ "$r" -gt "$PEAK_KB" ] && PEAK_KB=$r
    sleep 0.2
  done

  cat "$out"
  alive "$pid"
  RPS=$(awk '/^Requests\/sec:/ {print $2}' "$out")
  P99=$(to_ms "$(awk '$1 == "99%" {print $2}' "$out")")
  [ -n "$RPS" ] || { echo "wrk gave no figures" >&2; exit 1; }
  if grep -qE 'Non-2xx|Socket errors' "$out"; then WARNINGS+=("$label: $(grep -E 'Non-2xx|Socket errors' "$out" | tr -s ' ' | paste -sd';')"); fi

  # CPU over the measured run: the server's threads, and the whole machine.
  local wall_ticks
  wall_ticks=$(awk -v a="$m0" -v b="$m1" 'BEGIN {split(a, x, " "); split(b, y, " "); print y[4] - x[4]}')
  echo "-- CPU during the measured run ($(nproc) cores):"
  awk -v a="$m0" -v b="$m1" 'BEGIN {split(a, x, " "); split(b, y, " "); t = y[4] - x[4]
    printf "   machine busy %.0f%% of all cores: processes %.0f%%, interrupts %.0f%%, stolen %.0f%%\n",
      100 * (y[1] + y[2] + y[3] - x[1] - x[2] - x[3]) / t, 100 * (y[1] - x[1]) / t, 100 * (y[2] - x[2]) / t, 100 * (y[3] - x[3]) / t }'
  awk -v total="$wall_ticks" -v cores="$(nproc)" -v a="$m0" -v b="$m1" -v wrk="$WRK_TICKS" '
    NR == FNR {before[$1] = $3; next}
    {d = $3 - before[$1]; sum += d; n++; if (d > 0) busy++}
    END {
      split(a, x, " "); split(b, y, " "); per_core = total / cores
      printf "   server: %.2f cores over %d threads (%d of them used CPU)\n", sum / per_core, n, busy
      printf "   wrk: %.2f cores (to its last sample, at most 0.2 s before its end)\n", wrk / per_core
    }' "$before_b" "$after_b"
  # Everything but this script and what it started: another build on the
  # machine shows up here and makes the run's figures suspect.
  # The sums before and after, so that a process that ended and passed its
  # ticks on to its parent is not counted twice.
  awk -v total="$wall_ticks" -v cores="$(nproc)" -v mine="$$ ${PIDS[*]} $pid" '
    BEGIN {n = split(mine, m, " "); for (i = 1; i <= n; i++) skip[m[i]] = 1}
    NR == FNR {if (!($1 in skip)) s0 += $2; next}
    !($1 in skip) {s1 += $2}
    END {printf "   other programs: %.2f cores\n", (s1 - s0) / (total / cores)}' "$WORK/$label.all0" "$WORK/$label.all1"
  awk -v total="$wall_ticks" -v cores="$(nproc)" '
    NR == FNR {before[$1] = $3; next}
    {d = $3 - before[$1]; if (d / (total / cores) >= 0.02) printf "     tid %s %-16s %5.1f %% of a core\n", $1, $2, 100 * d / (total / cores)}' \
    "$before_b" "$after_b" | sort -k4,4 -nr
  awk -v a="$c0" -v b="$c1" -v ua="$u0" -v ub="$u1" -v hz="$HZ" -v n="$(awk '/requests in/ {print $1}' "$out")" 'BEGIN {
    split(ua, x, " "); split(ub, y, " ")
    printf "   server CPU per request: %.1f us user, %.1f us system\n", 1e6 * (y[1] - x[1]) / hz / n, 1e6 * (y[2] - x[2]) / hz / n
    printf "   server context switches: %d, %.2f per request\n", b - a, (b - a) / n }'
  echo "-- RSS: peak $(mib "$PEAK_KB") MiB sampled, VmHWM $(mib "$(hwm_kb "$pid")") MiB, $(threads "$pid") threads now"
}

echo "machine: $(nproc) cores, $(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo), Linux $(uname -r)"
echo "wrk: $({ wrk -v 2>&1 || true; } | sed -n 1p)   node: $(node --version)"
if command -v git >/dev/null && git rev-parse --git-dir >/dev/null 2>&1; then
  echo "server built from $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src || echo ' with uncommitted changes in src/')"
fi

# 1. Ours.
start_server "$WORK/ours.addr" "$SERVER" 127.0.0.1:0
load ours "$SRV_ADDR" "$SRV_PID"
OURS_RPS=$RPS OURS_P99=$P99 OURS_PEAK=$PEAK_KB
stop "$SRV_PID"

# 2. Node.
start_server "$WORK/node.addr" node bench/http/node_server.mjs 0
load node "$SRV_ADDR" "$SRV_PID"
NODE_RPS=$RPS NODE_P99=$P99 NODE_PEAK=$PEAK_KB
stop "$SRV_PID"

# 3. Ours again, a fresh process, with idle keep-alive connections beside the load.
start_server "$WORK/idle.addr" "$SERVER" 127.0.0.1:0
IDLE_SRV=$SRV_PID
RSS_START=$(rss_kb "$IDLE_SRV")
node bench/http/idle_conns.mjs "$SRV_ADDR" "$IDLE" --hold 120 --setup 30 >"$WORK/idle.out" 2>"$WORK/idle.err" &
IDLE_PID=$!
PIDS+=("$IDLE_PID")
for _ in $(seq 300); do
  grep -qs '^ready' "$WORK/idle.out" && break
  kill -0 "$IDLE_PID" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^ready' "$WORK/idle.out"; then
  echo "idle connections not established:" >&2
  cat "$WORK/idle.err" >&2
  exit 1
fi
sleep 0.5
RSS_IDLE=$(rss_kb "$IDLE_SRV")
echo
echo "== $IDLE idle keep-alive connections open: RSS $(mib "$RSS_START") MiB at start, $(mib "$RSS_IDLE") MiB with them, $(threads "$IDLE_SRV") threads"
load ours+idle "$SRV_ADDR" "$IDLE_SRV"
IDLE_RPS=$RPS IDLE_P99=$P99 IDLE_PEAK=$PEAK_KB
IDLE_HWM=$(hwm_kb "$IDLE_SRV")
CLOSED=$(grep -c '^closed' "$WORK/idle.out" || true)
FDS=$(find "/proc/$IDLE_SRV/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
echo "-- idle connections closed by the server during the run: $CLOSED; server descriptors open after the load: $FDS"
grep '^closed' "$WORK/idle.out" | head -n 20 | sed 's/^/   /' || true
stop "$IDLE_PID"
stop "$IDLE_SRV"

echo
echo "== summary (wrk -t2 -c64 -d${SECONDS_LOAD}s --latency, keep-alive, 127.0.0.1)"
printf '%-36s %12s %10s %14s\n' run requests/s "p99 ms" "peak RSS MiB"
printf '%-36s %12s %10s %14s\n' "ours" "$OURS_RPS" "$OURS_P99" "$(mib "$OURS_PEAK")"
printf '%-36s %12s %10s %14s\n' "node http" "$NODE_RPS" "$NODE_P99" "$(mib "$NODE_PEAK")"
printf '%-36s %12s %10s %14s\n' "ours + $IDLE idle connections" "$IDLE_RPS" "$IDLE_P99" "$(mib "$IDLE_PEAK")"
awk -v orps="$OURS_RPS" -v nrps="$NODE_RPS" -v op="$OURS_P99" -v np="$NODE_P99" -v peak="$IDLE_PEAK" -v hwm="$IDLE_HWM" \
    -v closed="$CLOSED" -v idle="$IDLE" 'BEGIN {
  r = orps / nrps
  printf "requests/s ours / node: %.2fx   (target >= 2x: %s)\n", r, (r >= 2 ? "met" : "NOT met")
  printf "p99 ours / node: %.2f ms / %.2f ms = %.2f   (target: lower than node: %s)\n", op, np, op / np, (op < np ? "met" : "NOT met")
  printf "peak RSS with %d idle connections: %.1f MiB sampled (VmHWM %.1f MiB)   (target < 30 MB: %s)\n", idle, peak / 1024, hwm / 1024, (peak * 1024 < 30e6 ? "met" : "NOT met")
  if (closed > 0) printf "warning: the server closed %d of the idle connections during the run\n", closed
}'
for w in "${WARNINGS[@]}"; do echo "warning: $w"; done
