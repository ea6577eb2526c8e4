# Cross build for the EM's processor: 32-bit little-endian ARM (armhf), with
# Debian's cross compiler (g++-arm-linux-gnueabihf) and the multiarch :armhf
# development packages that scripts/install-deps.sh installs.
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
#
# Built programs run on this machine under qemu-arm (qemu-user), which ctest
# puts in front of every test program (CMAKE_CROSSCOMPILING_EMULATOR). The
# armhf libraries live in the host's multiarch folders, so no sysroot is
# needed: qemu-arm finds /lib/ld-linux-armhf.so.3 and its libraries there.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

find_program(EM_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${EM_QEMU_ARM})

# Find headers and libraries of the target only; programs of the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config of the target: the multiarch .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
