#!/bin/sh
# Sets up this machine, builds everything and runs every test: the plain
# build; the armhf build (the EM's processor) with every test under
# qemu-arm, and the mixed pair (one EM on each build); ASan+UBSan and TSan
# builds of the unit and integration tests; then a short run of each
# libFuzzer target. Prints how long each stage took. Run as root.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
# A corosync that this run did not start, as a real cluster's would be: the
# install script (run again here) and every test must leave it running.
FOREIGN=$(mktemp -d)
trap 'tests/install/foreign_corosync.sh stop "$FOREIGN" >/dev/null 2>&1; rm -rf "$FOREIGN"' EXIT
tests/install/foreign_corosync.sh start "$FOREIGN"
./scripts/install-deps.sh
JOBS=$(nproc)
FUZZ_SECONDS=${FUZZ_SECONDS:-15}

build() {  # build DIR [cmake args...]
  dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

STAGE_START=$(date +%s)
stage() {  # stage NAME: how long the stage that just ended took
  now=$(date +%s)
  echo "== stage $1: $((now - STAGE_START)) s"
  STAGE_START=$now
}

build build -DEM_PEER_BUILD_DIR="$PWD/build-armhf"
ctest --test-dir build -j "$JOBS" --output-on-failure -LE mixed
# The Debian package: install it, run the pair from it, remove it. Then the
# armhf package (the EM's processor): its programs cross-built, checked under
# qemu-arm.
tests/install/package_test.sh build
cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_BENCH=OFF >/dev/null
cmake --build build-armhf -j "$JOBS" --target em_pair_programs
tests/install/package_test.sh --cross build-armhf
stage plain

# armhf: the whole unit and integration suite of the cross build under
# qemu-arm (its pair tests with both EMs emulated, each with the armhf
# corosync), then the mixed pair (one EM on each build, each build once as
# the active EM). The convergence and update-service scenarios run on the
# mixed pair only: there the armhf EM takes each role once against the
# x86-64 EM, so an all-armhf run of them would repeat that work.
# The whole-file and reply-truth scenarios start commands while client
# threads run; an emulated test program that forks then can hang its child
# before exec, so these run with both EMs on the armhf build from the
# x86-64 test program (label mixed, "both_*").
ARMHF_MIXED_ONLY="pair_convergence_test pair_update_service_test pair_whole_file_test pair_reply_truth_test"
cmake --build build-armhf -j "$JOBS"
ctest --test-dir build-armhf -j 2 --output-on-failure \
  -E "^($(echo "$ARMHF_MIXED_ONLY" | tr ' ' '|'))\$"
ctest --test-dir build -j 2 --output-on-failure -L mixed
stage armhf

build build-asan -DSANITIZE=address -DBUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j "$JOBS" --output-on-failure -LE no-sanitizer
stage asan

build build-tsan -DSANITIZE=thread -DBUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan -j "$JOBS" --output-on-failure -LE no-sanitizer
stage tsan

build build-fuzz -DFUZZ=ON -DBUILD_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
for f in build-fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus=tests/fuzz/corpus/$name
  mkdir -p "build-fuzz/corpus-$name"
  set -- "build-fuzz/corpus-$name"
  [ -d "$corpus" ] && set -- "$@" "$corpus"
  [ -f "tests/fuzz/dict/$name.dict" ] && set -- "-dict=tests/fuzz/dict/$name.dict" "$@"
  echo "== $f (${FUZZ_SECONDS}s)"
  if ! "$f" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 "$@" > "build-fuzz/$name.log" 2>&1; then
    cat "build-fuzz/$name.log"
    echo "fuzz target $name failed" >&2
    exit 1
  fi
  tail -n 1 "build-fuzz/$name.log"
done
tests/install/foreign_corosync.sh stop "$FOREIGN"
trap - EXIT
rm -rf "$FOREIGN"
stage fuzz
echo "All tests passed."
