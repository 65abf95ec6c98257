# Sourced by scripts/assets and scripts/package: the product icon's source and
# the sizes each format carries, so the Windows icon, the page's icons and the
# Debian package's icon theme are made from one list.

ICON_SVG=web/icon/veldrin.svg
ICO_SIZES=(16 20 24 32 48 64 128 256)
ICNS_SIZES=(16 32 48 128 256 512)   # the sizes png2icns can store
MANIFEST_SIZES=(192 512)
# Every size above that the freedesktop hicolor theme has a folder for (it has
# none for 20 x 20); the Debian package installs these and the SVG as "veldrin".
HICOLOR_SIZES=(16 24 32 48 64 128 192 256 512)

# render_icon_png SIZE OUT: the icon as a square PNG. rsvg-convert writes no
# time chunks, so the same source and size give the same bytes.
render_icon_png() {
  rsvg-convert --width "$1" --height "$1" --format png --output "$2" "$ICON_SVG"
}
