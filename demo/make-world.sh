#!/usr/bin/env bash
# Builds the demo world: everything the manager needs to show what it does on
# one machine, with every server on 127.0.0.1.
#
#   demo/make-world.sh [--world FOLDER] [--port N] [--fresh] [--manager-update]
#
#   --world FOLDER    where the world lives (default build/demo-world)
#   --port N          port of the demo server on 127.0.0.1 (default 8023); the
#                     control text and the demo settings name it
#   --fresh           throw the old world away first (drive image, demo home)
#   --manager-update  publish a newer manager: these sources built with the
#                     next version number (in NEXT_BUILD_DIR)
#
# Environment: BUILD_DIR (default build/main) holds the built tools and the
# manager; NEXT_BUILD_DIR (default build/demo-next) the newer manager;
# DEMO_KEY is the signing key (default the demo key in keys/, whose public
# half the build embeds).
#
# The world (see demo/README.md):
#   served/                      what the demo's nginx serves
#     updates/control.json.pk3   signed control package (demo key in keys/)
#     packages/*.zip             the manager (linux_x86) and drive software 2.0.0
#     ldimage/discids.php        disc names (JSON)
#     ldimage/playerids.php      player names (JSON)
#   drive.img                    ext4 image of a Korvel drive (drive software 1.9.0)
#   home/                        HOME for the demo manager (its settings point here)
#   program/                     the manager that the demo runs (a copy of the build)
#   work/                        sources of the above
#
# Parts that do not depend on the port or on the build are made once and kept
# (the drive image keeps what the manager wrote to it); the control package,
# the manager package and the settings are made again on every call.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
BUILD_DIR=${BUILD_DIR:-build/main}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
WORLD="$ROOT/build/demo-world"
PORT=8023
FRESH=0
MANAGER_UPDATE=0
NEXT_BUILD_DIR=${NEXT_BUILD_DIR:-build/demo-next}
case "$NEXT_BUILD_DIR" in /*) ;; *) NEXT_BUILD_DIR="$ROOT/$NEXT_BUILD_DIR" ;; esac

while [ $# -gt 0 ]; do
  case "$1" in
    --world) WORLD="$2"; shift 2 ;;
    --port) PORT="$2"; shift 2 ;;
    --fresh) FRESH=1; shift ;;
    --manager-update) MANAGER_UPDATE=1; shift ;;
    -h|--help) sed -n '2,31p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "make-world.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done
case "$WORLD" in /*) ;; *) WORLD="$ROOT/$WORLD" ;; esac
case "$PORT" in ''|*[!0-9]*) echo "make-world.sh: --port needs a number" >&2; exit 2 ;; esac

say() { echo "make-world: $*"; }
die() { echo "make-world: $*" >&2; exit 1; }

PUBLISH="$BUILD_DIR/tools/korvel-publish"
LDIMG="$BUILD_DIR/tools/korvel-ldimg"
MANAGER="$BUILD_DIR/app/korvel-manager"
PRIVATE_KEY=${DEMO_KEY:-$ROOT/keys/demo-only-NOT-FOR-PRODUCTION.pem}
for tool in "$PUBLISH" "$LDIMG" "$MANAGER"; do
  [ -x "$tool" ] || die "$tool is not built (run scripts/build.sh, or set BUILD_DIR)"
done
[ -r "$PRIVATE_KEY" ] || die "cannot read the demo signing key $PRIVATE_KEY"
MKFS=$(PATH="$PATH:/usr/sbin:/sbin" command -v mkfs.ext4 || true)
[ -n "$MKFS" ] || die "mkfs.ext4 is missing (Debian package e2fsprogs)"

# Never throw away a world whose drive is still mounted.
if [ "$FRESH" = 1 ] && [ -d "$WORLD" ]; then
  if grep -qF " $(printf '%s' "$WORLD/mnt" | sed 's/ /\\040/g')/" /proc/self/mounts; then
    die "the demo drive is still mounted below $WORLD/mnt; stop the demo first"
  fi
  # Only ever remove a folder that this script made.
  [ -d "$WORLD/served" ] || [ -f "$WORLD/drive.img" ] ||
    die "$WORLD does not look like a demo world; not removing it"
  say "removing the old world in $WORLD"
  rm -rf "$WORLD"
fi

SERVED="$WORLD/served"
WORK="$WORLD/work"
URL="http://127.0.0.1:$PORT"
mkdir -p "$SERVED/updates" "$SERVED/packages" "$SERVED/ldimage" "$WORK" "$WORLD/mnt"

# ---------------------------------------------------------------- disc database
# Disc and player names by decimal ID: the two tables of the disc database.
cat >"$SERVED/ldimage/discids.php" <<'EOF'
{
	"1": "Dragon's Lair",
	"2": "Space Ace",
	"3": "Dragon's Lair II: Time Warp",
	"4": "Thayer's Quest"
}
EOF
cat >"$SERVED/ldimage/playerids.php" <<'EOF'
{
	"1": "Dragon's Lair (upright, LD-V1000)",
	"2": "Dragon's Lair (upright, PR-7820)",
	"3": "Space Ace (upright, LD-V1000)",
	"4": "Dragon's Lair II (upright, LDP-1450)",
	"5": "Thayer's Quest (kit, LD-V1000)"
}
EOF

# ------------------------------------------------------------------ drive image
# A Korvel drive: korvel/ with the drive software's manifest (an older
# version than the one published, so the manager offers the update) and
# disc/ with disc images. mkfs.ext4 -d fills the file system from a folder,
# so no mount is needed to make it.
DRIVE_IMAGE="$WORLD/drive.img"
if [ ! -f "$DRIVE_IMAGE" ]; then
  say "making the demo drive image"
  src="$WORK/drive"
  rm -rf "$src"
  mkdir -p "$src/korvel" "$src/disc" "$WORK/payloads"
  # The manifest as the manager writes it: tab indentation, one member a line.
  printf '{\n\t"version": {\n\t\t"major": 1,\n\t\t"minor": 9,\n\t\t"build": 0\n\t}\n}' \
    >"$src/korvel/manifest.json.txt"
  printf 'Korvel drive software 1.9.0 (demo)\n' >"$src/korvel/README.txt"

  # name | disc-ID JSON | payload size in KiB. The last disc is not in the
  # database: the manager lists it without a name.
  images=(
    "dragons-lair.ldimg|{\"d_id\":\"1\",\"p_ids\":[\"1\",\"2\"]}|256"
    "space-ace.ldimg|{\"d_id\":\"2\",\"p_ids\":[\"3\"]}|192"
    "dragons-lair-2-time-warp.ldimg|{\"d_id\":\"3\",\"p_ids\":[\"4\"]}|128"
    "homebrew test disc.ldimg|{\"d_id\":\"900\",\"p_ids\":[\"77\"]}|64"
  )
  for entry in "${images[@]}"; do
    IFS='|' read -r name json kib <<<"$entry"
    payload="$WORK/payloads/${name%.ldimg}.bin"
    head -c "$((kib * 1024))" /dev/urandom >"$payload"
    "$LDIMG" create "$src/disc/$name" --json "$json" "$payload" >/dev/null
    "$LDIMG" verify "$src/disc/$name" >/dev/null
  done

  rm -f "$DRIVE_IMAGE.tmp"
  truncate -s 16M "$DRIVE_IMAGE.tmp"
  "$MKFS" -q -F -L "KORVEL DEMO" -m 0 -E root_owner="$(id -u):$(id -g)" -d "$src" "$DRIVE_IMAGE.tmp"
  mv "$DRIVE_IMAGE.tmp" "$DRIVE_IMAGE"
fi

# --------------------------------------------------------- drive software 2.0.0
LAUNCHER_ZIP="$SERVED/packages/korvel-drive-software-2.0.0.zip"
if [ ! -f "$LAUNCHER_ZIP" ]; then
  say "making the drive software package 2.0.0"
  src="$WORK/drive-software"
  rm -rf "$src"
  mkdir -p "$src/korvel/bin" "$src/korvel/firmware"
  printf 'Korvel drive software 2.0.0 (demo)\n' >"$src/korvel/README.txt"
  printf '#!/bin/sh\necho "Korvel player 2.0.0 (demo)"\n' >"$src/korvel/bin/korvel-player"
  head -c 32768 /dev/urandom >"$src/korvel/firmware/board-2.0.0.bin"
  printf 'version=2.0.0\nchannel=demo\n' >"$src/korvel/version.txt"
  "$PUBLISH" zip "$src" "$LAUNCHER_ZIP" >/dev/null
fi

# ---------------------------------------------------------------- the manager
# The demo runs its own copy of the manager (program/), so that a self-update
# replaces that copy and never the build.
say "copying the manager into $WORLD/program"
rm -rf "$WORLD/program.new"
mkdir -p "$WORLD/program.new"
cp -p "$MANAGER" "$WORLD/program.new/"
cp -rp "$(dirname "$MANAGER")/manager_pics" "$WORLD/program.new/"
rm -rf "$WORLD/program"
mv "$WORLD/program.new" "$WORLD/program"

# The version the build was made with ("Korvel Manager v1.0.20").
VERSION=$("$MANAGER" --version | sed -n 's/^Korvel Manager v\([0-9]*\.[0-9]*\.[0-9]*\)$/\1/p')
[ -n "$VERSION" ] || die "$MANAGER --version did not name a version"

# Packages a manager folder for publishing, once per version (the package
# is made again when the program in the folder is newer than it).
package_manager() {
  local folder=$1 zip=$2
  if [ ! -f "$zip" ] || [ "$folder/korvel-manager" -nt "$zip" ]; then
    say "packaging manager $(basename "$zip" .zip | sed 's/^korvel-manager-//')"
    rm -f "$zip.tmp"
    "$ROOT/scripts/make-manager-package.sh" "$folder" "$zip.tmp" >/dev/null
    mv "$zip.tmp" "$zip"
  fi
}

if [ "$MANAGER_UPDATE" = 1 ]; then
  # A genuinely newer manager: the same sources built with the next version
  # number into a build folder of its own (the compiler cache makes all
  # but the first build quick).
  IFS=. read -r major minor build <<<"$VERSION"
  PUBLISHED_VERSION="$major.$minor.$((build + 1))"
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null)
  public_key=$(sed -n 's/^KORVEL_PUBLIC_KEY:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null)
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  say "building manager $PUBLISHED_VERSION in $NEXT_BUILD_DIR (the first time takes a while)"
  cmake -S "$ROOT" -B "$NEXT_BUILD_DIR" -DKORVEL_VERSION="$PUBLISHED_VERSION" \
    -DCMAKE_BUILD_TYPE="${build_type:-RelWithDebInfo}" ${public_key:+-DKORVEL_PUBLIC_KEY="$public_key"} \
    "${launcher[@]}" >"$WORK/next-build.log" 2>&1 ||
    die "configuring manager $PUBLISHED_VERSION failed; see $WORK/next-build.log"
  cmake --build "$NEXT_BUILD_DIR" --target korvel-manager -j"$(nproc)" >>"$WORK/next-build.log" 2>&1 ||
    die "building manager $PUBLISHED_VERSION failed; see $WORK/next-build.log"
  next="$NEXT_BUILD_DIR/app/korvel-manager"
  [ "$("$next" --version)" = "Korvel Manager v$PUBLISHED_VERSION" ] ||
    die "$next does not say it is version $PUBLISHED_VERSION"
  rm -rf "$WORK/manager-next"
  mkdir -p "$WORK/manager-next"
  cp -p "$next" "$WORK/manager-next/"
  cp -r "$(dirname "$next")/manager_pics" "$WORK/manager-next/"
  MANAGER_FOLDER="$WORK/manager-next"
else
  # The newest manager is the one the demo runs: no manager update.
  PUBLISHED_VERSION=$VERSION
  MANAGER_FOLDER="$WORLD/program"
fi
MANAGER_ZIP="$SERVED/packages/korvel-manager-$PUBLISHED_VERSION-linux_x86.zip"
package_manager "$MANAGER_FOLDER" "$MANAGER_ZIP"

# ------------------------------------------------------------ control package
say "publishing manager $PUBLISHED_VERSION and drive software 2.0.0 for $URL"
CONTROL="$WORK/control.json.txt"
rm -f "$CONTROL"
for channel in dev stable; do
  "$PUBLISH" entry "$CONTROL" "$MANAGER_ZIP" --channel "$channel" --platform linux_x86 \
    --version "$PUBLISHED_VERSION" --url "$URL/packages/$(basename "$MANAGER_ZIP")" >/dev/null
  "$PUBLISH" entry "$CONTROL" "$LAUNCHER_ZIP" --channel "$channel" --platform launcher \
    --version 2.0.0 --url "$URL/packages/$(basename "$LAUNCHER_ZIP")" >/dev/null
done
"$PUBLISH" pack --key "$PRIVATE_KEY" "$CONTROL" "$SERVED/updates/control.json.pk3.tmp" \
  --name control.json >/dev/null
mv "$SERVED/updates/control.json.pk3.tmp" "$SERVED/updates/control.json.pk3"

# ---------------------------------------------------------------- demo home
# The demo manager runs with HOME set here, so the user's own settings are
# never read or written. Other settings (for example DevEnabled) are kept.
CACHE="$WORLD/home/Documents/KorvelCache"
mkdir -p "$CACHE"
settings="$CACHE/config.json.txt"
if [ -s "$settings" ] && command -v python3 >/dev/null 2>&1; then
  python3 - "$settings" "$URL" <<'EOF'
import json, sys
path, url = sys.argv[1], sys.argv[2]
try:
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    section = doc["config_v1"]
    if not isinstance(section, dict):
        raise ValueError
except Exception:
    doc = {"config_v1": {}}
    section = doc["config_v1"]
section["UpdateServerUrl"] = url
section["DiscDatabaseUrl"] = url
# program/ is a fresh copy of the build on every start, not an update.
section.pop("ManagerVersion", None)
with open(path, "w", encoding="utf-8") as f:
    f.write(json.dumps(doc, separators=(",", ":"), ensure_ascii=False))
EOF
else
  printf '{"config_v1":{"UpdateServerUrl":"%s","DiscDatabaseUrl":"%s"}}' "$URL" "$URL" >"$settings"
fi

say "ready: $WORLD (server URL $URL)"
