# Writes a C++ source with the bytes of FILES (a ;-list) under names relative
# to BASE, each with an entity tag made from its content and, when GZIP is on,
# a gzip form wherever that is at most 7/8 of the file (fonts and PNGs are
# compressed already). Run by veldrin_embed at build time.
set(body "")
set(table "")
set(i 0)
# Hex digits as the initialiser of a char array.
function(hex_bytes hex out)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()
foreach(f IN LISTS FILES)
  file(RELATIVE_PATH name "${BASE}" "${f}")
  file(READ "${f}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  hex_bytes("${hex}" bytes)
  # 64 bits of the content's SHA-256 tell one version from another.
  file(SHA256 "${f}" digest)
  string(SUBSTRING "${digest}" 0 16 etag)
  # Long lines are fine for the compiler; one per file keeps this step fast.
  string(APPEND body "alignas(16) const char kData${i}[] = {${bytes} 0};\n")
  set(gzip "{}")
  if(GZIP)
    set(gz "${OUT}.${i}.gz")
    file(ARCHIVE_CREATE OUTPUT "${gz}" PATHS "${f}" FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
    file(READ "${gz}" gzhex HEX)
    file(REMOVE "${gz}")
    # The header's modification time (bytes 4 to 7) is zeroed, so the same
    # file always gives the same bytes.
    string(SUBSTRING "${gzhex}" 0 8 head)
    string(SUBSTRING "${gzhex}" 16 -1 rest)
    set(gzhex "${head}00000000${rest}")
    string(LENGTH "${gzhex}" gzhexlen)
    math(EXPR gzsize "${gzhexlen} / 2")
    math(EXPR worth "${size} * 7 / 8")
    if(gzsize LESS_EQUAL worth)
      hex_bytes("${gzhex}" gzbytes)
      string(APPEND body "alignas(16) const char kGzip${i}[] = {${gzbytes} 0};\n")
      set(gzip "std::string_view(kGzip${i}, ${gzsize})")
    endif()
  endif()
  string(APPEND table "    {\"${name}\", std::string_view(kData${i}, ${size}), ${gzip}, \"\\\"${etag}\\\"\"},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp"
"// Generated from the embedded files; do not edit.
#include <array>
#include <span>
#include \"net/static_files.h\"

namespace {
${body}
const std::array<net::EmbeddedFile, ${i}> kFiles{{
${table}}};
}  // namespace

std::span<const net::EmbeddedFile> ${SYMBOL}() { return kFiles; }
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
