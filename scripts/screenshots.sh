#!/usr/bin/env bash
# Takes screenshots of the manager running against the demo world
# (demo/README.md) under a private Xvfb server, into docs/screenshots/:
#   demo-start.png    the screen a few seconds after start (servers fetched,
#                     demo drive scanned, board listed)
#   demo-later.png    the screen some seconds later (the drive software
#                     package downloaded)
# Run it as root (or with sudo) so that the demo drive is mounted.
# Needs: xvfb-run (xvfb, xauth), xwininfo (x11-utils), ImageMagick's import.
#
#   scripts/screenshots.sh [start-demo.sh arguments, e.g. --fresh or -d]
#
# Environment: BUILD_DIR (default build/main); SHOT_DELAY (seconds before the
# first picture, default 6) and SHOT_LATER (seconds before the second, 8).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
export BUILD_DIR=${BUILD_DIR:-build/main}
OUT_DIR="$ROOT/docs/screenshots"
mkdir -p "$OUT_DIR"

if [ ! -x "$BUILD_DIR/app/korvel-manager" ] || [ ! -x "$BUILD_DIR/tools/korvel-demo-server" ]; then
  scripts/build.sh
fi

export ROOT OUT_DIR TITLE="Korvel Manager v1.0.20" SHOT_DELAY=${SHOT_DELAY:-6} SHOT_LATER=${SHOT_LATER:-8}
export DEMO_LOG="$ROOT/build/demo-world-screenshots.log"
# shellcheck disable=SC2016 # the inner script expands its own variables
xvfb-run -a -s '-screen 0 1280x800x24' bash -c '
  set -u
  "$ROOT/demo/start-demo.sh" "$@" >"$DEMO_LOG" 2>&1 &
  demo=$!
  # Stopping start-demo.sh stops the manager, the servers and unmounts.
  trap "kill -TERM $demo 2>/dev/null; wait $demo 2>/dev/null" EXIT
  id=""
  for _ in $(seq 1 300); do
    id=$(xwininfo -name "$TITLE" 2>/dev/null | sed -n "s/.*Window id: \(0x[0-9a-f]*\).*/\1/p")
    [ -n "$id" ] && break
    kill -0 $demo 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$id" ]; then
    echo "screenshots.sh: the window \"$TITLE\" did not appear; demo output:" >&2
    cat "$DEMO_LOG" >&2
    exit 1
  fi
  sleep "$SHOT_DELAY"
  timeout 20 import -silent -window root "$OUT_DIR/demo-start.png"
  echo "$OUT_DIR/demo-start.png"
  sleep "$SHOT_LATER"
  timeout 20 import -silent -window root "$OUT_DIR/demo-later.png"
  echo "$OUT_DIR/demo-later.png"
' screenshots "$@"
echo "demo output: $DEMO_LOG"
