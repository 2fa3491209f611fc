#!/usr/bin/env bash
# Builds the fuzz harnesses of fuzz/ (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) into their own build folder and runs each for a
# chosen time, then prints per target the executions, the coverage and the
# findings, as a Markdown table that docs/reliability.md takes as it is.
#
#   scripts/fuzz.sh [--time SECONDS] [--keep-going] [--smoke] [TARGET ...]
#
#   --time S       seconds per target (default 60; the figures in
#                  docs/reliability.md come from --time 600)
#   --keep-going   do not stop a target at its first finding: libFuzzer's
#                  fork mode collects every crash, leak, time-out and
#                  out-of-memory until the time is up
#   --smoke        the CI check: 4 seconds per target (unless --time is
#                  given); fails when a harness does not build, a seed or a
#                  recorded finding fails (a fresh finding is printed, not
#                  failed on, and fuzzing starts from a fixed seed); a
#                  target with open findings is not fuzzed, only rerun
#   TARGET         json utf8 config policy manifest ctrl_text disc_id
#                  container http ctrl_package zip boards (default: all)
#
# Environment: BUILD_DIR (default build/fuzz). New inputs go to
# $BUILD_DIR/fuzz-corpus/<target>, findings to $BUILD_DIR/fuzz-findings/<target>,
# the table to $BUILD_DIR/fuzz-report.md; the committed seeds in
# fuzz/corpus/ are only read. Recorded findings (fuzz/findings/<target>/) are
# run first as regression inputs; those listed in fuzz/findings/OPEN (a fault
# not fixed yet) are run and reported but do not fail the run.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
ALL_TARGETS=(json utf8 config policy manifest ctrl_text disc_id container http ctrl_package zip boards)

TIME=""
KEEP_GOING=0
SMOKE=0
TARGETS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --time) TIME=$2; shift 2 ;;
    --keep-going) KEEP_GOING=1; shift ;;
    --smoke) SMOKE=1; shift ;;
    -h|--help) sed -n '2,28p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) TARGETS+=("$1"); shift ;;
  esac
done
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=("${ALL_TARGETS[@]}")
[ -n "$TIME" ] || { [ $SMOKE -eq 1 ] && TIME=4 || TIME=60; }
for t in "${TARGETS[@]}"; do
  [ -f "fuzz/fuzz_$t.cpp" ] || { echo "fuzz.sh: no fuzz target \"$t\"" >&2; exit 2; }
done

BUILD_DIR=${BUILD_DIR:-build/fuzz}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
CC=${FUZZ_CC:-clang-14}
CXX=${FUZZ_CXX:-clang++-14}
command -v "$CXX" >/dev/null || { echo "fuzz.sh: $CXX is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
LAUNCHER=()
if command -v ccache >/dev/null; then
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

echo "== building the fuzz harnesses in $BUILD_DIR"
cmake -S . -B "$BUILD_DIR" -DKORVEL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" "${LAUNCHER[@]}" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target fuzz_all >"$BUILD_DIR/fuzz-build.log" 2>&1 ||
  { cat "$BUILD_DIR/fuzz-build.log" >&2; echo "fuzz.sh: the harnesses do not build" >&2; exit 1; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
SYMBOLIZER=$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)
[ -n "$SYMBOLIZER" ] && export ASAN_SYMBOLIZER_PATH="$SYMBOLIZER"
# Harnesses make their scratch folders here (in memory where possible: the
# file-based targets spend most of their time in the file system); the whole
# folder goes at the end.
SCRATCH_BASE=${TMPDIR:-/tmp}
[ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ] && SCRATCH_BASE=/dev/shm
SCRATCH=$(mktemp -d "$SCRATCH_BASE/korvel-fuzz-run-XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT
export TMPDIR="$SCRATCH"

LIMITS=(-timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 -max_len=4096)
OPEN_LIST="$ROOT/fuzz/findings/OPEN"
is_open() { [ -f "$OPEN_LIST" ] && grep -qxF "$1" <(sed 's/[[:space:]]*#.*//; /^$/d' "$OPEN_LIST"); }

failed=0
REPORT="$BUILD_DIR/fuzz-report.md"
ROWS=()
for t in "${TARGETS[@]}"; do
  exe="$BUILD_DIR/fuzz/fuzz_$t"
  seeds="$ROOT/fuzz/corpus/$t"
  work="$BUILD_DIR/fuzz-corpus/$t"
  findings="$BUILD_DIR/fuzz-findings/$t"
  log="$BUILD_DIR/fuzz-$t.log"
  mkdir -p "$work" "$findings"
  dict=()
  [ -f "$ROOT/fuzz/dict/$t.dict" ] && dict=(-dict="$ROOT/fuzz/dict/$t.dict")

  # Regression inputs: every seed and every recorded finding, one by one.
  regress_note=""
  for f in "$seeds"/* "$ROOT/fuzz/findings/$t"/*; do
    [ -f "$f" ] || continue
    name="$t/$(basename "$f")"
    if ! "$exe" "${LIMITS[@]}" "$f" >"$BUILD_DIR/fuzz-regression.log" 2>&1; then
      if is_open "$name"; then
        regress_note="$regress_note $(basename "$f")"
        echo "   $name still fails (listed in fuzz/findings/OPEN)"
      else
        echo "== $name FAILS:" >&2
        grep -E 'PROPERTY FAILED|ERROR:|SUMMARY:|#[0-9]+ 0x' "$BUILD_DIR/fuzz-regression.log" | head -20 >&2
        failed=1
      fi
    elif is_open "$name"; then
      echo "   $name passes now: remove it from fuzz/findings/OPEN"
    fi
  done

  if [ $SMOKE -eq 1 ] && [ -n "$regress_note" ]; then
    # Fuzzing would only find the open fault again within seconds.
    echo "== not fuzzing $t in the smoke run: it has open findings (fuzz/findings/OPEN)"
    ROWS+=("| $t | 0 | - | - | - | - | - | open:$regress_note |")
    continue
  fi
  echo "== fuzzing $t for ${TIME}s"
  before=$(find "$findings" -type f | wc -l)
  mode=()
  # The smoke run starts from a fixed seed, so CI fuzzes the same inputs.
  seed=()
  [ $SMOKE -eq 1 ] && seed=(-seed=1)
  [ $KEEP_GOING -eq 1 ] && mode=(-fork=1 -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1)
  set +e
  "$exe" "${LIMITS[@]}" "${dict[@]}" "${mode[@]}" "${seed[@]}" -max_total_time="$TIME" -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" "$seeds" >"$log" 2>&1
  rc=$?
  set -e
  after=$(find "$findings" -type f | wc -l)
  new=$((after - before))
  # Figures: the last status line (#runs ... cov: N ft: N corp: N) and the
  # final statistics.
  status=$(grep -E '^#[0-9]+[:[:space:]].*cov: [0-9]+' "$log" | tail -1 || true)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  [ -n "$execs" ] || execs=$(echo "$status" | sed -n 's/^#\([0-9]*\).*/\1/p')
  cov=$(echo "$status" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
  ft=$(echo "$status" | sed -n 's/.* ft: \([0-9]*\).*/\1/p')
  corp=$(echo "$status" | sed -n 's/.* corp: \([0-9]*\).*/\1/p')
  rate=$(( ${execs:-0} / (TIME > 0 ? TIME : 1) ))
  findings_text="$new"
  if [ "$new" -gt 0 ] || { [ $rc -ne 0 ] && [ $KEEP_GOING -eq 0 ]; }; then
    # The smoke run guards the build and the recorded inputs; a fresh finding
    # of its few random seconds is printed for a developer to record, but does
    # not make CI's result depend on chance.
    if [ $SMOKE -eq 1 ]; then
      echo "   NEW FINDING in the smoke run (record it: fuzz/triage.sh $t); not failing CI on it"
    else
      failed=1
    fi
    [ "$new" -gt 0 ] || findings_text="1 (exit $rc)"
    echo "   FINDING(S) in $t: $new new input(s) in $findings (fuzz/triage.sh $t groups them)"
    grep -a -E 'PROPERTY FAILED|SUMMARY: |runtime error' "$log" | sed -E 's/==[0-9]+==//' | cut -c1-160 | sort | uniq -c | head -10 || true
  fi
  [ -n "$regress_note" ] && findings_text="$findings_text; open:$regress_note"
  echo "   executions ${execs:-?}, coverage ${cov:-?} edges, ${ft:-?} features, corpus ${corp:-?}, findings $findings_text"
  ROWS+=("| $t | $TIME | ${execs:-?} | $rate | ${cov:-?} | ${ft:-?} | ${corp:-?} | $findings_text |")
done

{
  echo "| Target | Seconds | Executions | Exec/s | Coverage (edges) | Features | Corpus | Findings |"
  echo "|---|---:|---:|---:|---:|---:|---:|---|"
  printf '%s\n' "${ROWS[@]}"
} >"$REPORT"
echo
cat "$REPORT"
echo "(table written to $REPORT; inputs that failed are in $BUILD_DIR/fuzz-findings/)"
if [ $failed -ne 0 ]; then
  echo "fuzz.sh: findings or failing regression inputs (see above)" >&2
  exit 1
fi
