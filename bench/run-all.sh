#!/usr/bin/env bash
# Runs every benchmark under bench/ against its peer in the same run and
# writes docs/performance.md: one row per measure (what, ours, peer, ratio,
# target, met), medians of paired runs (ours and the peer taken in turn, the
# first of a pair alternating), then why each missed target was missed
# (bench/misses.txt) and the conditions of the run.
#
#   bench/run-all.sh [PAIRS]          (default 5 pairs)
#
# Builds into build/main (the README's build folder). As root it runs in
# private mount and network namespaces of its own (unshare), so the
# benchmark's drives and its simulated board are seen by no other program;
# without root the rows that need loop-mounted drives say so. Takes about
# ten minutes on a 2-core machine (the window rows with a drive of 10,000 images
# take about four) and needs about 3 GB of free space in /tmp.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
PAIRS=${1:-5}

if [ "$(id -u)" -eq 0 ] && [ -z "${KORVEL_BENCH_PRIVATE:-}" ] && command -v unshare >/dev/null; then
  export KORVEL_BENCH_PRIVATE=1
  exec unshare --mount --net --fork -- bash -c 'ip link set lo up 2>/dev/null || true; exec "$0" "$@"' "$0" "$@"
fi

BUILD_DIR=build/main
echo "run-all: building into $BUILD_DIR"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" >/dev/null

WORK=$(mktemp -d /tmp/korvel-run-all.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
ROWS="$WORK/rows.txt"
: >"$ROWS"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date +%s)

run() { # name, command...: keeps the result rows, shows everything
  local name=$1
  shift
  echo "run-all: $name"
  "$@" 2>&1 | tee -a "$WORK/log.txt" | grep '^ROW' >>"$ROWS" || echo "run-all: $name failed" >&2
}

run "download" "$BUILD_DIR/bench/download_bench" "$PAIRS" 10 100 500

echo "run-all: making a 2 GiB disc image"
truncate -s 2G "$WORK/payload.bin"
"$BUILD_DIR/tools/korvel-ldimg" create "$WORK/image.ldimg" --json '{"d_id":"1","p_ids":["1"]}' \
  "$WORK/payload.bin" >/dev/null
rm -f "$WORK/payload.bin"
run "verify" "$BUILD_DIR/bench/verify_bench" "$PAIRS" "$BUILD_DIR/tools/korvel-ldimg" "$WORK/image.ldimg"
rm -f "$WORK/image.ldimg"

run "disc scan" "$BUILD_DIR/bench/disc_scan_bench" "$PAIRS" 100 1000 10000

echo "run-all: making a drive-software package of about 211 MB"
mkdir -p "$WORK/pkg/korvel/bin" "$WORK/pkg/korvel/text"
for i in $(seq 1 100); do head -c 700000 /dev/urandom >"$WORK/pkg/korvel/bin/blob$i.bin"; done
for i in $(seq 1 200); do head -c 700000 /dev/urandom | base64 >"$WORK/pkg/korvel/text/page$i.txt"; done
(cd "$WORK/pkg" && zip -q -r "$WORK/package.zip" korvel)
rm -rf "$WORK/pkg"
run "install" "$BUILD_DIR/bench/install_bench" "$PAIRS" "$WORK/package.zip"
run "window stall during a check and an install" "$BUILD_DIR/bench/think_stall_bench" "$WORK/package.zip"
rm -f "$WORK/package.zip"

run "drive discovery" "$BUILD_DIR/bench/mount_bench" "$PAIRS"
run "window" bench/window.sh "$BUILD_DIR" 1000 10000

# ---- docs/performance.md ----
elapsed=$(($(date +%s) - started))
out=docs/performance.md
# Read before the report is rewritten, which would count as a change.
commit="$(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
git diff --quiet HEAD -- . ':!docs/performance.md' 2>/dev/null || commit="$commit (with local changes)"
mkdir -p docs
{
  echo "# Performance"
  echo
  echo "Written by \`bench/run-all.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'); do not edit by hand."
  echo "Ratios are the peer's time divided by ours (above 1: faster than the peer), from the"
  echo "medians of $PAIRS pairs taken in turn. Rows without a peer have absolute targets; rows"
  echo "without a target show how cost grows with size."
  echo
  echo "| What | Ours | Peer | Ratio | Target | Met |"
  echo "|---|---|---|---|---|---|"
  while IFS=$'\t' read -r _ what ours peer ratio target met; do
    echo "| $what | $ours | $peer | $ratio | $target | $met |"
  done <"$ROWS"
  echo
  echo "## Targets missed"
  echo
  missed=0
  while IFS=$'\t' read -r _ what ours peer ratio target met; do
    [ "$met" = "NO" ] || continue
    missed=1
    why=$(awk -F'\t' -v w="$what" 'index(w, $1) == 1 { print $2; exit }' bench/misses.txt)
    echo "- **$what**: ${why:-no explanation recorded in bench/misses.txt.}"
  done <"$ROWS"
  [ "$missed" = 1 ] || echo "None."
  echo
  echo "## Conditions"
  echo
  echo "- Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo) memory"
  echo "- Load average before / after: $load_before / $(cut -d' ' -f1-3 /proc/loadavg); the whole run took $elapsed s"
  echo "- Commit: $commit"
  echo "- Window stall: the longest single \`Updater::Think\` (called every 1 ms, as the window's timer does) while the drive-software package is checked and then installed onto a folder."
  echo "- Downloads: from a loopback HTTP server, the Downloader driven by Think every 1 ms as the window's timer does; 1 MB = 10^6 bytes."
  echo "- Verification: CPU time (user + system) of \`korvel-ldimg verify\` and of \`md5sum\` on a warm cache."
  echo "- Disc scan: $(grep -h '^# disc scan' "$WORK/log.txt" | sed 's/^# disc scan: //'); images of 1 GiB (sparse) with the entry table at the end."
  echo "- Window: the real program under Xvfb, measured from /proc (schedstat, status)."
} >"$out"
echo "run-all: wrote $out"
cat "$out"
