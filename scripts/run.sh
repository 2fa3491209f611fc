#!/usr/bin/env bash
# Installs the dependencies, builds the manager and starts it against the
# local demo world (demo/README.md): a demo update server and disc database on
# 127.0.0.1, a simulated Korvel board and, when run as root or with sudo, a
# loop-mounted demo drive. The manager runs with a demo home folder, so your
# own settings are never touched.
# Extra arguments go to the manager (for example -d); --fresh rebuilds the
# demo world first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
export BUILD_DIR=${BUILD_DIR:-build/main}
exec demo/start-demo.sh "$@"
