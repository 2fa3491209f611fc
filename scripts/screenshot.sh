#!/usr/bin/env bash
# Takes a screenshot of the manager's main window under a private Xvfb server
# and writes it to docs/window.png (or the path given as the first argument).
# The manager runs with a throw-away home folder whose settings point both
# servers at a closed port on 127.0.0.1, so nothing leaves the machine and the
# user's own settings are never touched.
# Needs: xvfb-run (xvfb, xauth), xwininfo (x11-utils) and ImageMagick's import.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
OUT=${1:-docs/window.png}
case "$OUT" in /*) ;; *) OUT="$ROOT/$OUT" ;; esac
BUILD_DIR=${BUILD_DIR:-build/main}
PROGRAM="$ROOT/$BUILD_DIR/app/korvel-manager"

if [ ! -x "$PROGRAM" ]; then
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} >/dev/null
  cmake --build "$BUILD_DIR" --target korvel-manager -j"$(nproc)"
fi

HOME_DIR=$(mktemp -d)
trap 'rm -rf "$HOME_DIR"' EXIT
mkdir -p "$HOME_DIR/Documents/KorvelCache"
printf '{"config_v1":{"UpdateServerUrl":"http://127.0.0.1:9","DiscDatabaseUrl":"http://127.0.0.1:9"}}' \
  >"$HOME_DIR/Documents/KorvelCache/config.json.txt"
mkdir -p "$(dirname "$OUT")"

# Runs inside the X server: start the manager, wait for its window, grab it.
# The window's title names the version the program was built as.
TITLE=$("$PROGRAM" --version)
export PROGRAM OUT HOME_DIR TITLE
xvfb-run -a -s '-screen 0 1280x800x24' bash -c '
  HOME="$HOME_DIR" "$PROGRAM" &
  pid=$!
  trap "kill $pid 2>/dev/null || true" EXIT
  id=""
  for _ in $(seq 1 100); do
    id=$(xwininfo -name "$TITLE" 2>/dev/null | sed -n "s/.*Window id: \(0x[0-9a-f]*\).*/\1/p")
    [ -n "$id" ] && break
    sleep 0.1
  done
  if [ -z "$id" ]; then
    echo "screenshot.sh: the window \"$TITLE\" did not appear" >&2
    exit 1
  fi
  sleep 2 # let the window finish drawing
  timeout 20 import -silent -window "$id" "$OUT"
'
echo "$OUT"
