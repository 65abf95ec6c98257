#!/usr/bin/env bash
# Checks the resources of a built vantry.exe without running it: icon group 1 is
# the product icon in every size the tray and Explorer ask for, and the version
# resource names the program and carries the version that "vantry -version"
# prints. Exits 1 with one line per fault.
#
#   bash tests/windows/resources_test.sh build/windows/src/vantry.exe
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 path/to/vantry.exe" >&2
  exit 2
fi
if [ ! -f "$1" ]; then
  echo "FAIL: $1 does not exist (build vantry for Windows first)" >&2
  exit 1
fi
exe="$(realpath "$1")"
cd "$(dirname "$0")/../.."
source scripts/lib.sh
source scripts/lib-icon.sh
ensure_packages icoutils python3

product_icon=web/assets/veldrin.ico
expected_sizes="${ICO_SIZES[*]}"
# The version the program prints; the resource must say the same.
version="$(sed -n 's/.*kVersion = "\([^"]*\)".*/\1/p' src/app/run.h)"
if [ -z "$version" ]; then
  echo "FAIL: no kVersion found in src/app/run.h" >&2
  exit 1
fi

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# wrestool exits 0 even when the resource is absent, so the output file decides.
wrestool -x --type=14 --name=1 "$exe" -o "$tmp/group1.ico" 2>"$tmp/wrestool.err" || true
if [ ! -s "$tmp/group1.ico" ]; then
  fail "no icon group 1 in $exe $(tr '\n' ' ' <"$tmp/wrestool.err")"
else
  sizes="$(icotool -l "$tmp/group1.ico" |
    sed -n 's/.*--width=\([0-9]*\) --height=\([0-9]*\).*/\1 \2/p' |
    while read -r w h; do
      if [ "$w" = "$h" ]; then echo "$w"; else echo "${w}x$h"; fi
    done | sort -n | tr '\n' ' ' | sed 's/ $//')"
  if [ "$sizes" != "$expected_sizes" ]; then
    fail "icon group 1 has sizes [$sizes], expected [$expected_sizes]"
  fi
  # Same images as the product icon, so a stray icon of the same sizes is caught.
  python3 - "$tmp/group1.ico" "$product_icon" <<'PY' || fail "icon group 1 is not $product_icon"
import struct, sys

def images(path):
    data = open(path, "rb").read()
    _, kind, count = struct.unpack_from("<HHH", data, 0)
    if kind != 1:
        raise SystemExit(f"{path}: not an icon file")
    out = {}
    for i in range(count):
        w, h, _, _, _, _, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        out[(w or 256, h or 256)] = data[offset:offset + size]
    return out

got, want = images(sys.argv[1]), images(sys.argv[2])
differ = sorted(k for k in want if got.get(k) != want[k])
for w, h in differ:
    print(f"  image {w}x{h} is missing or differs from the product icon", file=sys.stderr)
sys.exit(1 if differ else 0)
PY
fi

wrestool -x --raw --type=16 --name=1 "$exe" -o "$tmp/version.bin" 2>"$tmp/wrestool.err" || true
if [ ! -s "$tmp/version.bin" ]; then
  fail "no version resource in $exe $(tr '\n' ' ' <"$tmp/wrestool.err")"
else
  # Walks the VS_VERSIONINFO tree: the fixed numeric versions and every string.
  python3 - "$tmp/version.bin" "$version" <<'PY' || fail "version resource does not say vantry $version"
import struct, sys

data = open(sys.argv[1], "rb").read()
version = sys.argv[2]

def align(n):
    return (n + 3) & ~3

def node(off):
    length, value_len, kind = struct.unpack_from("<HHH", data, off)
    end = off + length
    if length < 6 or end > len(data):
        raise ValueError(f"bad block length {length} at {off}")
    k = off + 6
    while data[k:k + 2] != b"\0\0":
        k += 2
    key = data[off + 6:k].decode("utf-16-le")
    p = align(k + 2)
    value = data[p:p + (value_len * 2 if kind == 1 else value_len)]
    p = align(p + len(value))
    children = []
    while p < end:
        child = node(p)
        children.append(child)
        p = align(p + child[3])
    return key, kind, value, length, children

problems = []
try:
    key, _, fixed, _, children = node(0)
    if key != "VS_VERSION_INFO":
        problems.append(f"root block is {key!r}")
    strings = {}
    for name, _, _, _, tables in children:
        if name == "StringFileInfo":
            for _, _, _, _, entries in tables:
                for k, kind, v, _, _ in entries:
                    strings[k] = v.decode("utf-16-le").rstrip("\0") if kind == 1 else v
except (ValueError, struct.error, UnicodeDecodeError) as e:
    print(f"  malformed version resource: {e}", file=sys.stderr)
    sys.exit(1)

expected = {
    "FileDescription": "vantry",
    "ProductName": "vantry",
    "FileVersion": version,
    "ProductVersion": version,
    "OriginalFilename": "vantry.exe",
}
for k, v in expected.items():
    if strings.get(k) != v:
        problems.append(f"{k} is {strings.get(k)!r}, expected {v!r}")

parts = [int(x) for x in version.split(".")] + [0] * (4 - len(version.split(".")))
if len(fixed) < 52 or struct.unpack_from("<I", fixed, 0)[0] != 0xFEEF04BD:
    problems.append("no VS_FIXEDFILEINFO")
else:
    for label, at in (("FILEVERSION", 8), ("PRODUCTVERSION", 16)):
        ms, ls = struct.unpack_from("<II", fixed, at)
        got = [ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF]
        if got != parts:
            problems.append(f"{label} is {','.join(map(str, got))}, expected {','.join(map(str, parts))}")

for p in problems:
    print(f"  {p}", file=sys.stderr)
sys.exit(1 if problems else 0)
PY
fi

if [ "$failures" -ne 0 ]; then
  echo "resources_test: $failures fault(s) in $exe" >&2
  exit 1
fi
echo "resources_test: $exe has icon group 1 ($expected_sizes) and version resource vantry $version"
