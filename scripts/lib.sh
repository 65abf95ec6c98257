# Shared by scripts/run and scripts/test: installs whatever the build needs and
# is missing, on a fresh Debian 12 machine, as root or through sudo.

VELDRIN_DEB_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libre2-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev
  procps perl  # pgrep and a process-group fixture in the tests
  libsystemd-dev dbus-daemon  # the Linux tray's session-bus client (sd-bus, loaded at run time) and its tests' bus
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# ensure_packages PKG...: installs the packages that dpkg does not list as
# installed; runs apt-get update once, only when something is missing. Without
# their recommendations, unless APT_WITH_RECOMMENDS is set.
ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq
  local recommends=--no-install-recommends
  [ -n "${APT_WITH_RECOMMENDS:-}" ] && recommends=--install-recommends
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$recommends" "${missing[@]}" >/dev/null
}

ensure_build_deps() {
  ensure_packages "${VELDRIN_DEB_PACKAGES[@]}"
}

build_jobs() {
  nproc 2>/dev/null || echo 2
}

# ensure_node: Node.js and npm for the end-to-end tests and the MCP benchmark.
# Only when either command is missing, so an installed Node.js (with its own npm)
# is never disturbed by Debian's packages.
ensure_node() {
  if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then return 0; fi
  ensure_packages nodejs npm
}

# npm_ci_if_stale DIR: installs DIR/node_modules exactly from DIR/package-lock.json
# when node_modules is missing or older than the lock file. npm ci touches
# node_modules/.package-lock.json, which marks the install as current.
npm_ci_if_stale() {
  local dir="$1"
  local stamp="$dir/node_modules/.package-lock.json"
  if [ -f "$stamp" ] && [ ! "$dir/package-lock.json" -nt "$stamp" ]; then return 0; fi
  ensure_node
  echo "installing node modules in $dir" >&2
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error </dev/null)
}

ensure_e2e_deps() {
  # Debian's Chromium (/usr/bin/chromium) for the control-panel page tests;
  # playwright-core drives it and never downloads a browser of its own.
  ensure_packages chromium openssl  # openssl makes the page test's TLS front certificate
  npm_ci_if_stale tests/e2e
  # The conformance suite and the Node 24 that runs it (the machine's Node is older).
  npm_ci_if_stale tests/e2e/conformance
  # The MCP Inspector and the Node 24 that runs its CLI, for the native clients' sign-in.
  npm_ci_if_stale tests/e2e/inspector
}
