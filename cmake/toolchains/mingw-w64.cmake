# Cross-build for 64-bit Windows with Debian's mingw-w64 (the posix thread model,
# which std::thread and std::jthread need), linked statically so vantry.exe needs
# no DLL beside it. Libraries built for Windows (RE2, GoogleTest) are looked for
# under VELDRIN_WINDOWS_DEPS (build/windows-deps).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT VELDRIN_WINDOWS_DEPS)
  get_filename_component(VELDRIN_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../../build/windows-deps" ABSOLUTE)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELDRIN_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${VELDRIN_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ library's semaphores (under std::stop_callback, hence every
# cancellation wait) are built on its own atomic waiting by default, which can
# lose a wake-up on Windows and leave a thread blocked for good; the POSIX
# semaphores of the thread library do not.
set(CMAKE_CXX_FLAGS_INIT "-D_GLIBCXX_USE_POSIX_SEMAPHORE=1")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Tests and helper programs run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
