#!/bin/sh
# Runs the download benchmark: the Downloader, driven by Think calls the way
# the main window's 1 ms timer drives it, against curl fetching the same
# package from the same loopback HTTP server, in one run. Exits 1 when the
# Downloader reaches less than half of curl's throughput.
# Usage: bench/download.sh [BUILD_DIR] [SIZE_MB] [ROUNDS]
set -e
build_dir=${1:-build/main}
exec "$build_dir/bench/download_bench" ${2:-100} ${3:-3}
