# Sourced after scripts/lib.sh by the scripts that cross-build for Windows:
# installs the mingw-w64 compiler and Wine, and builds the libraries the Windows
# program and its tests link (RE2, GoogleTest) for Windows into build/windows-deps,
# from Debian's own sources. Boost is used header-only, from Debian's headers.

WINDOWS_DEPS="$PWD/build/windows-deps"
VELDRIN_WINDOWS_PACKAGES=(
  g++-mingw-w64-x86-64-posix wine wine64
  dpkg-dev unicode-data  # apt-get source, and the tables RE2's source package leaves out
)

# Debian's sources come through apt, which checks them against the archive's
# signed index: a deb-src entry beside the machine's own deb entry.
ensure_deb_src() {
  if apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -qx 'Sources'; then return 0; fi
  echo "adding Debian's source index" >&2
  local uri suite
  uri=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  as_root tee /etc/apt/sources.list.d/veldrin-deb-src.sources >/dev/null <<SOURCES
Types: deb-src
URIs: ${uri:-http://deb.debian.org/debian}
Suites: ${suite:-bookworm}
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  as_root apt-get update -qq
}

# RE2 from Debian's source package. Its +dfsg tarball drops the generated Unicode
# and Perl class tables; they are made again from Debian's unicode-data, as
# Debian's own build does (its patch points the generators there).
build_windows_re2() {
  [ -f "$WINDOWS_DEPS/lib/libre2.a" ] && return 0
  ensure_deb_src
  local src="$WINDOWS_DEPS/src"
  rm -rf "$src/re2"* && mkdir -p "$src"
  (cd "$src" && apt-get source -qq re2 >/dev/null 2>&1)
  local dir
  dir=$(find "$src" -maxdepth 1 -type d -name 're2-*' | head -1)
  [ -n "$dir" ] || { echo "apt-get source re2 gave no source tree" >&2; return 1; }
  (cd "$dir" &&
    perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
    /usr/bin/python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
    /usr/bin/python3 re2/make_unicode_groups.py >re2/unicode_groups.cc)
  # Its log lines name their source files: named from the source tree, not from
  # this checkout, so vantry.exe's bytes do not depend on where it was built.
  cmake -S "$dir" -B "$src/re2-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/mingw-w64.cmake" -DCMAKE_INSTALL_PREFIX="$WINDOWS_DEPS" \
    -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$dir/=" -DRE2_BUILD_TESTING=OFF -DBUILD_SHARED_LIBS=OFF >/dev/null
  cmake --build "$src/re2-build" -j "$(build_jobs)" >/dev/null
  cmake --install "$src/re2-build" >/dev/null
}

# GoogleTest and GoogleMock from the sources Debian ships in libgtest-dev.
build_windows_gtest() {
  [ -f "$WINDOWS_DEPS/lib/libgtest.a" ] && return 0
  local b="$WINDOWS_DEPS/src/googletest-build"
  cmake -S /usr/src/googletest -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/mingw-w64.cmake" -DCMAKE_INSTALL_PREFIX="$WINDOWS_DEPS" \
    -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$b" -j "$(build_jobs)" >/dev/null
  cmake --install "$b" >/dev/null
}

ensure_windows_deps() {
  ensure_build_deps
  # With what Wine recommends: its CNG takes RSA from GnuTLS, its sound, fonts
  # and network parts from the libraries it recommends; the tests ran that way.
  APT_WITH_RECOMMENDS=1 ensure_packages "${VELDRIN_WINDOWS_PACKAGES[@]}"
  mkdir -p "$WINDOWS_DEPS/include"
  # Only Boost's folder is linked in, so no other header of the build machine's
  # /usr/include can reach the Windows build.
  ln -sfn /usr/include/boost "$WINDOWS_DEPS/include/boost"
  build_windows_re2
  build_windows_gtest
}

# ensure_wine_prefix: makes the Wine prefix that WINEPREFIX names when it is not
# there yet (Wine's first start in it takes a while).
ensure_wine_prefix() {
  [ -f "$WINEPREFIX/system.reg" ] && return 0
  mkdir -p "$WINEPREFIX"
  timeout 300 wineboot --init >/dev/null 2>&1
}
