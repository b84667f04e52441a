# Cross-compiles a 32-bit Arm Linux build that runs on every Raspberry Pi,
# the ARMv6 Pi 1 and Zero among them: Debian's armel toolchain makes code for
# ARMv5TE, which every later Arm core runs. What it builds runs under
# qemu-arm on the Pi Zero's core, the ARM1176.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv6)

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)

# Libraries for armel come from Debian's multiarch packages, in
# /usr/lib/arm-linux-gnueabi; build tools from the host.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# The tool is static; the unit tests and the sample maker take their armel
# libraries from the cross toolchain's folder.
find_program(BRINDLECAST_QEMU qemu-arm)
if(BRINDLECAST_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BRINDLECAST_QEMU} -cpu arm1176 -L /usr/arm-linux-gnueabi)
endif()
