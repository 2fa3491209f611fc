#!/usr/bin/env bash
# Takes pictures of the main window under a private Xvfb server, into
# docs/screenshots/:
#   window-empty.png    a first start with nothing to find: the demo's servers
#                       answer, but there is no drive and no board (the
#                       sidebar says what it is doing)
#   window-drive.png    the demo world (demo/README.md): the demo drive selected
#                       with its disc list, the board in the sidebar, the
#                       updates area offering the published updates
#   window-updates.png  the same window with the updates area expanded (a
#                       pointer click on its image, sent through XTest)
#   window-board.png    the demo drive unplugged (unmounted): the board is
#                       selected and its log is shown
#   window-download.png the demo with a newer manager published, served
#                       slowly: after "Update all" the download and its gauge
#   window-restarting.png  the same, once the download is done: the window
#                       says that the manager restarts to finish its update
#   window-updated.png  the new manager that update.sh started: its title names
#                       the new version and it says that it was updated
# Run it as root (or with sudo) so that the demo drive can be mounted and
# unplugged. Needs: xvfb-run (xvfb, xauth), xwininfo (x11-utils),
# ImageMagick's import, python3 and libXtst (for the click).
#
#   scripts/screenshots.sh
#
# Environment: BUILD_DIR (default build/main); DEMO_WORLD (default
# /tmp/korvel-demo, a fresh world of its own, so that a demo running at the
# same time keeps its drive and no folder of the developer's shows in the
# pictures).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
export BUILD_DIR=${BUILD_DIR:-build/main}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
export DEMO_WORLD=${DEMO_WORLD:-/tmp/korvel-demo}
OUT_DIR="$ROOT/docs/screenshots"
mkdir -p "$OUT_DIR"

if [ ! -x "$BUILD_DIR/app/korvel-manager" ] || [ ! -x "$BUILD_DIR/tools/korvel-board-sim" ]; then
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
  cmake --build "$BUILD_DIR" -j"$(nproc)" --target korvel-manager korvel-publish korvel-ldimg korvel-board-sim
fi

if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
else
  SUDO=""
fi

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
# The window's title names the version the program was built as.
TITLE=$("$BUILD_DIR/app/korvel-manager" --version)
export ROOT OUT_DIR WORK SUDO TITLE

xvfb-run -a -s '-screen 0 1280x800x24' bash -c '
  set -u
  say() { echo "window-screenshots: $*"; }

  # The id of the window titled $TITLE, waiting up to $2 seconds (default
  # 30) while $1 runs.
  window_id() {
    local id=""
    for _ in $(seq 1 $((${2:-30} * 10))); do
      id=$(xwininfo -name "$TITLE" 2>/dev/null | sed -n "s/.*Window id: \(0x[0-9a-f]*\).*/\1/p")
      [ -n "$id" ] && break
      kill -0 "$1" 2>/dev/null || break
      sleep 0.1
    done
    echo "$id"
  }

  # "id title" of a manager window titled otherwise than $TITLE, waiting up
  # to 60 s.
  other_window() {
    local found=""
    for _ in $(seq 1 600); do
      found=$(xwininfo -root -tree 2>/dev/null |
        sed -n "s/^ *\(0x[0-9a-f]*\) \"\(Korvel Manager v[^\"]*\)\".*/\1 \2/p" |
        grep -vF " $TITLE" | head -n 1)
      [ -n "$found" ] && break
      sleep 0.1
    done
    echo "$found"
  }

  # Clicks at ($2, $3) inside window $1 with the XTest extension.
  click() {
    local x y
    x=$(xwininfo -id "$1" | sed -n "s/.*Absolute upper-left X: *//p")
    y=$(xwininfo -id "$1" | sed -n "s/.*Absolute upper-left Y: *//p")
    python3 - $((x + $2)) $((y + $3)) <<PY
import ctypes, sys
x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
display = ctypes.c_void_p(x11.XOpenDisplay(None))
xtst.XTestFakeMotionEvent(display, -1, int(sys.argv[1]), int(sys.argv[2]), 0)
xtst.XTestFakeButtonEvent(display, 1, 1, 0)
xtst.XTestFakeButtonEvent(display, 1, 0, 30)
x11.XFlush(display)
x11.XCloseDisplay(display)
PY
  }

  # The pointer to the screen corner: no tool tip in the pictures.
  pointer_away() {
    python3 - <<PY
import ctypes
x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
display = ctypes.c_void_p(x11.XOpenDisplay(None))
xtst.XTestFakeMotionEvent(display, -1, 1, 1, 0)
x11.XFlush(display)
x11.XCloseDisplay(display)
PY
  }
  pointer_away

  shoot() {
    timeout 20 import -silent -window "$1" "$OUT_DIR/$2"
    say "$OUT_DIR/$2"
  }

  # 1. Nothing to find: a fresh world served by nginx, but no drive and no
  # board, and a first start of the manager (an empty home).
  . "$ROOT/demo/nginx.sh"
  port=$(python3 -c "import socket; s = socket.socket(); s.bind((\"127.0.0.1\", 0)); print(s.getsockname()[1])")
  "$ROOT/demo/make-world.sh" --world "$DEMO_WORLD" --port "$port" --fresh >"$WORK/world.log" 2>&1 ||
    { say "the demo world could not be made:"; cat "$WORK/world.log" >&2; exit 1; }
  nginx_write_config "$WORK/nginx" "$DEMO_WORLD/served" "$port" "$WORK/nginx-logs"
  nginx_start "$WORK/nginx" "$WORK/nginx-logs" ||
    { say "nginx did not start:"; cat "$WORK/nginx-logs/nginx-error.log" >&2; exit 1; }
  home="$WORK/empty-home"
  mkdir -p "$home/Documents/KorvelCache"
  printf "%s" "{\"config_v1\":{\"UpdateServerUrl\":\"http://127.0.0.1:$port\",\"DiscDatabaseUrl\":\"http://127.0.0.1:$port\"}}" \
    >"$home/Documents/KorvelCache/config.json.txt"
  HOME="$home" "$BUILD_DIR/app/korvel-manager" >"$WORK/empty.log" 2>&1 &
  manager=$!
  id=$(window_id $manager)
  if [ -z "$id" ]; then
    say "the window did not appear:"; cat "$WORK/empty.log" >&2; nginx_stop; exit 1
  fi
  sleep 4
  shoot "$id" window-empty.png
  kill $manager; wait $manager 2>/dev/null
  nginx_stop

  # 2. The demo world: drive, board, servers.
  "$ROOT/demo/start-demo.sh" >"$WORK/demo.log" 2>&1 &
  demo=$!
  trap "kill -TERM $demo 2>/dev/null; wait $demo 2>/dev/null" EXIT
  id=$(window_id $demo)
  if [ -z "$id" ]; then
    say "the demo window did not appear:"; cat "$WORK/demo.log" >&2; exit 1
  fi
  sleep 8
  shoot "$id" window-drive.png
  # The expand image sits at the left end of the updates area, which is the
  # first area of the right column while there are no errors.
  click "$id" 220 43
  sleep 1
  shoot "$id" window-updates.png
  click "$id" 220 43

  # 3. Unplug the drive: the manager selects the board and shows its log.
  mount_point="$DEMO_WORLD/mnt/Korvel Demo Drive"
  if $SUDO umount "$mount_point" 2>/dev/null || $SUDO umount -l "$mount_point"; then
    sleep 7
    shoot "$id" window-board.png
  else
    say "could not unmount the demo drive; no picture of the board"
  fi

  # 4. The self-update (the first run builds the newer manager: minutes).
  kill -TERM $demo 2>/dev/null; wait $demo 2>/dev/null
  # The server sends at 1 MB/s, so the download of the new manager (about
  # 7 MB) can be seen with its gauge.
  DEMO_SLOW_RATE=1m "$ROOT/demo/start-demo.sh" --manager-update --slow >"$WORK/demo-update.log" 2>&1 &
  demo=$!
  trap "kill -TERM $demo 2>/dev/null; wait $demo 2>/dev/null" EXIT
  id=$(window_id $demo 900)
  if [ -z "$id" ]; then
    say "the demo window did not appear:"; cat "$WORK/demo-update.log" >&2; exit 1
  fi
  sleep 8
  # "Update all" sits at the right end of the updates area.
  click "$id" 938 51
  pointer_away
  sleep 2.5
  shoot "$id" window-download.png
  # The restart notice stays 2 s before the window closes itself: the last
  # picture taken while the window is still there shows it.
  tmp_shot="$WORK/restarting.png"
  for _ in $(seq 1 200); do
    xwininfo -id "$id" >/dev/null 2>&1 || break
    timeout 20 import -silent -window "$id" "$tmp_shot.new" 2>/dev/null && xwininfo -id "$id" >/dev/null 2>&1 &&
      mv "$tmp_shot.new" "$tmp_shot"
    sleep 0.2
  done
  if [ -f "$tmp_shot" ]; then
    cp "$tmp_shot" "$OUT_DIR/window-restarting.png"
    say "$OUT_DIR/window-restarting.png"
  fi
  new=$(other_window)
  if [ -z "$new" ]; then
    say "no manager of a new version appeared:"; cat "$WORK/demo-update.log" >&2; exit 1
  fi
  sleep 6
  shoot "${new%% *}" window-updated.png
'
