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
#   coverage/<t>.unreached.txt  functions of the target's parser sources
#                          (parser_sources below) that no input reached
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

# The sources of the parser each target exists for: the table's "parser"
# column is their line coverage.
parser_sources() {
  case $1 in
    fuzz_cmd_frame) echo platform/cmd_frame.h ;;
    fuzz_event_frame) echo platform/event_frame.cc ;;
    fuzz_em_event) echo platform/em_event.cc platform/kovaobjs/event_builder.cc \
      platform/kovaobjs/create_events.cc em_rest/events/kova_events_main/kova_resource_table.cc ;;
    fuzz_kova_json) echo platform/kovaobjs/json_util.cc ;;
    fuzz_em_event_format) echo tools/em-event/event_format.cc ;;
    fuzz_result_record_text) echo tools/pairmirrorctl/record_text.cc ;;
    fuzz_kova_command) echo em_rest/events/kovaEventSubsystem/rpc_server.cc \
      em_rest/events/kovaEventSubsystem/subscription_record.cc \
      em_rest/events/kovaEventSubsystem/header_check.cc ;;
    fuzz_kova_subscription_item) echo em_rest/events/kovaEventSubsystem/subscription_item.cc \
      em_rest/events/kovaEventSubsystem/subscription_record.cc ;;
    fuzz_kova_event_text) echo em_rest/events/kovaEventSubsystem/event_text.cc ;;
    fuzz_http_headers) echo em_rest/events/kovaEventSubsystem/curl_session.cc \
      em_rest/events/kovaEventSubsystem/header_check.cc ;;
    fuzz_digest_file) echo redundancy_health/pairmirror/catalogue/digest_reader.cc ;;
    fuzz_diag_command) echo redundancy_health/pairmirror/frame/dispatch.cc \
      redundancy_health/pairmirror/frame/diag_commands.cc ;;
    fuzz_cpg_message) echo redundancy_health/pairmirror/protocol/cpg_receive.cc \
      redundancy_health/pairmirror/protocol/listing_exchange.cc \
      redundancy_health/pairmirror/protocol/update_message.cc \
      redundancy_health/pairmirror/update/execute_request.cc ;;
  esac
}

# Reads an lcov export on stdin; prints "LINES_HIT LINES_FOUND" over the
# given source files (matched by path suffix) and writes the functions
# found there with no execution to the file named by UNREACHED.
summarize_parser() {
  awk -v sources="$*" -v unreached="$UNREACHED" '
    BEGIN { n = split(sources, src, " ") }
    /^SF:/ {
      file = substr($0, 4); keep = 0
      for (i = 1; i <= n; i++) {
        tail = "/" src[i]
        if (substr(file, length(file) - length(tail) + 1) == tail) { keep = 1; name = src[i] }
      }
    }
    keep && /^FNDA:0,/ { print name ": " substr($0, 8) > unreached }
    keep && /^LF:/ { found += substr($0, 4) }
    keep && /^LH:/ { hit += substr($0, 4) }
    END { print hit + 0, found + 0 }'
}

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
  parser=-
  if [ -s "$OUT/profiles/$t.profraw" ]; then
    llvm-profdata merge -sparse "$OUT/profiles/$t.profraw" -o "$OUT/profiles/$t.profdata"
    ignore='(_fuzz\.cc|/tests/|^/usr/)'
    llvm-cov report "build-fuzz-cov/$t" -instr-profile="$OUT/profiles/$t.profdata" \
      -ignore-filename-regex="$ignore" > "$OUT/coverage/$t.txt"
    llvm-cov show "build-fuzz-cov/$t" -instr-profile="$OUT/profiles/$t.profdata" \
      -ignore-filename-regex="$ignore" -format=html -output-dir="$OUT/coverage/$t"
    # Line coverage of the product's sources: the TOTAL row's line column.
    lines=$(awk '$1 == "TOTAL" { print $(NF-3) }' "$OUT/coverage/$t.txt")
    UNREACHED="$OUT/coverage/$t.unreached.raw"
    : > "$UNREACHED"
    # shellcheck disable=SC2046
    set -- $(llvm-cov export -format=lcov "build-fuzz-cov/$t" \
      -instr-profile="$OUT/profiles/$t.profdata" | summarize_parser $(parser_sources "$t"))
    [ "$2" -gt 0 ] && parser=$(awk -v h="$1" -v f="$2" 'BEGIN { printf "%.2f%%", 100 * h / f }')
    c++filt < "$UNREACHED" | sort -u > "$OUT/coverage/$t.unreached.txt"
    rm -f "$UNREACHED"
  fi
  units=$(find "$OUT/corpus/$t" -type f | wc -l)
  rows="$rows$(printf '%-28s %12s %6s %6s %6s %8s %8s %s' "$t" "${execs:--}" "${cov:--}" \
    "${ft:--}" "$units" "$parser" "$lines" "$result")
"
done

{
  echo "seconds per target: $SECONDS_PER_TARGET; start: $([ "$EMPTY" = 1 ] && echo empty || echo seed corpus)"
  printf '%-28s %12s %6s %6s %6s %8s %8s %s\n' target executions cov ft new parser all result
  printf '%s' "$rows"
  echo "cov, ft: libFuzzer's edge and feature counts at the end; new: inputs added to the corpus;"
  echo "parser: line coverage of the parser's sources (functions not reached: coverage/<target>.unreached.txt);"
  echo "all: line coverage of all product sources linked in (coverage/<target>.txt)"
} > "$OUT/table.txt"
cat "$OUT/table.txt"
exit "$failed"
