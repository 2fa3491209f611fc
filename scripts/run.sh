#!/usr/bin/env bash
# Installs the dependencies, builds the manager and its tools (not the test
# suite) and starts the manager against the local demo world
# (demo/README.md): nginx on 127.0.0.1 as update server and disc database, a
# simulated Korvel board and, when run as root or with sudo, a loop-mounted
# demo drive. The manager runs with a demo home folder, so your own settings
# are never touched.
#
#   scripts/run.sh [--headless] [demo options] [manager options]
#
#   --headless         no screen needed: run the demo under a virtual X server
#                      (Xvfb) for DEMO_SECONDS seconds (default 20), save
#                      screenshots under the demo world's screenshots/ folder
#                      and print what the demo did
#   --fresh, --manager-update, --slow, --no-manager
#                      see demo/start-demo.sh
#   -d                 the manager uses development builds
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

HEADLESS=0
ARGS=()
for arg in "$@"; do
  case "$arg" in
    --headless) HEADLESS=1 ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) ARGS+=("$arg") ;;
  esac
done
NO_MANAGER=0
for arg in "${ARGS[@]}"; do [ "$arg" = --no-manager ] && NO_MANAGER=1; done

# Before anything slow: the window needs a screen.
if [ "$HEADLESS" = 0 ] && [ "$NO_MANAGER" = 0 ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display (DISPLAY is not set), so the manager's window cannot open." >&2
  echo "run.sh: use scripts/run.sh --headless to run the demo under a virtual X server and save" >&2
  echo "run.sh: screenshots, or scripts/run.sh --no-manager to start only the demo world." >&2
  exit 1
fi

scripts/install-deps.sh

# The program and the tools the demo uses; the test suite is built by
# scripts/test.sh.
export BUILD_DIR=${BUILD_DIR:-build/main}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" \
  --target korvel-manager korvel-publish korvel-ldimg korvel-board-sim

if [ "$HEADLESS" = 0 ]; then
  exec demo/start-demo.sh "${ARGS[@]}"
fi

# ---------------------------------------------------------------- headless
WORLD=${DEMO_WORLD:-$ROOT/build/demo-world}
case "$WORLD" in /*) ;; *) WORLD="$ROOT/$WORLD" ;; esac
export DEMO_WORLD=$WORLD
SECONDS_UP=${DEMO_SECONDS:-20}
SHOTS="$WORLD/screenshots"
mkdir -p "$SHOTS" "$WORLD/logs"
rm -f "$SHOTS"/*.png
export ROOT SHOTS SECONDS_UP
xvfb-run -a -s '-screen 0 1280x800x24' bash -c '
  set -u
  say() { echo "run.sh: $*"; }
  demo/start-demo.sh "$@" >"$DEMO_WORLD/logs/demo.out" 2>&1 &
  demo=$!
  trap "kill -TERM $demo 2>/dev/null; wait $demo 2>/dev/null" EXIT
  titles() { xwininfo -root -tree 2>/dev/null | sed -n "s/^ *0x[0-9a-f]* \"\(Korvel Manager[^\"]*\)\".*/\1/p" | sort -u; }
  window() { xwininfo -root -tree 2>/dev/null | sed -n "s/^ *\(0x[0-9a-f]*\) \"Korvel Manager[^\"]*\".*/\1/p" | head -n 1; }
  id=""
  for _ in $(seq 1 1200); do
    id=$(window)
    [ -n "$id" ] && break
    kill -0 $demo 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$id" ]; then
    say "the manager window did not appear; the demo said:"
    sed "s/^/  /" "$DEMO_WORLD/logs/demo.out"
    exit 1
  fi
  # The pointer away from the window: no tool tips in the pictures.
  python3 - <<PY
import ctypes
x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XDefaultRootWindow.restype = ctypes.c_ulong
display = ctypes.c_void_p(x11.XOpenDisplay(None))
root = x11.XDefaultRootWindow(display)
x11.XWarpPointer(display, 0, ctypes.c_ulong(root), 0, 0, 0, 0, 1, 1)
x11.XCloseDisplay(display)
PY
  seen=""
  shot=0
  end=$((SECONDS + SECONDS_UP))
  while [ "$SECONDS" -lt "$end" ] && kill -0 $demo 2>/dev/null; do
    sleep 5
    id=$(window)
    [ -n "$id" ] || continue
    shot=$((shot + 1))
    timeout 20 import -silent -window "$id" "$SHOTS/demo-$shot.png" 2>/dev/null && seen="$seen $SHOTS/demo-$shot.png"
  done
  say "window titles seen: $(titles | tr "\n" ";" | sed "s/;$//; s/;/; /g")"
  say "screenshots:$seen"
  manifest="$DEMO_WORLD/mnt/Korvel Demo Drive/korvel/manifest.json.txt"
  if [ -r "$manifest" ]; then
    say "demo drive: drive software $(tr -d "\n\t " <"$manifest" | sed "s/.*\"major\":\([0-9]*\),\"minor\":\([0-9]*\),\"build\":\([0-9]*\).*/\1.\2.\3/")"
  fi
  say "requests the server answered:"
  awk "{ print \"  \" \$6, \$7, \$9 }" "$DEMO_WORLD/logs/server.log" 2>/dev/null | tr -d "\"" | sort | uniq -c
  kill -TERM $demo 2>/dev/null
  wait $demo 2>/dev/null
  trap - EXIT
  say "the demo said:"
  sed "s/^/  /" "$DEMO_WORLD/logs/demo.out"
' run-headless "${ARGS[@]}"
