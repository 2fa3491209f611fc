#!/usr/bin/env bash
# Makes the seed corpus of every fuzz harness in fuzz/corpus/<target>/ with
# the project's own tools (korvel-ldimg for disc images, korvel-publish for
# control texts, control packages and package zips) and the texts the program
# itself writes. The seeds are committed; rerun this after a format changes.
#
#   fuzz/make-seeds.sh [BUILD_DIR]     (default build/main, built with tools)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${1:-build/main}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
LDIMG="$BUILD_DIR/tools/korvel-ldimg"
PUBLISH="$BUILD_DIR/tools/korvel-publish"
for tool in "$LDIMG" "$PUBLISH"; do
  [ -x "$tool" ] || { echo "make-seeds.sh: build $(basename "$tool") first (cmake --build $BUILD_DIR --target $(basename "$tool"))" >&2; exit 1; }
done
KEY="$ROOT/keys/demo-only-NOT-FOR-PRODUCTION.pem"
CORPUS="$ROOT/fuzz/corpus"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

seed() { # seed TARGET NAME: the seed's bytes come from standard input
  mkdir -p "$CORPUS/$1"
  cat >"$CORPUS/$1/$2"
}
rm -rf "$CORPUS"

# ---- texts the program writes (tab indentation, one member a line)
MANIFEST=$(printf '{\n\t"version": {\n\t\t"major": 1,\n\t\t"minor": 9,\n\t\t"build": 0\n\t}\n}')
POLICY=$(printf '{\n\t"default": "dragons-lair.ldimg",\n\t"discs": {\n\t\t"dragons-lair.ldimg": {\n\t\t\t"isRequired": true,\n\t\t\t"instantSeeking": false\n\t\t},\n\t\t"space ace \\u00e9.ldimg": {\n\t\t\t"isRequired": true,\n\t\t\t"instantSeeking": true\n\t\t}\n\t}\n}')
CONFIG='{"config_v1":{"CtrlETag":"\"5f2a-61\"","CtrlLastModified":"Sun, 13 Dec 2026 05:00:00 GMT","DevEnabled":"0","DiscDatabaseUrl":"http://127.0.0.1:8081","ShowAdvanced":"1","UpdateServerUrl":"http://127.0.0.1:8080","UpdatesExpanded":"0","MyOwnKey":"kept"}}'
printf '%s' "$MANIFEST" | seed manifest program-written
printf '{"version":{"major":4294967295,"minor":-1,"build":0}}' | seed manifest out-of-range
printf '%s' "$POLICY" | seed policy program-written
printf '{"default":"","discs":{}}' | seed policy empty
printf '%s' "$CONFIG" | seed config program-written
printf '{"config_v1":{}}' | seed config empty

# ---- control texts (korvel-publish entry)
echo "drive software" >"$WORK/launcher.zip"
echo "manager" >"$WORK/manager.zip"
"$PUBLISH" entry "$WORK/control.json" "$WORK/manager.zip" --channel stable --platform linux_x86 \
  --version 1.0.21 --url http://127.0.0.1:8080/packages/manager.zip >/dev/null
"$PUBLISH" entry "$WORK/control.json" "$WORK/manager.zip" --channel dev --platform mac_osx \
  --version 1.0.22 --url http://127.0.0.1:8080/packages/manager-dev.zip >/dev/null
"$PUBLISH" entry "$WORK/control.json" "$WORK/launcher.zip" --channel stable --platform launcher \
  --version 2.0.0 --url http://127.0.0.1:8080/packages/launcher.zip >/dev/null
seed ctrl_text published <"$WORK/control.json"

# ---- JSON: all of the above, plus numbers and escapes
mkdir -p "$CORPUS/json"
for t in manifest policy config ctrl_text; do
  for f in "$CORPUS/$t"/*; do cp "$f" "$CORPUS/json/$t-$(basename "$f")"; done
done
printf '[1, -2, 3.25, -0.5, 1e3, true, false, null, "a\\"b\\\\c\\/\\n\\t\\u00e9\\ud83d\\ude00", [], {}]' | seed json values
printf '{"a": {"b": [{"c": 9223372036854775807}]}, "a": -9223372036854775808}' | seed json nested-duplicate

# ---- UTF-8: text and code points
printf 'Dragon'"'"'s Lair \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80' | seed utf8 text
printf 'A\x00\x00\x00\xe9\x00\x00\x00\xac\x20\x00\x00\x00\xf6\x01\x00' | seed utf8 code-points
printf '\xe0\x80\xaf' | seed utf8 overlong-slash

# ---- disc images (korvel-ldimg)
printf 'payload bytes of a small test disc\n' >"$WORK/payload.bin"
"$LDIMG" create "$WORK/v2.ldimg" --json '{"d_id":"1","p_ids":["1","2"]}' "$WORK/payload.bin" >/dev/null
"$LDIMG" create "$WORK/v1.ldimg" --v1 720 480 >/dev/null
"$LDIMG" create "$WORK/unknown.ldimg" --json '{"d_id":"900","p_ids":[]}' --id 7 "$WORK/payload.bin" "$WORK/payload.bin" >/dev/null
"$LDIMG" create "$WORK/no-ids.ldimg" --json '{}' >/dev/null
for img in v2 v1 unknown no-ids; do
  seed disc_id "$img" <"$WORK/$img.ldimg"
  seed container "$img" <"$WORK/$img.ldimg"
done

# ---- HTTP responses (first byte: how the stream hands them out)
crlf() { sed 's/$/\r/'; }
{ printf '\x05'; printf 'HTTP/1.1 200 OK\nContent-Length: 5\nLast-Modified: Sun, 13 Dec 2026 05:00:00 GMT\nETag: "5-ab"\n\n' | crlf; printf 'hello'; } | seed http content-length
{ printf '\x8a'; printf 'HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n5;ext=1\nhello\nA\n, chunked!\n0\nX-Trailer: 1\n\n' | crlf; } | seed http chunked
{ printf '\x21'; printf 'HTTP/1.0 200 OK\nServer: test\n\n' | crlf; printf 'until the peer closes'; } | seed http close-delimited
{ printf '\x00'; printf 'HTTP/1.1 304 Not Modified\nContent-Length: 0\n\n' | crlf; } | seed http not-modified
{ printf '\x83'; printf 'HTTP/1.1 404 Not Found\nContent-Type: text/html\nContent-Length: 9\n\n' | crlf; printf 'not found'; } | seed http not-found

# ---- control packages (korvel-publish pack with the demo key)
"$PUBLISH" pack --key "$KEY" "$WORK/control.json" "$WORK/control.json.pk3" >/dev/null
"$PUBLISH" pack --key "$KEY" --unchecked --declared-length 1 "$WORK/control.json" "$WORK/short.pk3" --name control.json >/dev/null
"$PUBLISH" pack --key "$KEY" --unchecked --payload-version 2 "$WORK/control.json" "$WORK/version2.pk3" --name control.json >/dev/null
members() { # members PACKAGE: the framed members of a package (even first byte)
  local dir="$WORK/members"
  rm -rf "$dir"; mkdir "$dir"
  (cd "$dir" && unzip -q "$1")
  python3 - "$dir/control.json" <<'PY'
import sys
base = sys.argv[1]
key = open(base + ".key", "rb").read()
sig = open(base + ".sig", "rb").read()
body = open(base + ".bf", "rb").read()
out = sys.stdout.buffer
out.write(b"\x00" + len(key).to_bytes(2, "big") + key + len(sig).to_bytes(2, "big") + sig + body)
PY
}
members "$WORK/control.json.pk3" | seed ctrl_package members-good
members "$WORK/short.pk3" | seed ctrl_package members-short-declared-length
members "$WORK/version2.pk3" | seed ctrl_package members-version-2
{ printf '\x01'; cat "$WORK/control.json.pk3"; } | seed ctrl_package package-good
# A member whose headers declare almost 4 GiB.
declare_huge() { # declare_huge ZIP SUFFIX: the zip with that member's sizes set to 0xFFFFFF00
  python3 - "$1" "$2" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
suffix = sys.argv[2].encode()
for signature, name_length_at, name_at, size_at in ((b"PK\x01\x02", 28, 46, 24), (b"PK\x03\x04", 26, 30, 22)):
    i = data.find(signature)
    while i >= 0:
        n = struct.unpack_from("<H", data, i + name_length_at)[0]
        if bytes(data[i + name_at:i + name_at + n]).endswith(suffix):
            struct.pack_into("<I", data, i + size_at, 0xFFFFFF00)
        i = data.find(signature, i + 4)
sys.stdout.buffer.write(data)
PY
}
{ printf '\x01'; declare_huge "$WORK/control.json.pk3" .bf; } | seed ctrl_package package-member-declares-4gib

# ---- package zips (korvel-publish zip)
mkdir -p "$WORK/pkg/korvel/bin" "$WORK/pkg/empty folder"
printf 'Korvel drive software 2.0.0\n' >"$WORK/pkg/korvel/README.txt"
printf '#!/bin/sh\necho player\n' >"$WORK/pkg/korvel/bin/korvel-player"
printf '%s' "$MANIFEST" >"$WORK/pkg/korvel/manifest.json.txt"
"$PUBLISH" zip "$WORK/pkg" "$WORK/package.zip" >/dev/null
seed zip package <"$WORK/package.zip"
seed zip control-package <"$WORK/control.json.pk3"
declare_huge "$WORK/package.zip" README.txt | seed zip entry-declares-4gib

# ---- board datagrams and log: [count][length][payload]... then the log
{ printf '\x03\x00\x0dKorvelWrapper\x00\x0eKorvelWrapper\n\x00\x00'; printf 'board 192.168.1.20 up\nplaying disc 1 \xc3\xa9\xe2\x82\xac\n'; } | seed boards broadcast-and-log
{ printf '\x01\x04\x10'; head -c 1040 /dev/zero | tr '\0' 'K'; printf 'log\r\nline two\xf0\x9f\x98'; } | seed boards long-datagram

du -sh "$CORPUS"/* | sed 's|'"$CORPUS"'/||'
