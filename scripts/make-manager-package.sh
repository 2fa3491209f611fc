#!/usr/bin/env bash
# Builds a manager package (a zip archive) from an installed manager folder:
# the folder's files at the top level plus update.sh, which installs them when
# the running manager exits.
#
#   scripts/make-manager-package.sh <installed manager folder> <package.zip>
#
# Publish the package with korvel-publish (hash it into the control text).
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 <installed manager folder> <package.zip>" >&2
  exit 2
fi
src="$1"
out="$2"
here="$(cd "$(dirname "$0")/.." && pwd)"

[ -d "$src" ] || { echo "not a folder: $src" >&2; exit 1; }
[ -x "$src/korvel-manager" ] || { echo "no korvel-manager program in $src" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -a "$src/." "$work/"
cp "$here/packaging/update.sh" "$work/update.sh"
chmod +x "$work/update.sh"

case "$out" in /*) ;; *) out="$PWD/$out" ;; esac
rm -f "$out"
(cd "$work" && zip -q -r -X "$out" .)
echo "$out"
