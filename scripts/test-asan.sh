#!/usr/bin/env bash
# Runs the whole test suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer (gcc), LeakSanitizer on, in build/asan (or
# $BUILD_DIR). Any report fails the test that caused it. The toolkit's own
# allocations that live as long as the process are suppressed by
# scripts/sanitizers/lsan.supp, which names only those libraries; tests that
# cannot run under AddressSanitizer are listed with their reason in
# scripts/sanitizers/asan-skip.txt. Extra arguments go to ctest (-R ...).
#
#   scripts/test-asan.sh [ctest arguments]
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
export BUILD_DIR=${BUILD_DIR:-build/asan}
export SANITIZE_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
export SANITIZE_TARGETS="all"
export SANITIZE_SKIP="$HERE/sanitizers/asan-skip.txt"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$HERE/sanitizers/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
source "$HERE/sanitizers/common.sh"
