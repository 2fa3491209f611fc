#!/bin/bash
# Benchmarks of the zip extraction and of disc-image verification, each
# compared with the usual command-line tool on the same input in the same run:
#
#   1. the whole-file MD5 of `korvel-ldimg verify` (its --file-only mode)
#      against `md5sum` on a 2 GiB image (target: at least 0.9 of md5sum's
#      throughput); the full verify, which also hashes every entry on a second
#      thread, is timed for information (it matches md5sum only when a second
#      core is free);
#   2. ZipExtractAll (zip_extract_bench) against `unzip -o -q` on a 200 MB
#      package of a few hundred files (target: at least 0.7 of unzip's).
#
# Inputs are built in a temporary folder (about 2.5 GB free space needed) and
# removed at the end. Each command runs three times on a warm cache; the best
# time counts. Run by hand:
#
#   bench/zip_container_bench.sh [BUILD_DIR]     (default: build)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
ldimg="$build/tools/korvel-ldimg"
extract="$build/bench/zip_extract_bench"
for exe in "$ldimg" "$extract"; do
	[ -x "$exe" ] || { echo "missing $exe: build the targets korvel-ldimg and zip_extract_bench" >&2; exit 1; }
done
for tool in md5sum unzip zip; do
	command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/korvel-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
# best_of CMD...: runs the command three times, prints the best wall time.
best_of() {
	local best="" start end t
	for _ in 1 2 3; do
		start=$(now)
		"$@" >/dev/null
		end=$(now)
		t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
		if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
	done
	echo "$best"
}
report() { # name, peer name, peer seconds, our seconds, bytes, target
	awk -v ours="$1" -v peer="$2" -v tp="$3" -v to="$4" -v n="$5" -v target="$6" 'BEGIN {
		printf "%-32s %8.3f s (%7.1f MB/s)\n", peer, tp, n / tp / 1e6
		printf "%-32s %8.3f s (%7.1f MB/s)\n", ours, to, n / to / 1e6
		ratio = tp / to
		printf "%-32s %8.2f (target >= %s) %s\n\n", "throughput ratio", ratio, target, (ratio >= target ? "PASS" : "FAIL")
	}'
}

echo "== Disc image verification (2 GiB) =="
truncate -s 2G "$work/payload.bin"
"$ldimg" create "$work/image.ldimg" --json '{"d_id":"1","p_ids":["1"]}' "$work/payload.bin" >/dev/null
rm -f "$work/payload.bin"
size=$(stat -c %s "$work/image.ldimg")
cat "$work/image.ldimg" >/dev/null # warm the cache
t_md5=$(best_of md5sum "$work/image.ldimg")
t_ldimg=$(best_of "$ldimg" verify --file-only "$work/image.ldimg")
report "korvel-ldimg verify --file-only" "md5sum" "$t_md5" "$t_ldimg" "$size" 0.9
t_full=$(best_of "$ldimg" verify "$work/image.ldimg")
awk -v t="$t_full" -v tp="$t_md5" -v n="$size" 'BEGIN {
	printf "%-32s %8.3f s (%7.1f MB/s), ratio %.2f (information only)\n\n", "korvel-ldimg verify (all digests)", t, n / t / 1e6, tp / t
}'

rm -f "$work/image.ldimg"

echo "== Package extraction (about 200 MB, 300 files) =="
mkdir -p "$work/pkg/data/text" "$work/pkg/data/bin"
for i in $(seq 1 100); do
	head -c 700000 /dev/urandom >"$work/pkg/data/bin/blob$i.bin"
done
for i in $(seq 1 200); do
	head -c 490000 /dev/urandom | base64 >"$work/pkg/data/text/page$i.txt"
done
(cd "$work/pkg" && zip -q -r "$work/package.pk3" data)
bytes=$(du -sb "$work/pkg/data" | cut -f1)
rm -rf "$work/pkg"
cat "$work/package.pk3" >/dev/null
t_unzip=$(best_of unzip -o -q "$work/package.pk3" -d "$work/out-unzip")
t_ours=$(best_of "$extract" "$work/package.pk3" "$work/out-ours")
diff -r "$work/out-unzip" "$work/out-ours" >/dev/null || { echo "extracted trees differ!" >&2; exit 1; }
report "ZipExtractAll" "unzip -o -q" "$t_unzip" "$t_ours" "$bytes" 0.7
