#!/bin/sh
# Runs the disc scan benchmark: the worker's scan of a drive holding 1,000
# disc images against `head -q -c 4096` over the same images, in one run.
# Usage: bench/disc_scan.sh [BUILD_DIR] [IMAGE_COUNT]
set -e
build_dir=${1:-build/main}
exec "$build_dir/bench/disc_scan_bench" ${2:-1000}
