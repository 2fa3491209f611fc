#!/usr/bin/env bash
# Installs everything the build, the tests and the program need on a Debian 12
# machine. Both README commands call this script; add new packages here only.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git
  libwxgtk3.2-dev
  libjansson-dev libminizip-dev zlib1g-dev libssl-dev
  libgtest-dev libgmock-dev googletest
  libx11-dev librsvg2-common shared-mime-info xvfb xauth x11-apps x11-utils imagemagick librsvg2-bin
  # The window benchmark (bench/window.sh) clicks and types from outside.
  xdotool
  file dpkg-dev appstream
  curl unzip zip e2fsprogs util-linux mount xdg-utils bc python3 libxtst6
  nginx ccache
  # The fuzz harnesses (scripts/fuzz.sh): clang with libFuzzer and the
  # sanitizer runtimes, and llvm-symbolizer for readable stacks.
  clang-14 libclang-rt-14-dev llvm-14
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
  new_nginx=0
  case " ${missing[*]} " in *" nginx "*) new_nginx=1 ;; esac
  # The demo and the tests start nginx themselves, as the user, on
  # 127.0.0.1; the package must not start a system-wide server (which would
  # also fail the install where port 80 is taken). A policy-rc.d that is
  # already there is left alone.
  policy=/usr/sbin/policy-rc.d
  made_policy=0
  if [ "$new_nginx" = 1 ] && [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# Made by install-deps.sh while it installs nginx.\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    made_policy=1
  fi
  status=0
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
  [ "$made_policy" = 1 ] && $SUDO rm -f "$policy"
  [ "$status" = 0 ] || exit "$status"
  if [ "$new_nginx" = 1 ] && command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now nginx.service >/dev/null 2>&1 || true
    echo "nginx installed; its system service is disabled (the demo and the tests run their own)"
  fi
fi
