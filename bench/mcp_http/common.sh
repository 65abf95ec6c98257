# Sourced by run.sh and profile.sh (from the checkout's top, with HOST_BIN and
# BUILD set): builds the load generator into $BUILD/bench-mcp-http, makes the
# scratch folder $WORK, starts and stops our server there, and ends every
# process it started when the script exits.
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
# busy: all CPUs' ticks in processes and their interrupts (user, nice, system, irq,
# softirq: loopback traffic is handled in softirq), and in all, from /proc/stat.
busy() { awk '/^cpu / {t = 0; for (i = 2; i <= 9; i++) t += $i; print $2 + $3 + $4 + $7 + $8, t}' /proc/stat; }
# file4k PATH: the file read_file asks for, 4,096 bytes of printable ASCII in
# lines of 64, which both servers hand back as the same JSON text.
file4k() {
  awk 'BEGIN {for (i = 0; i < 64; i++) printf "%s\n", "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-"}' >"$1"
  [ "$(stat -c %s "$1")" = 4096 ]
}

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
  FILE=$d/workspace/small-4k.txt
  file4k "$FILE"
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
