#!/usr/bin/env bash
# Window benchmarks: the real program under a private Xvfb server, measured
# from outside through /proc (CPU time of its main thread and of all its
# threads, from schedstat in nanoseconds; memory from status). Prints result
# rows (see bench/bench_util.h) for bench/run-all.sh:
#
#   - start-up to the first window (no drive, no board, servers unreachable);
#   - the demo world (demo/start-demo.sh --no-manager: demo drive, demo
#     server, a board sending): idle CPU of the whole program and its memory;
#   - for each image count (default 1,000 and 10,000), a drive of that many
#     images: the main thread's CPU time until the program is idle after the
#     start, what a board appearing costs the main thread, what marking
#     another disc as the default (Space on the row a click made current, sent
#     by xdotool from outside), jumping to the last row (End) and saving the
#     change (Space on "Save changes") cost it, and
#     peak memory.
#
# Needs root (loop-mounted drives); run it in private namespaces, as
# bench/run-all.sh does, so no other program sees the drives or the board.
#
#   bench/window.sh [BUILD_DIR] [IMAGE_COUNT...]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR=${1:-build/main}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
shift $(($# > 0 ? 1 : 0))
COUNTS="${*:-1000 10000}"
PROGRAM="$BUILD_DIR/app/korvel-manager"
LDIMG="$BUILD_DIR/tools/korvel-ldimg"
BOARD_SIM="$BUILD_DIR/tools/korvel-board-sim"
for f in "$PROGRAM" "$LDIMG" "$BOARD_SIM"; do
  [ -x "$f" ] || { echo "window.sh: $f is not built" >&2; exit 2; }
done
row() { printf 'ROW\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@"; }
if ! command -v xdotool >/dev/null; then
  row "Window rows" "not measured (xdotool is missing: scripts/install-deps.sh installs it)" "-" "-" "-" "NO"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  row "Window rows" "not measured (needs root for the loop-mounted drives)" "-" "-" "-" "NO"
  exit 0
fi

WORK=$(mktemp -d /tmp/korvel-window-bench.XXXXXX)
MOUNTS=()
cleanup() {
  set +e
  for m in "${MOUNTS[@]}"; do umount "$m" 2>/dev/null || umount -l "$m"; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# A settings folder whose servers are a closed loopback port.
make_home() {
  mkdir -p "$1/Documents/KorvelCache"
  printf '%s' '{"config_v1":{"UpdateServerUrl":"http://127.0.0.1:9","DiscDatabaseUrl":"http://127.0.0.1:9"}}' \
    >"$1/Documents/KorvelCache/config.json.txt"
}

# One image made by the tool; each drive holds copies of it.
head -c 65536 /dev/urandom >"$WORK/payload.bin"
"$LDIMG" create "$WORK/one.ldimg" --json '{"d_id":"1","p_ids":["1","2"]}' "$WORK/payload.bin" >/dev/null
BIG_MNT="$WORK/mnt/Big Drive"
mkdir -p "$BIG_MNT"

# A drive of $1 images in the file $2 (unmounted when made).
make_drive() {
  local count=$1 img=$2
  local mib=$((count * 80 / 1024 + 64))
  [ $mib -lt 256 ] && mib=256
  truncate -s ${mib}M "$img"
  mkfs.ext4 -q -F -m 0 -N $((count + 1000)) "$img"
  mount -o loop "$img" "$BIG_MNT"
  MOUNTS+=("$BIG_MNT")
  mkdir -p "$BIG_MNT/korvel" "$BIG_MNT/disc"
  for i in $(seq 1 "$count"); do cp "$WORK/one.ldimg" "$BIG_MNT/disc/disc $i.ldimg"; done
  umount "$BIG_MNT"
  MOUNTS=()
}

# Measuring from /proc, shared by both parts below. Each part runs in a shell
# of its own under its Xvfb server, which defines these from MEASURE (the
# server's start script would drop exported functions).
now_ns() { date +%s%N; }
main_ns() { cut -d" " -f1 "/proc/$1/task/$1/schedstat" 2>/dev/null || echo 0; }
all_ns() { local t=0 v; for task in /proc/$1/task/*; do v=$(cut -d" " -f1 "$task/schedstat" 2>/dev/null || echo 0); t=$((t + v)); done; echo $t; }
kib() { awk -v k="$2" "\$1 == k\":\" { print \$2 }" "/proc/$1/status"; }
mib() { awk -v k="$1" "BEGIN { printf \"%.1f MiB\", k / 1024 }"; }
stop() { kill "$1" 2>/dev/null; wait "$1" 2>/dev/null; }
MEASURE="$(declare -f row now_ns main_ns all_ns kib mib stop)"
export MEASURE

export PROGRAM BOARD_SIM WORK BIG_MNT ROOT BUILD_DIR
# The first part: start-up and the demo world, once.
xvfb-run -a -s '-screen 0 1600x1200x24' bash -c '
set -uo pipefail
eval "$MEASURE"
window_up() { xwininfo -root -tree 2>/dev/null | grep -q "\"Korvel Manager"; }

# 1. Start-up to the first window.
mkdir -p "$WORK/home-empty"
mkdir -p "$WORK/home-empty/Documents/KorvelCache"
printf "%s" "{\"config_v1\":{\"UpdateServerUrl\":\"http://127.0.0.1:9\",\"DiscDatabaseUrl\":\"http://127.0.0.1:9\"}}" \
  >"$WORK/home-empty/Documents/KorvelCache/config.json.txt"
times=()
for i in 1 2 3 4 5; do
  start=$(now_ns)
  HOME="$WORK/home-empty" "$PROGRAM" >/dev/null 2>&1 &
  pid=$!
  until window_up; do sleep 0.005; done
  times+=($(( ($(now_ns) - start) / 1000000 )))
  stop $pid
  sleep 0.3
done
median=$(printf "%s\n" "${times[@]}" | sort -n | sed -n 3p)
row "Start-up to first window (median of 5)" "$median ms" "-" "-" "keep (172 ms before)" "$([ "$median" -lt 400 ] && echo yes || echo NO)"

# 2. The demo world: demo drive, demo server, a board sending.
export DEMO_WORLD="$WORK/demo-world"
"$ROOT/demo/start-demo.sh" --no-manager >"$WORK/demo.log" 2>&1 &
demo=$!
for _ in $(seq 1 600); do grep -q "world is up" "$WORK/demo.log" && break; sleep 0.1; done
if grep -q "world is up" "$WORK/demo.log"; then
  HOME="$DEMO_WORLD/home" "$DEMO_WORLD/program/korvel-manager" >/dev/null 2>&1 &
  pid=$!
  sleep 8
  a=$(all_ns $pid); sleep 10; b=$(all_ns $pid)
  cpu=$(awk -v n=$((b - a)) "BEGIN { printf \"%.3f\", n / 1e7 / 10 }")
  row "Idle CPU, window with the demo drive and a board sending (10 s)" "$cpu % of one core" "-" "-" "< 1 % (0.036 % before, no drive)" "$(awk -v c=$cpu "BEGIN { print (c < 1 ? \"yes\" : \"NO\") }")"
  rss=$(kib $pid VmRSS); hwm=$(kib $pid VmHWM)
  row "Memory, window with the demo drive and a board sending" "$(mib $rss) (peak $(mib $hwm))" "-" "-" "< 150 MiB" "$([ "$hwm" -lt 153600 ] && echo yes || echo NO)"
  stop $pid
else
  row "Idle CPU and memory with the demo world" "not measured: the demo world did not start" "-" "-" "-" "NO"
fi
kill -TERM $demo 2>/dev/null; wait $demo 2>/dev/null
true
' || true

# The second part, per image count: a drive of that many images.
for COUNT in $COUNTS; do
BIG_IMG="$WORK/big-$COUNT.img"
make_drive "$COUNT" "$BIG_IMG"
export BIG_IMG COUNT
xvfb-run -a -s '-screen 0 1600x1200x24' bash -c '
set -uo pipefail
eval "$MEASURE"
met() { [ "$1" -lt "$2" ] && echo yes || echo NO; }
what="Window with a drive of $COUNT images"

mkdir -p "$WORK/home-big/Documents/KorvelCache"
printf "%s" "{\"config_v1\":{\"UpdateServerUrl\":\"http://127.0.0.1:9\",\"DiscDatabaseUrl\":\"http://127.0.0.1:9\"}}" \
  >"$WORK/home-big/Documents/KorvelCache/config.json.txt"
mount -o loop "$BIG_IMG" "$BIG_MNT"
start=$(now_ns)
HOME="$WORK/home-big" "$PROGRAM" >/dev/null 2>&1 &
pid=$!
# Busy until the whole program (the worker scans the drive meanwhile) used
# under 10 % of a core for 1.5 s (at most 90 s).
last=$(all_ns $pid); busy_until=$start
for _ in $(seq 1 180); do
  sleep 0.5
  cur=$(all_ns $pid)
  [ $((cur - last)) -gt 50000000 ] && busy_until=$(now_ns)
  [ $((cur - last)) -le 50000000 ] && [ $(( $(now_ns) - busy_until )) -gt 1500000000 ] && break
  last=$cur
done
busy_ms=$(( (busy_until - start) / 1000000 ))
main_ms=$(( $(main_ns $pid) / 1000000 ))
# The main thread starts the toolkit and shows the list; the worker scans.
row "$what: main thread after start, until the program is idle" "$main_ms ms CPU (idle after $busy_ms ms)" "-" "-" "list shown within 0.5 s of the scan (main thread < 500 ms CPU)" "$(met $main_ms 500)"

# What an action costs the main thread.
ms() { awk -v n="$1" "BEGIN { printf \"%.1f\", n < 0 ? 0 : n / 1e6 }"; }
# A board: the worker may take up to its 2 s scan interval to hear it, so
# 3 s of main-thread CPU time less what the thread spends idle in 3 s.
board_cost() {
  local a b idle
  a=$(main_ns $pid); sleep 3; b=$(main_ns $pid); idle=$((b - a))
  a=$(main_ns $pid); "$@"; sleep 3; b=$(main_ns $pid)
  ms $((b - a - idle))
}
# A key: all the main thread spends in the 0.5 s after it (idle time
# included, so this is an upper bound).
key_cost() {
  local a b
  a=$(main_ns $pid); "$@"; sleep 0.5; b=$(main_ns $pid)
  ms $((b - a))
}
below() { awk -v c="$1" -v t="$2" "BEGIN { print (c < t ? \"yes\" : \"NO\") }"; }

# A board appears.
start_sim() { "$BOARD_SIM" --no-log --interval 200 >/dev/null 2>&1 & echo $! >"$WORK/sim.pid"; }
cost=$(board_cost start_sim)
row "$what: a board appearing (main thread)" "$cost ms" "-" "-" "< 50 ms" "$(below $cost 50)"
stop "$(cat "$WORK/sim.pid")"
sleep 1

# A person acting on the list: under 50 ms with 1,000 images; larger drives
# must stay usable, which a response under 100 ms still feels like.
if [ "$COUNT" -le 1000 ]; then key_target=50; else key_target=100; fi
# Each action is taken five times and the median reported. Marking another
# disc: a click in the file name column of a row in the middle of the list
# makes that row current and gives the list the focus, Down keys move on to
# a row not marked yet (none of this measured), then Space marks it. Saving:
# Tab takes the focus to "Save changes" (not measured), then Space presses
# it. Jumping: End and Home in turn. Each press must show its effect (the
# screen or the policy file changes), or the row says it was not measured.
median() { sort -n | awk "{ v[NR] = \$1 } END { if (NR) print v[int((NR + 1) / 2)] }"; }
RUNS=5
wid=$(xdotool search --name "^Korvel Manager" | head -1)
if [ -n "$wid" ]; then
  xdotool windowmove --sync "$wid" 0 0 2>/dev/null || xdotool windowmove "$wid" 0 0
  xdotool windowsize --sync "$wid" 1400 1000 2>/dev/null || xdotool windowsize "$wid" 1400 1000
  sleep 1
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  xdotool windowfocus --sync "$wid" 2>/dev/null || true
  policy="$BIG_MNT/disc/policy.json.txt"
  : >"$WORK/mark.txt"; : >"$WORK/save.txt"; : >"$WORK/jump.txt"
  missed_mark=0; missed_save=0; missed_jump=0
  for run in $(seq 1 $RUNS); do
    # The sidebar is 200 pixels wide; the list takes the middle of the height.
    xdotool mousemove $((X + 260)) $((Y + HEIGHT / 2)) click 1
    for _ in $(seq 1 "$run"); do xdotool key Down; done
    # The pointer leaves the list (to the empty foot of the sidebar), so no
    # tool tip comes or goes while the screen is compared.
    xdotool mousemove $((X + 100)) $((Y + HEIGHT - 60))
    sleep 1
    xwd -root -silent >"$WORK/before.xwd"
    echo "$(key_cost xdotool key space)" >>"$WORK/mark.txt"
    xwd -root -silent >"$WORK/after.xwd"
    cmp -s "$WORK/before.xwd" "$WORK/after.xwd" && missed_mark=1
    sleep 0.5
    xdotool key Tab
    sleep 0.5
    cp "$policy" "$WORK/policy.before" 2>/dev/null || : >"$WORK/policy.before"
    echo "$(key_cost xdotool key space)" >>"$WORK/save.txt"
    cmp -s "$policy" "$WORK/policy.before" && missed_save=1
    sleep 0.5
  done
  xdotool mousemove $((X + 260)) $((Y + HEIGHT / 2)) click 1
  xdotool mousemove $((X + 100)) $((Y + HEIGHT - 60))
  sleep 1
  for run in $(seq 1 $RUNS); do
    xwd -root -silent >"$WORK/before.xwd"
    if [ $((run % 2)) -eq 1 ]; then key=End; else key=Home; fi
    echo "$(key_cost xdotool key $key)" >>"$WORK/jump.txt"
    xwd -root -silent >"$WORK/after.xwd"
    cmp -s "$WORK/before.xwd" "$WORK/after.xwd" && missed_jump=1
    sleep 0.5
  done
  act_row() { # what, missed, file of costs, reason when missed
    local cost
    cost=$(median <"$3")
    if [ "$2" -ne 0 ] || [ -z "$cost" ]; then
      row "$what: $1 (main thread, median of $RUNS)" "not measured: $4" "-" "-" "< $key_target ms" "NO"
    else
      row "$what: $1 (main thread, median of $RUNS)" "$cost ms" "-" "-" "< $key_target ms" "$(below $cost $key_target)"
    fi
  }
  act_row "marking another disc as the default" $missed_mark "$WORK/mark.txt" "a Space changed nothing on screen"
  act_row "saving the changed default" $missed_save "$WORK/save.txt" "a Space on the save button did not write the policy file"
  act_row "jumping to the last or first row (End, Home)" $missed_jump "$WORK/jump.txt" "an End or Home changed nothing on screen"
  rm -f "$WORK/before.xwd" "$WORK/after.xwd"
else
  row "$what: marking another disc as the default (main thread)" "not measured: no window found" "-" "-" "< $key_target ms" "NO"
fi

hwm=$(kib $pid VmHWM)
if [ "$COUNT" -le 1000 ]; then
  row "$what: peak memory" "$(mib $hwm)" "-" "-" "< 150 MiB" "$([ "$hwm" -lt 153600 ] && echo yes || echo NO)"
else
  row "$what: peak memory" "$(mib $hwm)" "-" "-" "-" "-"
fi
stop $pid
umount "$BIG_MNT"
' || echo "window.sh: the run with $COUNT images failed" >&2
rm -f "$BIG_IMG"
done
