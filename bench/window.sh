#!/usr/bin/env bash
# Window benchmarks: the real program under a private Xvfb server, measured
# from outside through /proc (CPU time of its main thread and of all its
# threads, from schedstat in nanoseconds; memory from status). Prints result
# rows (see bench/bench_util.h) for bench/run-all.sh:
#
#   - start-up to the first window (no drive, no board, servers unreachable);
#   - the demo world (demo/start-demo.sh --no-manager: demo drive, demo
#     server, a board sending): idle CPU of the whole program and its memory;
#   - a drive of 1,000 images: how long the main thread stays busy after the
#     start, what a board appearing costs the main thread, peak memory.
#
# Needs root (loop-mounted drives); run it in private namespaces, as
# bench/run-all.sh does, so no other program sees the drives or the board.
#
#   bench/window.sh [BUILD_DIR] [IMAGE_COUNT]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR=${1:-build/main}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
COUNT=${2:-1000}
PROGRAM="$BUILD_DIR/app/korvel-manager"
LDIMG="$BUILD_DIR/tools/korvel-ldimg"
BOARD_SIM="$BUILD_DIR/tools/korvel-board-sim"
for f in "$PROGRAM" "$LDIMG" "$BOARD_SIM"; do
  [ -x "$f" ] || { echo "window.sh: $f is not built" >&2; exit 2; }
done
row() { printf 'ROW\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@"; }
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

# The drive of COUNT images: one image made by the tool, copied.
BIG_IMG="$WORK/big.img"
BIG_MNT="$WORK/mnt/Big Drive"
mkdir -p "$BIG_MNT"
truncate -s 256M "$BIG_IMG"
mkfs.ext4 -q -F -m 0 -N $((COUNT + 1000)) "$BIG_IMG"
mount -o loop "$BIG_IMG" "$BIG_MNT"
MOUNTS+=("$BIG_MNT")
mkdir -p "$BIG_MNT/korvel" "$BIG_MNT/disc"
head -c 65536 /dev/urandom >"$WORK/payload.bin"
"$LDIMG" create "$WORK/one.ldimg" --json '{"d_id":"1","p_ids":["1","2"]}' "$WORK/payload.bin" >/dev/null
for i in $(seq 1 "$COUNT"); do cp "$WORK/one.ldimg" "$BIG_MNT/disc/disc $i.ldimg"; done
umount "$BIG_MNT"
MOUNTS=()

export PROGRAM BOARD_SIM WORK BIG_IMG BIG_MNT COUNT ROOT BUILD_DIR
xvfb-run -a -s '-screen 0 1600x1200x24' bash -c '
set -uo pipefail
row() { printf "ROW\t%s\t%s\t%s\t%s\t%s\t%s\n" "$@"; }
now_ns() { date +%s%N; }
main_ns() { cut -d" " -f1 "/proc/$1/task/$1/schedstat" 2>/dev/null || echo 0; }
all_ns() { local t=0 v; for task in /proc/$1/task/*; do v=$(cut -d" " -f1 "$task/schedstat" 2>/dev/null || echo 0); t=$((t + v)); done; echo $t; }
kib() { awk -v k="$2" "\$1 == k\":\" { print \$2 }" "/proc/$1/status"; }
mib() { awk -v k="$1" "BEGIN { printf \"%.1f MiB\", k / 1024 }"; }
window_up() { xwininfo -root -tree 2>/dev/null | grep -q "\"Korvel Manager"; }
stop() { kill "$1" 2>/dev/null; wait "$1" 2>/dev/null; }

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

# 3. A drive of COUNT images.
mkdir -p "$WORK/home-big/Documents/KorvelCache"
cp "$WORK/home-empty/Documents/KorvelCache/config.json.txt" "$WORK/home-big/Documents/KorvelCache/"
mount -o loop "$BIG_IMG" "$BIG_MNT"
start=$(now_ns)
HOME="$WORK/home-big" "$PROGRAM" >/dev/null 2>&1 &
pid=$!
# Busy until the main thread used under 10 % of a core over 0.5 s (at most 90 s).
last=$(main_ns $pid); busy_until=$start
for _ in $(seq 1 180); do
  sleep 0.5
  cur=$(main_ns $pid)
  [ $((cur - last)) -gt 50000000 ] && busy_until=$(now_ns)
  [ $((cur - last)) -le 50000000 ] && [ $(( $(now_ns) - busy_until )) -gt 1500000000 ] && break
  last=$cur
done
busy_ms=$(( (busy_until - start) / 1000000 ))
main_cpu=$(awk -v n=$(main_ns $pid) "BEGIN { printf \"%.2f\", n / 1e9 }")
row "Window with a drive of $COUNT images: main thread busy after start" "$busy_ms ms (CPU $main_cpu s)" "-" "-" "list shown within 0.5 s of the scan" "$([ $busy_ms -lt 1000 ] && echo yes || echo NO)"
# A board appears: what the main thread spends beyond its idle rate.
a=$(main_ns $pid); sleep 3; b=$(main_ns $pid); idle=$((b - a))
"$BOARD_SIM" --no-log --interval 200 >/dev/null 2>&1 &
sim=$!
a=$(main_ns $pid); sleep 3; b=$(main_ns $pid)
cost=$(( (b - a - idle) / 1000000 )); [ $cost -lt 0 ] && cost=0
row "Window with a drive of $COUNT images: a board appearing (main thread)" "$cost ms" "-" "-" "< 50 ms" "$([ $cost -lt 50 ] && echo yes || echo NO)"
stop $sim
hwm=$(kib $pid VmHWM)
row "Window with a drive of $COUNT images: peak memory" "$(mib $hwm)" "-" "-" "< 150 MiB" "$([ "$hwm" -lt 153600 ] && echo yes || echo NO)"
stop $pid
umount "$BIG_MNT"
'
