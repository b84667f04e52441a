# Cross-compiles a 32-bit Windows build with MinGW-w64, and runs what it
# builds under 32-bit Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# As for 64-bit Windows: everything linked in, no link time in the header.
# Large-address aware, so that 64-bit Windows gives the process 4 GiB of
# address space instead of 2, and a larger package fits in memory.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--no-insert-timestamp -Wl,--large-address-aware")

find_program(BRINDLECAST_WINE wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(BRINDLECAST_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BRINDLECAST_WINE})
endif()
