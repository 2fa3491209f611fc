#!/usr/bin/env bash
# Starts the demo world and runs the manager against it:
#   - korvel-demo-server on 127.0.0.1 (update server and disc database),
#   - a simulated Korvel board (korvel-board-sim) announcing itself to
#     127.0.0.1:2023 and serving its log on 127.0.0.1:2023,
#   - the demo drive image loop-mounted on "build/demo-world/mnt/Korvel Demo
#     Drive" (needs root or sudo; without them the demo runs without a drive),
#   - the manager, with HOME set to the demo home folder so that the user's
#     own settings are never touched.
# When the manager exits (or on Ctrl-C) everything started here is stopped and
# the drive is unmounted.
#
#   demo/start-demo.sh [--fresh] [--no-manager] [manager arguments, e.g. -d]
#
#   --fresh       rebuild the demo world from scratch first
#   --no-manager  start the world only and keep it up until Ctrl-C
#
# Environment: BUILD_DIR (default build/main), DEMO_WORLD (default
# build/demo-world), DEMO_PORT (demo server port, default 0: any free port).
# Everything stays on this machine: all traffic goes to 127.0.0.1.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
export BUILD_DIR=${BUILD_DIR:-build/main}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
WORLD=${DEMO_WORLD:-$ROOT/build/demo-world}
case "$WORLD" in /*) ;; *) WORLD="$ROOT/$WORLD" ;; esac
PORT=${DEMO_PORT:-0}
BOARD_PORT=2023

FRESH=0
RUN_MANAGER=1
MANAGER_ARGS=()
for arg in "$@"; do
  case "$arg" in
    --fresh) FRESH=1 ;;
    --no-manager) RUN_MANAGER=0 ;;
    *) MANAGER_ARGS+=("$arg") ;;
  esac
done

say() { echo "start-demo: $*"; }
die() { echo "start-demo: $*" >&2; exit 1; }

SERVER="$BUILD_DIR/tools/korvel-demo-server"
BOARD_SIM="$BUILD_DIR/tools/korvel-board-sim"
for tool in "$SERVER" "$BOARD_SIM" "$BUILD_DIR/tools/korvel-publish" "$BUILD_DIR/tools/korvel-ldimg" \
            "$BUILD_DIR/app/korvel-manager"; do
  [ -x "$tool" ] || die "$tool is not built (run scripts/build.sh, or set BUILD_DIR)"
done

if [ "$RUN_MANAGER" = 1 ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  die "no display (DISPLAY is not set), so the manager's window cannot open.
On a machine without a screen, run it under a virtual X server, for example
    xvfb-run -a -s '-screen 0 1280x800x24' scripts/run.sh
use scripts/screenshots.sh to take pictures of it, or start only the world
with demo/start-demo.sh --no-manager."
fi

# ------------------------------------------------------------------- cleanup
SERVER_PID=""
BOARD_PID=""
MANAGER_PID=""
MOUNT_POINT="$WORLD/mnt/Korvel Demo Drive"
MOUNTED=0
SUDO=()

is_mounted() {
  # /proc/self/mounts writes a space in a path as \040 and a backslash as
  # \134. (The path goes through the environment: awk -v would decode the
  # escapes again.)
  KORVEL_MOUNT_POINT=$(printf '%s' "$1" | sed 's/\\/\\134/g; s/ /\\040/g') \
    awk '$2 == ENVIRON["KORVEL_MOUNT_POINT"] { found = 1 } END { exit !found }' /proc/self/mounts
}

unmount_drive() {
  is_mounted "$MOUNT_POINT" || return 0
  if "${SUDO[@]}" umount "$MOUNT_POINT" 2>/dev/null || "${SUDO[@]}" umount -l "$MOUNT_POINT"; then
    say "unmounted the demo drive"
    return 0
  fi
  echo "start-demo: could not unmount \"$MOUNT_POINT\"" >&2
  return 1
}

# shellcheck disable=SC2317 # run from the exit trap
stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# shellcheck disable=SC2317 # run from the exit trap
cleanup() {
  trap - EXIT INT TERM
  set +e
  stop_pid "$MANAGER_PID"
  stop_pid "$BOARD_PID"
  stop_pid "$SERVER_PID"
  [ "$MOUNTED" = 1 ] && unmount_drive
  say "demo stopped"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A drive left mounted by an interrupted demo is unmounted first (and mounted
# afresh below); --fresh then starts the world over before anything uses it.
if [ "$(id -u)" -ne 0 ] && is_mounted "$MOUNT_POINT" && command -v sudo >/dev/null 2>&1; then
  SUDO=(sudo)
fi
unmount_drive || die "the demo drive is still mounted on \"$MOUNT_POINT\""
if [ "$FRESH" = 1 ] && [ -d "$WORLD" ]; then
  # Only ever remove a folder that make-world.sh made.
  [ -d "$WORLD/served" ] || [ -f "$WORLD/drive.img" ] ||
    die "$WORLD does not look like a demo world; not removing it"
  say "removing the old world in $WORLD"
  rm -rf "$WORLD"
fi

# ------------------------------------------------------------- demo server
mkdir -p "$WORLD/served" "$WORLD/logs"
rm -f "$WORLD/server.port"
"$SERVER" --root "$WORLD/served" --port "$PORT" --port-file "$WORLD/server.port" \
  >"$WORLD/logs/server.out" 2>"$WORLD/logs/server.log" &
SERVER_PID=$!
for _ in $(seq 1 50); do
  [ -s "$WORLD/server.port" ] && break
  kill -0 "$SERVER_PID" 2>/dev/null || break
  sleep 0.1
done
[ -s "$WORLD/server.port" ] || die "the demo server did not start: $(cat "$WORLD/logs/server.log")"
PORT=$(cat "$WORLD/server.port")
say "demo server on http://127.0.0.1:$PORT/ (requests are logged in $WORLD/logs/server.log)"

# ------------------------------------------------------------- the world
"$ROOT/demo/make-world.sh" --world "$WORLD" --port "$PORT"

# ------------------------------------------------------------- the board
# The manager connects to a board's log on port 2023 of the address its
# datagrams come from. Every simulated board here sends from 127.0.0.1, so
# they would all be one board to the manager: the demo runs one.
cat >"$WORLD/work/board-log.txt" <<'EOF'
Korvel board (simulated) - boot log
Firmware 2.0.0 demo, drive software found on USB drive
Player interface: LD-V1000 on the edge connector
Waiting for the game to start...
EOF
"$BOARD_SIM" --to 127.0.0.1 --port 2023 --interval 1000 \
  --log-address 127.0.0.1 --log-port "$BOARD_PORT" --log-file "$WORLD/work/board-log.txt" \
  --log-interval 1500 >"$WORLD/logs/board.out" 2>&1 &
BOARD_PID=$!
sleep 0.3
if kill -0 "$BOARD_PID" 2>/dev/null; then
  say "simulated board at 127.0.0.1 (announces to UDP 127.0.0.1:2023, log on TCP 127.0.0.1:$BOARD_PORT)"
else
  BOARD_PID=""
  echo "start-demo: the simulated board did not start (is TCP port $BOARD_PORT taken?):" >&2
  sed 's/^/  /' "$WORLD/logs/board.out" >&2
fi

# ------------------------------------------------------------- the drive
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    SUDO=(sudo -n)
  elif command -v sudo >/dev/null 2>&1 && [ -t 0 ]; then
    say "mounting the demo drive needs root; sudo may ask for your password"
    sudo -v && SUDO=(sudo)
  fi
fi
if [ "$(id -u)" -eq 0 ] || [ "${#SUDO[@]}" -gt 0 ]; then
  mkdir -p "$MOUNT_POINT"
  if "${SUDO[@]}" mount -o loop "$WORLD/drive.img" "$MOUNT_POINT"; then
    MOUNTED=1
    say "demo drive mounted on \"$MOUNT_POINT\""
  else
    echo "start-demo: the demo drive could not be mounted (no loop devices?); carrying on without it" >&2
  fi
else
  echo "start-demo: NOT mounting the demo drive: loop mounts need root (run as root or with sudo)." >&2
  echo "start-demo: the manager will show no drive; the servers and the board still work." >&2
fi

# ------------------------------------------------------------- the manager
if [ "$RUN_MANAGER" = 0 ]; then
  say "world is up; settings for a manager: HOME=$WORLD/home. Press Ctrl-C to stop."
  while kill -0 "$SERVER_PID" 2>/dev/null; do sleep 1; done
  exit 0
fi

PROGRAM="$WORLD/program/korvel-manager"
say "starting the manager: HOME=$WORLD/home $PROGRAM ${MANAGER_ARGS[*]}"
HOME="$WORLD/home" "$PROGRAM" "${MANAGER_ARGS[@]}" &
MANAGER_PID=$!
status=0
wait "$MANAGER_PID" || status=$?
MANAGER_PID=""

# A manager that installs an update at exit starts its update.sh, which
# waits for it to exit, swaps the new program folder in and restarts the
# manager from there: keep the world up while that runs.
UPDATE_SCRIPT="$WORLD/home/Documents/KorvelCache/update_manager/update.sh"
# The processes that have `$1` as one of their arguments (or as their program).
pids_of() {
  local proc found=""
  for proc in /proc/[0-9]*; do
    if [ "$(readlink "$proc/exe" 2>/dev/null)" = "$1" ] ||
       tr '\0' '\n' <"$proc/cmdline" 2>/dev/null | grep -qxF -- "$1"; then
      found="$found ${proc#/proc/}"
    fi
  done
  echo "$found"
}
updater=$(pids_of "$UPDATE_SCRIPT")
if [ -n "$updater" ]; then
  say "the manager is installing its update"
  for pid in $updater; do
    while kill -0 "$pid" 2>/dev/null; do sleep 0.2; done
  done
  for pid in $(pids_of "$PROGRAM"); do
    say "the updated manager runs (process $pid); the world stays up until it exits"
    while kill -0 "$pid" 2>/dev/null; do sleep 1; done
  done
fi
exit "$status"
