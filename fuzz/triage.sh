#!/usr/bin/env bash
# Groups the inputs a fuzz run saved by what they break: reruns each input
# under its harness and prints, per kind of failure (the property message or
# the sanitizer's summary, with the first frame in project code), how many
# inputs show it and the smallest of them.
#
#   fuzz/triage.sh [TARGET ...]      (default: every target with findings)
# Environment: BUILD_DIR (default build/fuzz), as for scripts/fuzz.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${BUILD_DIR:-build/fuzz}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
SYMBOLIZER=$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)
[ -n "$SYMBOLIZER" ] && export ASAN_SYMBOLIZER_PATH="$SYMBOLIZER"
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/korvel-fuzz-triage-XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT
export TMPDIR="$SCRATCH"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in "$BUILD_DIR"/fuzz-findings/*/; do
    [ -n "$(ls -A "$d" 2>/dev/null)" ] && targets+=("$(basename "$d")")
  done
fi
for t in "${targets[@]}"; do
  exe="$BUILD_DIR/fuzz/fuzz_$t"
  echo "== $t"
  declare -A count=() smallest=() size=()
  for f in "$BUILD_DIR/fuzz-findings/$t"/*; do
    [ -f "$f" ] || continue
    out=$("$exe" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 "$f" 2>&1 || true)
    kind=$(echo "$out" | grep -a -m1 -E 'PROPERTY FAILED|SUMMARY: (AddressSanitizer|UndefinedBehaviorSanitizer|LeakSanitizer)|ERROR: libFuzzer: (out-of-memory|timeout)|runtime error' |
      sed -E 's/==[0-9]+==//; s/[0-9]+ bytes/N bytes/g; s/(became|changed at) .*/\1 .../; s/ \([^)]*\)//g; s/"[^"]*"/"..."/g' | cut -c1-110 || true)
    frame=$(echo "$out" | grep -a -E '#[0-9]+ 0x[0-9a-f]+ in .*(kivlib|manager_lib|app)/' | head -1 | sed -E 's/.* in ([^ ]+) .*\/(kivlib|manager_lib|app)\/([^ ]+).*/\1 \2\/\3/' || true)
    [ -n "$kind" ] || kind="(passes now)"
    key="$kind${frame:+ @ $frame}"
    count[$key]=$(( ${count[$key]:-0} + 1 ))
    s=$(stat -c %s "$f")
    if [ -z "${size[$key]:-}" ] || [ "$s" -lt "${size[$key]}" ]; then size[$key]=$s; smallest[$key]=$f; fi
  done
  for key in "${!count[@]}"; do
    echo "   ${count[$key]} x $key"
    echo "       smallest: ${smallest[$key]} (${size[$key]} bytes)"
  done
  unset count smallest size
done
