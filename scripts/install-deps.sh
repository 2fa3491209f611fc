#!/usr/bin/env bash
# Installs everything the build, the tests and the program need on a Debian 12
# machine. Both README commands call this script; add new packages here only.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git
  libwxgtk3.2-dev
  libjansson-dev libminizip-dev zlib1g-dev libssl-dev
  libgtest-dev libgmock-dev googletest
  libx11-dev xvfb xauth x11-apps x11-utils imagemagick librsvg2-bin
  curl unzip zip e2fsprogs util-linux mount xdg-utils bc python3 libxtst6
  nginx
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
