# Writes a C++ source with the bytes of FILES (a ;-list) under names relative
# to BASE. Run by veldrin_embed at build time.
set(body "")
set(table "")
set(i 0)
foreach(f IN LISTS FILES)
  file(RELATIVE_PATH name "${BASE}" "${f}")
  file(READ "${f}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # Long lines are fine for the compiler; one per file keeps this step fast.
  string(APPEND body "alignas(16) const char kData${i}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"${name}\", std::string_view(kData${i}, ${size})},\n")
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
