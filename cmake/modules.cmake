# veldrin_module(NAME SOURCES... [DEPS ...]) makes the static library vd_NAME from one
# folder of src/. Every module sees src/ as its include root.
function(veldrin_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vd_${name} STATIC ${M_SOURCES})
  target_include_directories(vd_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  if(M_DEPS)
    target_link_libraries(vd_${name} PUBLIC ${M_DEPS})
  endif()
endfunction()

# veldrin_test(NAME SOURCES... [DEPS ...]) makes one GoogleTest program and registers
# its cases with CTest.
function(veldrin_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT T_SOURCES)
    return()
  endif()
  # The Windows-only cases are built by the Windows build alone.
  list(FILTER T_SOURCES EXCLUDE REGEX "_windows_test\\.cpp$")
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} vd_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  # Labelled with the program's name, so one program's tests can be picked (ctest -L).
  # The time-out only catches a hung test: some build whole folders (20,000 files)
  # and must not fail because a ThreadSanitizer build runs on a busy machine.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${name})
endfunction()
