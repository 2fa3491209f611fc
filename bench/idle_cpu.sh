#!/usr/bin/env bash
# Measures what an idle Korvel Manager costs: the program runs under a
# private Xvfb server with nothing to update, no drive, no board selected and
# both servers on a loopback port where nothing listens; after it settled,
# the CPU time of each of its threads is read from /proc (schedstat, in
# nanoseconds) over a measuring period. Target: under 1% of one core in all.
#
#   bench/idle_cpu.sh [BUILD_DIR] [SECONDS]
#
# BUILD_DIR defaults to build/main, SECONDS to 10.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build/main}
SECONDS_TO_MEASURE=${2:-10}
PROGRAM="$(pwd)/$BUILD_DIR/app/korvel-manager"
[ -x "$PROGRAM" ] || { echo "idle_cpu: $PROGRAM is not built" >&2; exit 1; }

HOME_DIR=$(mktemp -d)
trap 'rm -rf "$HOME_DIR"' EXIT
mkdir -p "$HOME_DIR/Documents/KorvelCache"
printf '%s' '{"config_v1":{"UpdateServerUrl":"http://127.0.0.1:9","DiscDatabaseUrl":"http://127.0.0.1:9"}}' \
  >"$HOME_DIR/Documents/KorvelCache/config.json.txt"

export PROGRAM HOME_DIR SECONDS_TO_MEASURE
xvfb-run -a -s '-screen 0 1280x800x24' bash -c '
  HOME="$HOME_DIR" "$PROGRAM" >/dev/null 2>&1 &
  pid=$!
  sleep 5
  declare -A start
  for task in /proc/$pid/task/*; do start[$task]=$(cut -d" " -f1 "$task/schedstat"); done
  sleep "$SECONDS_TO_MEASURE"
  total=0
  for task in /proc/$pid/task/*; do
    now=$(cut -d" " -f1 "$task/schedstat")
    used=$((now - ${start[$task]:-0}))
    total=$((total + used))
    printf "  thread %-8s %-16s %6.3f%% of one core\n" "$(basename "$task")" "$(cat "$task/comm")" \
      "$(echo "$used / 10000000 / $SECONDS_TO_MEASURE" | bc -l)"
  done
  kill $pid
  wait $pid 2>/dev/null
  printf "idle_cpu: the whole program used %.3f%% of one core over %s s (target: under 1%%)\n" \
    "$(echo "$total / 10000000 / $SECONDS_TO_MEASURE" | bc -l)" "$SECONDS_TO_MEASURE"
'
