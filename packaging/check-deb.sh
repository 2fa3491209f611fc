#!/bin/bash
# Builds the Debian package from a build folder (cpack -G DEB, as the README
# says) into a scratch folder and inspects it: its name, the dependencies
# dpkg-shlibdeps found, that apt would install it, every file the package
# must hold, its AppStream metainfo, and the unpacked programs running.
#   packaging/check-deb.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/korvel-deb.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "check-deb: $*" >&2
  exit 1
}

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack -G DEB failed"
fi
deb="$scratch/korvel-manager_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack made: $(ls "$scratch")"

info=$(dpkg-deb --info "$deb")
echo "$info"
depends=$(dpkg-deb --field "$deb" Depends)
# Worked out from the linked libraries, so each library the programs link shows.
for lib in libc6 libstdc++6 libwxgtk3.2 libwxbase3.2 libssl3 libjansson4 libminizip1 zlib1g; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
[ "$(dpkg-deb --field "$deb" Package)" = korvel-manager ] || fail "wrong package name"
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "wrong version"

contents=$(dpkg-deb --contents "$deb")
for path in \
  ./usr/lib/korvel-manager/korvel-manager \
  ./usr/lib/korvel-manager/korvel-manager.packaged \
  ./usr/lib/korvel-manager/manager_pics/expanded.png \
  ./usr/lib/korvel-manager/manager_pics/collapsed.png \
  ./usr/lib/korvel-manager/manager_pics/usb.png \
  ./usr/lib/korvel-manager/manager_pics/korvel_pcb.png \
  ./usr/bin/korvel-manager \
  ./usr/bin/korvel-ldimg \
  ./usr/bin/korvel-publish \
  ./usr/share/applications/korvel-manager.desktop \
  ./usr/share/icons/hicolor/scalable/apps/korvel-manager.svg \
  ./usr/share/icons/hicolor/256x256/apps/korvel-manager.png \
  ./usr/share/metainfo/io.korvel.Manager.metainfo.xml; do
  grep -q " $path\$" <<<"$contents" || fail "the package lacks $path"
done
# Nothing outside /usr (no stray /usr/local from the build's own prefix).
if grep -vE ' \./usr/(bin|lib/korvel-manager|share)(/|$)|\./usr/(lib/)?$|\./usr/share/.*/$' <<<"$contents" | grep -q .; then
  fail "unexpected entries: $(grep -vE ' \./usr/(bin|lib/korvel-manager|share)(/|$)|\./usr/(lib/)?$' <<<"$contents")"
fi

# apt accepts it: every dependency can be satisfied on this system (a dry
# run; nothing is installed).
sim=$(apt-get install --simulate --no-install-recommends "$deb" 2>&1) || fail "apt-get cannot install it: $sim"
grep -q "^Inst korvel-manager ($version" <<<"$sim" || fail "apt-get would not install it: $sim"

root="$scratch/root"
dpkg-deb -x "$deb" "$root"
appstreamcli validate --no-net "$root/usr/share/metainfo/io.korvel.Manager.metainfo.xml" ||
  fail "the metainfo does not validate"
"$root/usr/bin/korvel-publish" --help >/dev/null || fail "korvel-publish from the package does not run"
"$root/usr/bin/korvel-ldimg" --help >/dev/null 2>&1 || [ $? -le 2 ] || fail "korvel-ldimg from the package does not run"
out=$(timeout 20 "$root/usr/bin/korvel-manager" --version 2>&1 </dev/null) || fail "korvel-manager --version failed: $out"
[[ "$out" == *"$version"* ]] || fail "korvel-manager --version does not name $version: $out"
echo "check-deb: $(basename "$deb") is complete"
