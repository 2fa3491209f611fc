#!/usr/bin/env bash
# Runs every test that runs threads of its own (the worker, the downloader,
# the updater, child processes and their readers, the servers of the tests):
# the runtime library's and the components' test programs, built with
# ThreadSanitizer (gcc) in build/tsan (or $BUILD_DIR). Any report fails the
# test that caused it. The window tests are not run here: the toolkit (GTK,
# GLib) starts threads of its own in libraries that are not instrumented, so
# ThreadSanitizer cannot judge them; scripts/test-asan.sh runs them. Tests
# that cannot run under ThreadSanitizer are listed with their reason in
# scripts/sanitizers/tsan-skip.txt. Extra arguments go to ctest (-R ...).
#
#   scripts/test-tsan.sh [ctest arguments]
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
export BUILD_DIR=${BUILD_DIR:-build/tsan}
export SANITIZE_FLAGS="-fsanitize=thread -fno-omit-frame-pointer"
# The test programs bring the tools their tests run; the window's test
# program and the program itself are not built here.
export SANITIZE_TARGETS="kivlib_tests manager_tests"
export SANITIZE_SKIP="$HERE/sanitizers/tsan-skip.txt"
# The window tests carry the label "window".
export SANITIZE_CTEST_ARGS="-LE window"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:history_size=4}
source "$HERE/sanitizers/common.sh"
