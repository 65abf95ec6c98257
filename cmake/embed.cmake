# veldrin_embed(TARGET <lib> SYMBOL <name> BASE <dir> [GZIP] FILES <files...>) builds
# the static library <lib> holding the files' bytes, reachable as
#   std::span<const net::EmbeddedFile> <name>();
# with names relative to BASE, each with an entity tag of its content; with GZIP
# also a gzip form of each file that it makes worth sending. The source is
# regenerated when a file changes.
function(veldrin_embed)
  cmake_parse_arguments(E "GZIP" "TARGET;SYMBOL;BASE" "FILES" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${E_TARGET}_embedded.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DSYMBOL=${E_SYMBOL} -DBASE=${E_BASE} -DGZIP=${E_GZIP} "-DFILES=${E_FILES}"
            -P "${PROJECT_SOURCE_DIR}/cmake/embed_generate.cmake"
    DEPENDS ${E_FILES} "${PROJECT_SOURCE_DIR}/cmake/embed_generate.cmake"
    COMMENT "Embedding files for ${E_TARGET}"
    VERBATIM)
  add_library(${E_TARGET} STATIC "${out}")
  target_link_libraries(${E_TARGET} PUBLIC vd_net)
endfunction()
