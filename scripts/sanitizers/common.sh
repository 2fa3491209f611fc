# Shared part of scripts/test-asan.sh and scripts/test-tsan.sh (sourced, not
# run): configures a build with the sanitizer flags of $SANITIZE_FLAGS into
# $BUILD_DIR, builds $SANITIZE_TARGETS and runs the tests (narrowed by the
# ctest arguments in $SANITIZE_CTEST_ARGS and the script's own), leaving out those named in the
# skip file $SANITIZE_SKIP, each with its reason.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
ROOT=$(pwd)
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac

LAUNCHER=()
if command -v ccache >/dev/null; then
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
echo "== building with $SANITIZE_FLAGS in $BUILD_DIR"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${LAUNCHER[@]}" \
  -DCMAKE_C_FLAGS="$SANITIZE_FLAGS" -DCMAKE_CXX_FLAGS="$SANITIZE_FLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="$SANITIZE_FLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$SANITIZE_FLAGS" >/dev/null
# shellcheck disable=SC2086
cmake --build "$BUILD_DIR" -j"$(nproc)" --target $SANITIZE_TARGETS

# The skip file: one test name (a ctest regex) a line, "#" and the reason after it.
exclude=""
if [ -f "$SANITIZE_SKIP" ]; then
  while IFS= read -r line; do
    name=$(printf '%s' "${line%%#*}" | sed 's/^[[:space:]]*//; s/[[:space:]]*$//')
    [ -n "$name" ] || continue
    reason=$(printf '%s' "${line#*#}" | sed 's/^[[:space:]]*//')
    echo "   skipped under this sanitizer: $name ($reason)"
    exclude="${exclude:+$exclude|}$name"
  done <"$SANITIZE_SKIP"
fi

cd "$BUILD_DIR"
args=(--output-on-failure -j"$(nproc)" --timeout 600)
# shellcheck disable=SC2206
[ -n "${SANITIZE_CTEST_ARGS:-}" ] && args+=($SANITIZE_CTEST_ARGS)
[ -n "$exclude" ] && args+=(-E "$exclude")
echo "== running the tests (logs of failures above the summary)"
xvfb-run -a -s '-screen 0 1600x1200x24' ctest "${args[@]}" "$@"
