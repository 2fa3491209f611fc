#!/usr/bin/env bash
# The demo world comes up and goes away cleanly, in a world folder of its own:
#   1. world only: nginx serves the update tree on 127.0.0.1 as the invoking
#      user, with ETag and Last-Modified and the conditional replies the
#      manager relies on; Ctrl-C stops everything;
#   2. the same once more (a second start after a first one);
#   3. with a manager (needs a display): the world stays up while a manager
#      started from the demo's program folder runs, as update.sh starts the
#      new one after a self-update, and goes away after the last one ends;
#   4. Ctrl-C while the world is still being made;
#   5. "Update all" in the window (needs a display and root for the drive)
#      installs the published drive software on the demo drive;
#   6. only with KORVEL_DEMO_SELF_UPDATE=1 (it builds a second manager):
#      --manager-update, "Update all": the window closes, update.sh swaps the
#      demo's program folder and the new version starts.
# After each run: no mount, no loop device on the drive image, no process of
# the demo left, and no error lines from the script. Nothing is written to
# HOME (the demo's manager has a home of its own).
#
#   tests/demo/demo_test.sh <source folder> <build folder>
#
# Exits 77 (skipped) without nginx. Without root the drive is not mounted and
# only the server and the processes are checked.
set -uo pipefail

SOURCE=$1
export BUILD_DIR=$2
NGINX=$(command -v nginx || ls /usr/sbin/nginx 2>/dev/null || true)
if [ -z "$NGINX" ]; then
  echo "SKIP: nginx is not installed (scripts/install-deps.sh installs it)"
  exit 77
fi

WORK=$(mktemp -d /tmp/korvel-demo-test.XXXXXX)
export DEMO_WORLD="$WORK/world with space"
# (The compiler cache stays where it was: section 6 builds a manager.)
if command -v ccache >/dev/null 2>&1 && [ -z "${CCACHE_DIR:-}" ]; then
  CCACHE_DIR=$(ccache -k cache_dir 2>/dev/null) && export CCACHE_DIR
fi
export HOME="$WORK/user home"
mkdir -p "$HOME"
export NEXT_BUILD_DIR="$BUILD_DIR/demo-next"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

DEMO_PID=""
# shellcheck disable=SC2317
finish() {
  if [ -n "$DEMO_PID" ] && kill -0 "$DEMO_PID" 2>/dev/null; then
    kill -INT -- "-$DEMO_PID" 2>/dev/null
    wait "$DEMO_PID" 2>/dev/null
  fi
  rm -rf "$WORK"
}
trap finish EXIT

# Starts the demo in a process group of its own (as a terminal runs it), its
# output in $WORK/demo.out and $WORK/demo.err.
start_demo() {
  set -m
  "$SOURCE/demo/start-demo.sh" "$@" >"$WORK/demo.out" 2>"$WORK/demo.err" &
  DEMO_PID=$!
  set +m
}

# Waits up to $2 seconds for the demo to print a line matching $1.
wait_for_line() {
  local _
  for _ in $(seq 1 $(($2 * 10))); do
    grep -q -- "$1" "$WORK/demo.out" && return 0
    kill -0 "$DEMO_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Ctrl-C: SIGINT to the demo's whole process group; it must end within 15 s.
interrupt_demo() {
  kill -INT -- "-$DEMO_PID" 2>/dev/null
  local _
  for _ in $(seq 1 150); do
    kill -0 "$DEMO_PID" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$DEMO_PID" 2>/dev/null; then
    fail "the demo did not stop within 15 s of Ctrl-C"
    kill -KILL -- "-$DEMO_PID" 2>/dev/null
  fi
  wait "$DEMO_PID" 2>/dev/null
  DEMO_STATUS=$?
  DEMO_PID=""
}

# The processes that belong to the world: by program, working folder or an
# argument under it.
world_processes() {
  local proc found="" exe cwd
  for proc in /proc/[0-9]*; do
    [ "${proc#/proc/}" = "$$" ] && continue
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    cwd=$(readlink "$proc/cwd" 2>/dev/null) || cwd=""
    case "$exe|$cwd" in *"$DEMO_WORLD"*) found="$found ${proc#/proc/}"; continue ;; esac
    if tr '\0' '\n' 2>/dev/null <"$proc/cmdline" | grep -qF -- "$DEMO_WORLD"; then
      found="$found ${proc#/proc/}"
    fi
  done
  echo "$found"
}

mount_point() { echo "$DEMO_WORLD/mnt/Korvel Demo Drive"; }
is_mounted() { grep -qF "$(mount_point | sed 's/ /\\040/g')" /proc/self/mounts; }

check_clean() {
  local what=$1
  if is_mounted; then fail "$what: the demo drive is still mounted"; else ok "$what: no mount"; fi
  if [ -f "$DEMO_WORLD/drive.img" ] && [ -n "$(losetup -j "$DEMO_WORLD/drive.img" 2>/dev/null)" ]; then
    fail "$what: a loop device still holds the drive image: $(losetup -j "$DEMO_WORLD/drive.img")"
  else
    ok "$what: no loop device"
  fi
  local left
  left=$(world_processes)
  if [ -n "$left" ]; then
    fail "$what: processes left:"
    for pid in $left; do echo "    $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"; done
    kill -KILL $left 2>/dev/null
  else
    ok "$what: no process left"
  fi
  # Nothing on the error stream but the lines the script writes itself.
  if grep -v '^start-demo: ' "$WORK/demo.err" | grep -q .; then
    fail "$what: error lines:"
    sed 's/^/    /' "$WORK/demo.err"
  else
    ok "$what: no error lines"
  fi
  if ! grep -q 'demo stopped' "$WORK/demo.out"; then
    fail "$what: the demo did not say it stopped (exit status ${DEMO_STATUS:-?}); it said:"
    sed 's/^/    /' "$WORK/demo.out" "$WORK/demo.err"
  fi
}

port_of_demo() { sed -n 's|.*http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$WORK/demo.out" | tail -n 1; }

check_server() {
  local port url headers etag modified
  port=$(port_of_demo)
  url="http://127.0.0.1:$port"
  headers=$(curl -sS -D - -o "$WORK/control.pk3" "$url/updates/control.json.pk3" | tr -d '\r')
  echo "$headers" | grep -q '^HTTP/1.1 200' || fail "the control package is not served: $headers"
  etag=$(echo "$headers" | sed -n 's/^[Ee][Tt][Aa][Gg]: //p')
  modified=$(echo "$headers" | sed -n 's/^[Ll]ast-[Mm]odified: //p')
  [ -n "$etag" ] && ok "ETag $etag" || fail "no ETag: $headers"
  [ -n "$modified" ] && ok "Last-Modified $modified" || fail "no Last-Modified: $headers"
  cmp -s "$WORK/control.pk3" "$DEMO_WORLD/served/updates/control.json.pk3" ||
    fail "the control package served differs from the one published"
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: $etag" "$url/updates/control.json.pk3")
  [ "$code" = 304 ] && ok "If-None-Match: 304" || fail "If-None-Match gave $code"
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "If-Modified-Since: $modified" "$url/updates/control.json.pk3")
  [ "$code" = 304 ] && ok "If-Modified-Since: 304" || fail "If-Modified-Since gave $code"
  code=$(curl -s -o /dev/null -w '%{http_code}' "$url/ldimage/discids.php")
  [ "$code" = 200 ] && ok "disc database served" || fail "disc database gave $code"
  code=$(curl -s -o /dev/null -w '%{http_code}' "$url/updates/missing.pk3")
  [ "$code" = 404 ] && ok "missing file: 404" || fail "a missing file gave $code"
  # Listening on 127.0.0.1 only, as the invoking user.
  local listen
  listen=$(ss -ltnH "sport = :$port" 2>/dev/null | awk '{print $4}' | sort -u | tr '\n' ' ')
  [ "$listen" = "127.0.0.1:$port " ] && ok "listens on 127.0.0.1:$port only" ||
    fail "listening sockets on port $port: $listen"
  local pid user
  pid=$(cat "$DEMO_WORLD/nginx/nginx.pid" 2>/dev/null)
  user=$(ps -o user= -p "$pid" 2>/dev/null | tr -d ' ')
  [ "$user" = "$(id -un)" ] && ok "nginx runs as $user" || fail "nginx (pid '$pid') runs as '$user'"
  # Its pid file, log and temporary paths are the world's.
  grep -q "pid \"$DEMO_WORLD/nginx/nginx.pid\"" "$DEMO_WORLD/nginx/nginx.conf" || fail "nginx pid file not in the world"
  [ -s "$DEMO_WORLD/logs/server.log" ] && ok "requests logged in the world" || fail "no request log in the world"
}

# ---- 1 and 2: the world only, twice in a row
for run in 1 2; do
  echo "== world only, run $run"
  start_demo --no-manager
  if wait_for_line 'world is up' 120; then
    check_server
    if [ "$(id -u)" -eq 0 ]; then
      is_mounted && ok "the demo drive is mounted" || fail "the demo drive is not mounted"
    fi
  else
    fail "run $run: the world did not come up"
    cat "$WORK/demo.out" "$WORK/demo.err"
  fi
  interrupt_demo
  check_clean "world only, run $run"
done

# ---- 3: the managers of the demo
if [ -n "${DISPLAY:-}" ]; then
  echo "== with managers"
  start_demo
  if wait_for_line 'starting the manager' 120; then
    first=""
    for _ in $(seq 1 100); do
      first=$(pgrep -f -x -- "$DEMO_WORLD/program/korvel-manager" | head -n 1)
      [ -n "$first" ] && break
      sleep 0.1
    done
    [ -n "$first" ] || fail "the manager did not start"
    # As update.sh does after a self-update: a new manager from the program
    # folder, started by someone else, while the first one exits.
    (cd "$DEMO_WORLD/program" && HOME="$DEMO_WORLD/home" exec nohup ./korvel-manager) >/dev/null 2>&1 &
    sleep 1
    kill -TERM "$first" 2>/dev/null
    sleep 3
    nginx_pid=$(cat "$DEMO_WORLD/nginx/nginx.pid" 2>/dev/null)
    if kill -0 "$DEMO_PID" 2>/dev/null && kill -0 "$nginx_pid" 2>/dev/null; then
      ok "the world stays up while the relaunched manager runs"
    else
      fail "the world went away under the relaunched manager"
    fi
    grep -q 'still runs' "$WORK/demo.out" && ok "the demo says it waits for the manager" ||
      fail "the demo did not say that it waits"
    second=$(pgrep -f -x -- "./korvel-manager" | while read -r pid; do
      [ "$(readlink "/proc/$pid/cwd")" = "$DEMO_WORLD/program" ] && echo "$pid"; done | head -n 1)
    kill -TERM $second 2>/dev/null
    for _ in $(seq 1 150); do
      kill -0 "$DEMO_PID" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$DEMO_PID" 2>/dev/null; then
      fail "the demo did not stop after the last manager"
      interrupt_demo
    else
      wait "$DEMO_PID" 2>/dev/null
      DEMO_PID=""
      ok "the demo stopped after the last manager"
    fi
  else
    fail "the manager was not started"
    cat "$WORK/demo.out" "$WORK/demo.err"
    interrupt_demo
  fi
  check_clean "with managers"
else
  echo "== with managers: skipped (no display; run under xvfb-run)"
fi

# ---- 4: Ctrl-C while the world is being made
echo "== interrupted while starting"
start_demo --no-manager --fresh
wait_for_line 'make-world' 60 || true
interrupt_demo
check_clean "interrupted while starting"

# ---- 5 and 6: "Update all" in the window
# The first window titled "Korvel Manager ...": "id title".
manager_window() {
  xwininfo -root -tree 2>/dev/null |
    sed -n 's/^ *\(0x[0-9a-f]*\) "\(Korvel Manager[^"]*\)".*/\1 \2/p' | head -n 1
}
# Waits up to $1 seconds for a manager window whose title is not $2.
wait_for_window() {
  local _ found
  for _ in $(seq 1 $(($1 * 10))); do
    found=$(manager_window)
    [ -n "$found" ] && [ "${found#* }" != "${2:-}" ] && { echo "$found"; return 0; }
    sleep 0.1
  done
  return 1
}
# A click (through XTest) at ($2, $3) of window $1, then the pointer away.
click() {
  local x y
  x=$(xwininfo -id "$1" | sed -n 's/.*Absolute upper-left X: *//p')
  y=$(xwininfo -id "$1" | sed -n 's/.*Absolute upper-left Y: *//p')
  python3 - $((x + $2)) $((y + $3)) <<'PY'
import ctypes, sys, time
x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
display = ctypes.c_void_p(x11.XOpenDisplay(None))
xtst.XTestFakeMotionEvent(display, -1, int(sys.argv[1]), int(sys.argv[2]), 0)
x11.XFlush(display)
time.sleep(0.2)
xtst.XTestFakeButtonEvent(display, 1, 1, 0)
xtst.XTestFakeButtonEvent(display, 1, 0, 30)
xtst.XTestFakeMotionEvent(display, -1, 1, 1, 30)
x11.XFlush(display)
x11.XCloseDisplay(display)
PY
}
# The drive software version the demo drive's manifest names.
drive_version() {
  tr -d '\n\t ' <"$(mount_point)/korvel/manifest.json.txt" 2>/dev/null |
    sed -n 's/.*"major":\([0-9]*\),"minor":\([0-9]*\),"build":\([0-9]*\).*/\1.\2.\3/p'
}
# "Update all" sits at the right end of the updates area, the first area of
# the window while there is no notice and no error.
UPDATE_ALL_X=938
UPDATE_ALL_Y=51

if [ -n "${DISPLAY:-}" ] && [ "$(id -u)" -eq 0 ] && command -v xwininfo >/dev/null; then
  echo "== Update all installs the drive software"
  start_demo
  window=$(wait_for_window 120) || fail "no manager window"
  # The drive-software package downloads by itself; then the drive is offered.
  for _ in $(seq 1 100); do
    grep -q 'korvel-drive-software-2.0.0.zip' "$DEMO_WORLD/logs/server.log" 2>/dev/null && break
    sleep 0.1
  done
  sleep 4
  [ "$(drive_version)" = 1.9.0 ] || fail "the demo drive starts with drive software $(drive_version)"
  click "${window%% *}" $UPDATE_ALL_X $UPDATE_ALL_Y
  for _ in $(seq 1 200); do
    [ "$(drive_version)" = 2.0.0 ] && break
    sleep 0.1
  done
  [ "$(drive_version)" = 2.0.0 ] && ok "the drive's manifest names drive software 2.0.0" ||
    fail "after Update all the drive's manifest names $(drive_version)"
  [ -x "$(mount_point)/korvel/bin/korvel-player" ] || [ -f "$(mount_point)/korvel/bin/korvel-player" ] ||
    fail "the drive software's files are not on the drive"
  interrupt_demo
  check_clean "Update all (drive)"

  if [ "${KORVEL_DEMO_SELF_UPDATE:-0}" = 1 ]; then
    echo "== --manager-update: the manager updates itself"
    build_version=$("$BUILD_DIR/app/korvel-manager" --version)
    start_demo --manager-update
    window=$(wait_for_window 900) || fail "no manager window"
    old_title=${window#* }
    sleep 6
    click "${window%% *}" $UPDATE_ALL_X $UPDATE_ALL_Y
    if window=$(wait_for_window 120 "$old_title"); then
      ok "relaunched as: ${window#* }"
      next=$("$DEMO_WORLD/program/korvel-manager" --version)
      [ "${window#* }" = "$next" ] || fail "the new window is titled \"${window#* }\", its program says \"$next\""
      [ "$next" != "$build_version" ] || fail "the program folder still holds $build_version"
    else
      fail "no window of a new version appeared"
    fi
    [ "$("$BUILD_DIR/app/korvel-manager" --version)" = "$build_version" ] || fail "the build was changed"
    interrupt_demo
    check_clean "self-update"
  fi
else
  echo "== Update all: skipped (needs a display, xwininfo and root)"
fi

if [ -n "$(ls -A "$HOME")" ]; then
  fail "files were written to HOME: $(ls -A "$HOME")"
else
  ok "nothing written to HOME"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
