# Cross-compiles a 64-bit Arm Linux build (a Raspberry Pi with a 64-bit
# system, for one), and runs what it builds under qemu-aarch64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries for arm64 come from Debian's multiarch packages, in
# /usr/lib/aarch64-linux-gnu; build tools from the host.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# The tool is static; the unit tests and the sample maker take their arm64
# libraries from the cross toolchain's folder.
find_program(BRINDLECAST_QEMU qemu-aarch64)
if(BRINDLECAST_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BRINDLECAST_QEMU} -L /usr/aarch64-linux-gnu)
endif()
