#!/bin/sh
# Sets up this machine, builds everything into ./build, brings up the
# simulated EM pair (scripts/em-sim; a pair of the same name that is still
# up is taken down first) and shows that both EMs run. Run as root.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
export EM_BUILD_DIR="$PWD/build"
./scripts/em-sim down >/dev/null
./scripts/em-sim up
./scripts/em-sim status
