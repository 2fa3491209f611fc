#!/usr/bin/env bash
# Starts the demo world and runs the manager against it:
#   - nginx (Debian's) on 127.0.0.1, as you, with its configuration, pid
#     file, logs and temporary folders under the demo world: the update
#     server and the disc database,
#   - a simulated Korvel board (korvel-board-sim) announcing itself to
#     127.0.0.1:2023 and serving its log on 127.0.0.1:2023,
#   - the demo drive image loop-mounted on "build/demo-world/mnt/Korvel Demo
#     Drive" (needs root or sudo; without them the demo runs without a drive),
#   - the manager, with HOME set to the demo home folder so that the user's
#     own settings are never touched.
# The world stays up while a manager of the demo runs, also one that its
# self-update restarted. When the last one exits, or on Ctrl-C, everything
# started here is stopped and the drive is unmounted.
#
#   demo/start-demo.sh [--fresh] [--no-manager] [--manager-update] [--slow]
#                      [manager arguments, e.g. -d]
#
#   --fresh           rebuild the demo world from scratch first
#   --no-manager      start the world only and keep it up until Ctrl-C
#   --manager-update  also publish a newer manager (built from these sources
#                     with the next version number), so that "Update all"
#                     updates the manager itself
#   --slow            the server sends downloads slowly (DEMO_SLOW_RATE bytes a
#                     second, default 200k), so progress and Cancel can be seen
#
# Environment: BUILD_DIR (default build/main), DEMO_WORLD (default
# build/demo-world), DEMO_PORT (server port, default 0: any free port),
# DEMO_SLOW_RATE. Everything stays on this machine: all traffic goes to
# 127.0.0.1.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
export BUILD_DIR=${BUILD_DIR:-build/main}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
WORLD=${DEMO_WORLD:-$ROOT/build/demo-world}
case "$WORLD" in /*) ;; *) WORLD="$ROOT/$WORLD" ;; esac
PORT=${DEMO_PORT:-0}
BOARD_PORT=2023
SLOW_RATE=${DEMO_SLOW_RATE:-200k}

FRESH=0
RUN_MANAGER=1
WORLD_ARGS=()
RATE=0
MANAGER_ARGS=()
for arg in "$@"; do
  case "$arg" in
    --fresh) FRESH=1 ;;
    --no-manager) RUN_MANAGER=0 ;;
    --manager-update) WORLD_ARGS+=(--manager-update) ;;
    --slow) RATE=$SLOW_RATE ;;
    -h|--help) sed -n '2,30p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) MANAGER_ARGS+=("$arg") ;;
  esac
done

say() { echo "start-demo: $*"; }
die() { echo "start-demo: $*" >&2; exit 1; }

# shellcheck source=demo/nginx.sh
. "$ROOT/demo/nginx.sh"

BOARD_SIM="$BUILD_DIR/tools/korvel-board-sim"
for tool in "$BOARD_SIM" "$BUILD_DIR/tools/korvel-publish" "$BUILD_DIR/tools/korvel-ldimg" \
            "$BUILD_DIR/app/korvel-manager"; do
  [ -x "$tool" ] || die "$tool is not built (run scripts/build.sh, or set BUILD_DIR)"
done
nginx_binary >/dev/null || die "nginx is not installed (Debian package nginx; run scripts/install-deps.sh)"

if [ "$RUN_MANAGER" = 1 ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  die "no display (DISPLAY is not set), so the manager's window cannot open.
On a machine without a screen, use scripts/run.sh --headless (it runs the demo
under a virtual X server and saves screenshots), or start only the world with
demo/start-demo.sh --no-manager."
fi

# ------------------------------------------------------------------- cleanup
BOARD_PID=""
MANAGER_PID=""
MOUNT_POINT="$WORLD/mnt/Korvel Demo Drive"
MOUNTED=0
SUDO=()
PROGRAM_DIR="$WORLD/program"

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

# The processes of the demo's managers: a manager run from the demo's program
# folder (also one whose folder the self-update moved aside), the update
# script in the demo home that installs a manager update, and the relaunch
# it starts in the program folder. Prints their ids.
demo_manager_pids() {
  local proc pid exe cwd arg
  for proc in /proc/[0-9]*; do
    pid=${proc#/proc/}
    [ "$pid" = "$$" ] && continue
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    case "$exe" in
      "$PROGRAM_DIR"/korvel-manager* | "$PROGRAM_DIR".*/korvel-manager*)
        echo "$pid"; continue ;;
      */korvel-manager | */nohup)
        cwd=$(readlink "$proc/cwd" 2>/dev/null) || continue
        [ "$cwd" = "$PROGRAM_DIR" ] && echo "$pid"
        continue ;;
      */bash | */sh | */dash) ;;
      *) continue ;;
    esac
    # (The process may be gone: its standard error goes first.)
    while IFS= read -r -d '' arg; do
      case "$arg" in "$WORLD/home/"*/update.sh) echo "$pid"; break ;; esac
    done 2>/dev/null <"$proc/cmdline" || true
  done
}

# Waits (up to 5 s) for the process to end after TERM, then kills it.
stop_pid() {
  local pid=$1 _
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  { wait "$pid"; } 2>/dev/null || true
}

# shellcheck disable=SC2317 # run from the exit trap
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  set +e
  stop_pid "$MANAGER_PID"
  local pid
  for pid in $(demo_manager_pids); do stop_pid "$pid"; done
  stop_pid "$BOARD_PID"
  nginx_stop
  [ "$MOUNTED" = 1 ] && unmount_drive
  say "demo stopped"
  exit "$status"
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
if [ -n "$(demo_manager_pids)" ]; then
  die "a manager of this demo world still runs; close it first"
fi
if [ "$FRESH" = 1 ] && [ -d "$WORLD" ]; then
  # Only ever remove a folder that make-world.sh made.
  [ -d "$WORLD/served" ] || [ -f "$WORLD/drive.img" ] ||
    die "$WORLD does not look like a demo world; not removing it"
  say "removing the old world in $WORLD"
  rm -rf "$WORLD"
fi

# ------------------------------------------------------------- the world
# A free port on 127.0.0.1 (unless DEMO_PORT names one).
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
[ "$PORT" != 0 ] || PORT=$(free_port)
mkdir -p "$WORLD/logs"
: >"$WORLD/logs/server.log"
"$ROOT/demo/make-world.sh" --world "$WORLD" --port "$PORT" "${WORLD_ARGS[@]}"

# ------------------------------------------------------------- the server
NGINX_DIR="$WORLD/nginx"
for attempt in 1 2 3; do
  nginx_write_config "$NGINX_DIR" "$WORLD/served" "$PORT" "$WORLD/logs" "$RATE"
  nginx_start "$NGINX_DIR" "$WORLD/logs" && break
  # Another program took the port meanwhile: take another one, unless the
  # port was asked for.
  if [ "${DEMO_PORT:-0}" != 0 ] || [ "$attempt" = 3 ]; then
    die "nginx did not start on 127.0.0.1:$PORT: $(cat "$WORLD/logs/nginx-error.log")"
  fi
  PORT=$(free_port)
  "$ROOT/demo/make-world.sh" --world "$WORLD" --port "$PORT" "${WORLD_ARGS[@]}" >/dev/null
done
if [ "$RATE" = 0 ]; then
  say "nginx serves $WORLD/served on http://127.0.0.1:$PORT/"
else
  say "nginx serves $WORLD/served on http://127.0.0.1:$PORT/ (downloads limited to $RATE bytes/s)"
fi
say "(requests are logged in $WORLD/logs/server.log)"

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
  --log-interval 1500 </dev/null >"$WORLD/logs/board.out" 2>&1 &
BOARD_PID=$!
sleep 0.3
if kill -0 "$BOARD_PID" 2>/dev/null; then
  say "simulated board at 127.0.0.1 (announces to UDP 127.0.0.1:2023, log on TCP 127.0.0.1:$BOARD_PORT)"
else
  { wait "$BOARD_PID"; } 2>/dev/null || true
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
  while kill -0 "$NGINX_PID" 2>/dev/null; do sleep 0.5; done
  die "nginx stopped; see $WORLD/logs/nginx-error.log"
fi

PROGRAM="$PROGRAM_DIR/korvel-manager"
say "starting the manager: HOME=$WORLD/home $PROGRAM ${MANAGER_ARGS[*]}"
HOME="$WORLD/home" "$PROGRAM" "${MANAGER_ARGS[@]}" &
MANAGER_PID=$!
status=0
wait "$MANAGER_PID" || status=$?
MANAGER_PID=""

# A manager that installs its own update at exit starts update.sh, which
# waits for it to exit, swaps the new program folder in and starts the new
# manager from there: the world stays up while any of them runs. (Two looks
# in a row must find none: between the script and the manager it starts
# there is a moment with neither.)
quiet=0
announced=""
while [ "$quiet" -lt 2 ]; do
  pids=$(demo_manager_pids)
  if [ -z "$pids" ]; then
    quiet=$((quiet + 1))
  else
    quiet=0
    if [ "$pids" != "$announced" ]; then
      say "a manager of the demo still runs (process $(echo $pids | tr ' ' ',')); the world stays up until it exits"
      announced=$pids
    fi
  fi
  sleep 0.5
done
exit "$status"
