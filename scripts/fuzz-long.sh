#!/bin/sh
# A longer fuzzing run than the test command's, outside CI:
#   scripts/fuzz-long.sh [SECONDS]
# Builds the libFuzzer targets (build-fuzz, as scripts/test.sh does), runs
# each for SECONDS (default 240) from its seed corpus tests/fuzz/corpus/<t>/
# with its dictionary tests/fuzz/dict/<t>.dict, one after the other, and
# prints a table of executions, coverage and result per target. Then it
# replays each final corpus through a build with clang's source-based
# coverage (build-fuzz-cov) and writes, per target, which lines of the
# product's sources the corpus reaches.
#
# Output (FUZZ_LONG_OUT, default build-fuzz-long/):
#   table.txt              the table printed at the end
#   logs/<t>.log           libFuzzer's output
#   corpus/<t>/            inputs found during the run (the seeds stay put)
#   artifacts/<t>/         a crashing or slow input, if any
#   coverage/<t>.txt       per-file line and function coverage
#   coverage/<t>/index.html  the same as annotated source
# FUZZ_EMPTY=1 starts every target from an empty corpus without dictionary,
# for comparison. Run as root (some targets enter a private sandbox).
# Exits 1 when a target failed.
set -eu
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET=${1:-240}
OUT=${FUZZ_LONG_OUT:-build-fuzz-long}
EMPTY=${FUZZ_EMPTY:-0}
JOBS=$(nproc)
LAUNCHER=
command -v ccache >/dev/null && LAUNCHER="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"

# The targets, as the build defines them.
TARGETS=$(grep -rhoE --include=CMakeLists.txt --include='*.cmake' 'em_add_fuzzer\(fuzz_[a-z0-9_]+' \
  platform redundancy_health em_rest tools | sed 's/em_add_fuzzer(//' | sort -u)

fuzz_build() {  # fuzz_build DIR [cmake args...]
  dir=$1; shift
  # shellcheck disable=SC2086
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON -DBUILD_BENCH=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ $LAUNCHER "$@" >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$dir" -j "$JOBS" --target $TARGETS >/dev/null
}

echo "== building the fuzz targets (build-fuzz)"
fuzz_build build-fuzz
COV_FLAGS="-fprofile-instr-generate -fcoverage-mapping"
echo "== building the coverage targets (build-fuzz-cov)"
fuzz_build build-fuzz-cov -DCMAKE_C_FLAGS="$COV_FLAGS" -DCMAKE_CXX_FLAGS="$COV_FLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate

rm -rf "$OUT"
mkdir -p "$OUT/logs" "$OUT/corpus" "$OUT/artifacts" "$OUT/coverage" "$OUT/profiles"
failed=0
rows=""
for t in $TARGETS; do
  seeds=tests/fuzz/corpus/$t
  dict=tests/fuzz/dict/$t.dict
  mkdir -p "$OUT/corpus/$t" "$OUT/artifacts/$t"
  set -- "$OUT/corpus/$t"
  if [ "$EMPTY" != 1 ]; then
    [ -d "$seeds" ] && set -- "$@" "$seeds"
    [ -f "$dict" ] && set -- "-dict=$dict" "$@"
  fi
  echo "== $t (${SECONDS_PER_TARGET}s)"
  result=ok
  if ! "build-fuzz/$t" -max_total_time="$SECONDS_PER_TARGET" -timeout=60 -print_final_stats=1 \
      -artifact_prefix="$OUT/artifacts/$t/" "$@" > "$OUT/logs/$t.log" 2>&1; then
    result=FAILED
    failed=1
    tail -n 30 "$OUT/logs/$t.log"
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$OUT/logs/$t.log" | tail -n 1)
  cov=$(grep -oE ' cov: [0-9]+' "$OUT/logs/$t.log" | tail -n 1 | grep -oE '[0-9]+' || true)
  ft=$(grep -oE ' ft: [0-9]+' "$OUT/logs/$t.log" | tail -n 1 | grep -oE '[0-9]+' || true)

  # Replay the seeds and everything found through the coverage build.
  LLVM_PROFILE_FILE="$OUT/profiles/$t.profraw" "build-fuzz-cov/$t" -runs=0 "$@" \
    > "$OUT/logs/$t.coverage.log" 2>&1 || true
  lines=-
  if [ -s "$OUT/profiles/$t.profraw" ]; then
    llvm-profdata merge -sparse "$OUT/profiles/$t.profraw" -o "$OUT/profiles/$t.profdata"
    ignore='(_fuzz\.cc|/tests/|^/usr/)'
    llvm-cov report "build-fuzz-cov/$t" -instr-profile="$OUT/profiles/$t.profdata" \
      -ignore-filename-regex="$ignore" > "$OUT/coverage/$t.txt"
    llvm-cov show "build-fuzz-cov/$t" -instr-profile="$OUT/profiles/$t.profdata" \
      -ignore-filename-regex="$ignore" -format=html -output-dir="$OUT/coverage/$t"
    # Line coverage of the product's sources: the TOTAL row's line column.
    lines=$(awk '$1 == "TOTAL" { print $(NF-3) }' "$OUT/coverage/$t.txt")
  fi
  units=$(find "$OUT/corpus/$t" -type f | wc -l)
  rows="$rows$(printf '%-30s %14s %7s %7s %7s %9s %s' "$t" "${execs:--}" "${cov:--}" "${ft:--}" \
    "$units" "$lines" "$result")
"
done

{
  echo "seconds per target: $SECONDS_PER_TARGET; start: $([ "$EMPTY" = 1 ] && echo empty || echo seed corpus)"
  printf '%-30s %14s %7s %7s %7s %9s %s\n' target executions cov ft new lines result
  printf '%s' "$rows"
  echo "cov, ft: libFuzzer's edge and feature counts at the end; new: inputs added to the corpus;"
  echo "lines: line coverage of the product's sources linked in (coverage/<target>.txt)"
} > "$OUT/table.txt"
cat "$OUT/table.txt"
exit "$failed"
