#!/bin/sh
# Builds everything for the EM's processor, 32-bit ARM (armhf), into
# build-armhf (or DIR): Debian's cross compiler and :armhf libraries
# (scripts/install-deps.sh), plus Debian's armhf corosync unpacked into the
# build folder. The programs and tests run here under qemu-arm; see
# docs/armhf.md. Further arguments go to cmake, e.g.
#   scripts/build-armhf.sh build-armhf -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
set -eu
cd "$(dirname "$0")/.."
dir=${1:-build-armhf}
[ $# -gt 0 ] && shift
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_BENCH=OFF "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
