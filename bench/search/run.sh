#!/usr/bin/env bash
# start_search in one huge directory: builds the release vantry (of this tree, or
# of the trees named with --tree), makes a scratch workspace holding one
# directory of N empty files (default 1,000,000), and times whole runs of
# `vantry -mode stdio` that answer initialize and one start_search
# {path: <that directory>, pattern: "nomatch"} and exit, under /usr/bin/time -v.
# Prints wall time, peak RSS and the tool's answer (visited, truncated) of every
# run, then the medians. Several trees are measured in turn within each round,
# so that load elsewhere on the machine falls on all of them alike.
#
#   bench/search/run.sh                          # this tree, 1,000,000 entries, 3 rounds
#   bench/search/run.sh 200000                   # fewer entries
#   bench/search/run.sh --tree /work/before:/work/before/build/hc-release \
#                       --tree .:build/hc-release --runs 5
#
# --tree [NAME=]SRC[:BUILD]
#                     a source tree and its release build directory (default
#                     BUILD: SRC/build/release; relative paths are taken from
#                     the current directory); configured with the release
#                     preset when it has no CMakeCache.txt; only vantry is built.
#                     Shown as NAME, else as checkout@commit, else as its path.
#                     Repeatable; default: this tree.
# --runs K            counted rounds (default 3), after one uncounted round.
# --jobs J            build jobs (default 2).
# --search-type T     adds searchType T to the call ("files": names only; by
#                     default none, which searches contents).
# Scratch files live in a mktemp -d directory under ${TMPDIR:-/tmp}, removed at
# the end; N is capped at 5,000,000 and must leave free inodes.
set -Eeuo pipefail
trap 'echo "run.sh: line $LINENO failed: $BASH_COMMAND" >&2' ERR
caller=$PWD
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

N=1000000
RUNS=3
JOBS=2
STYPE=
TREES=()
while [ $# -gt 0 ]; do
  case "$1" in
    --tree) TREES+=("$2"); shift 2 ;;
    --runs) RUNS=$2; shift 2 ;;
    --jobs) JOBS=$2; shift 2 ;;
    --search-type) STYPE=$2; shift 2 ;;
    -h|--help) sed -n '2,28p' "$0"; exit 0 ;;
    *[!0-9]*|'') echo "unknown argument: $1" >&2; exit 2 ;;
    *) N=$1; shift ;;
  esac
done
[ ${#TREES[@]} -gt 0 ] || TREES=("$repo")
if [ "$N" -lt 1 ] || [ "$N" -gt 5000000 ]; then echo "N must be 1..5000000" >&2; exit 2; fi
case "$RUNS" in ''|*[!0-9]*|0) echo "--runs must be at least 1" >&2; exit 2 ;; esac

cd "$repo"
source scripts/lib.sh
ensure_build_deps
ensure_packages time python3

# Builds each tree; collects label=binary pairs for the driver.
VANTRYS=()
for t in "${TREES[@]}"; do
  name=
  case "$t" in *=*) name=${t%%=*}; t=${t#*=} ;; esac
  src=${t%%:*}
  build=$([ "$t" != "$src" ] && echo "${t#*:}" || echo "build/release")
  src=$(cd "$caller" && cd "$src" && pwd)
  if [ "$t" = "${t%%:*}" ]; then build="$src/$build"; else build=$(cd "$caller" && realpath -m "$build"); fi
  if [ ! -f "$build/CMakeCache.txt" ]; then
    (cd "$src" && cmake --preset release -B "$build" >/dev/null)
  fi
  grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt" || { echo "$build is not a release build" >&2; exit 2; }
  cmake --build "$build" --target vantry -j "$JOBS" >/dev/null
  # Named by its commit when the tree is a git checkout of its own, else by its path.
  label=$src
  if [ "$(git -C "$src" rev-parse --show-toplevel 2>/dev/null)" = "$src" ]; then
    label="$(basename "$src")@$(git -C "$src" rev-parse --short HEAD)"
    git -C "$src" diff --quiet HEAD -- src || label="$label+uncommitted-src"
  fi
  [ -z "$name" ] || label=$name
  echo "built $label: $build/src/vantry"
  VANTRYS+=("$label=$build/src/vantry")
done

free_inodes=$(df --output=iavail "${TMPDIR:-/tmp}" | tail -n1 | tr -d ' ')
if [ "$free_inodes" -lt $((N + 100000)) ]; then
  echo "not enough free inodes in ${TMPDIR:-/tmp} for $N files ($free_inodes free)" >&2
  exit 2
fi

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/veldrin-bench-search-XXXXXX")
cleanup() {
  # rm walks the big directory once; a few seconds per million entries.
  rm -rf "$SCRATCH"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

python3 "$here/drive.py" --scratch "$SCRATCH" --entries "$N" --runs "$RUNS" \
  --search-type "$STYPE" "${VANTRYS[@]}"
