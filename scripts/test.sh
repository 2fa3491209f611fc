#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the whole test suite.
# GUI tests need a display: the suite runs under a private Xvfb server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build/main}
cd "$BUILD_DIR"
xvfb-run -a -s '-screen 0 1600x1200x24' \
  ctest --output-on-failure -j"$(nproc)" --timeout 300
