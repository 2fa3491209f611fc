#!/usr/bin/env bash
# Installs the dependencies, builds the manager and starts it.
# Extra arguments go to the manager (for example -d).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build/main}
exec "$BUILD_DIR/app/korvel-manager" "$@"
