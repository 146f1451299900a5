#!/usr/bin/env bash
# Black-box test of what keeps a signed release trusted: a signed launcher
# must ship a key file listing the signing key (publish and release refuse it
# otherwise, naming 'zib-release keys'); a launcher whose keys differ from the
# published one's gets its key file signed by a key the published one trusts,
# and a key it does not trust is refused; a --serial far above the published
# one needs --force, one above 2^53 is refused always; status and verify fail
# on a manifest that expires within 14 days, naming it and its expiry; keys
# --out never replaces what is not a regular file.
set -euo pipefail
. "$(dirname "$0")/lib/cli_checks.sh"

BUILD="${ZIB_BUILD_DIR:?ZIB_BUILD_DIR must point at the build folder}"
ZR="$BUILD/bin/zib-release"
[ -x "$ZR" ] || { echo "FAIL: $ZR not built"; exit 1; }

WORK="$(mktemp -d /tmp/zib-release-trust-XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

for k in a b c; do
  "$ZR" keygen --out $k.key >/dev/null
  openssl pkey -in $k.key -pubout -out $k.pub 2>/dev/null
done
"$ZR" keys --public a.key --out a.json >/dev/null
"$ZR" keys --public b.key --out b.json >/dev/null
"$ZR" keys --public a.key --public b.key --out ab.json >/dev/null
"$ZR" keys --public c.key --out c.json >/dev/null
a_id=$("$ZR" keys --public a.key --out a-only.json | awk '{print $NF}')
# the list is never renamed over something that is not a regular file
mkfifo fifo && mkdir folder
for out in fifo folder; do
  expect 1 "'$out' exists and is not a regular file" -- "$ZR" keys --public a.key --out "$out"
done
[ -p fifo ] && [ -d folder ] || fail "keys --out replaced a FIFO or a folder"
for out in fifo folder; do
  expect 1 "'$out' exists and is not a regular file" -- "$ZR" url-config --api http://127.0.0.1:1 \
    --cdn http://127.0.0.1:1 --out "$out"
done
[ -p fifo ] && [ -d folder ] || fail "url-config --out replaced a FIFO or a folder"

# launcher VERSION [KEYS]: a launcher tree L-VERSION, with KEYS as its key file
launcher() {
  local d=L-$1
  rm -rf "$d" && mkdir -p "$d/Contents/MacOS" "$d/Contents/Resources"
  printf 'bin %s' "$1" >"$d/Contents/MacOS/ZIB.launcher"
  printf 'lib' >"$d/Contents/MacOS/libexpapply.so"
  printf '<plist version="1.0"><dict><key>CFBundleExecutable</key><string>ZIB.launcher</string></dict></plist>\n' \
    >"$d/Contents/Info.plist"
  printf '{"config": {"brandId": "zib"}}\n' >"$d/Contents/Resources/launcher_config.json"
  printf '{}\n' >"$d/Contents/Resources/url_config.json"
  printf '{"update": {"name": "launcher", "version": "%s"}}\n' "$1" \
    >"$d/Contents/Resources/launcher_version.json"
  [ -z "${2:-}" ] || cp "$2" "$d/Contents/Resources/release_keys.json"
}
publish_launcher() {  # version key [options...]
  local v=$1 key=$2
  shift 2
  "$ZR" publish --component launcher --version "$v" --new-dir "L-$v" --cdn cdn --key "$key" \
    --zip-level 1 "$@"
}
# check_keys_sig DIR PUBKEY_PEM: the key file's signature is valid for its bytes
check_keys_sig() {
  local r=$1/Contents/Resources
  python3 -c 'import json,sys,base64; sys.stdout.buffer.write(base64.b64decode(json.load(open(sys.argv[1]))["signatures"][0]["sig"]))' \
    "$r/release_keys.json.sig" >sig.bin
  openssl pkeyutl -verify -pubin -inkey "$2" -rawin -in "$r/release_keys.json" -sigfile sig.bin \
    >/dev/null 2>&1
}
in_package() {  # version: the entries of the published full package
  python3 -c 'import zipfile,sys; print("\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))' \
    "cdn/launcher/linux/$1/launcher-$1.zip"
}

# ---- a signed launcher without a key file, or one without the signing key: refused
launcher 1.0
expect 1 "no key file 'L-1.0/Contents/Resources/release_keys.json'.*zib-release keys --public a.key --out L-1.0/Contents/Resources/release_keys.json" -- \
  publish_launcher 1.0 a.key
[ ! -e cdn/launcher ] || [ -z "$(find cdn/launcher ! -type d)" ] ||
  fail "a launcher without keys was published: $(find cdn/launcher ! -type d)"
cat >release.json <<'JSON'
{"cdn": "cdn", "key": "a.key", "zip_level": 1, "components": [
  {"component": "launcher", "version": "1.0", "dir": "L-1.0"}]}
JSON
expect 1 "no key file .*zib-release keys --public .*no manifest was changed" -- \
  "$ZR" release release.json
[ ! -e cdn/launcher/linux/manifest.json ] || fail "a release of a launcher without keys wrote a manifest"
launcher 1.0 b.json
expect 1 "does not list the signing key $a_id.*zib-release keys --public a.key" -- \
  publish_launcher 1.0 a.key
printf 'not json' >L-1.0/Contents/Resources/release_keys.json
expect 1 "is no key list" -- publish_launcher 1.0 a.key
[ ! -e cdn/launcher/linux/manifest.json ] || fail "a refused launcher wrote a manifest"
# unsigned, a launcher without keys is published as before
expect 0 "published launcher 0.9" -- \
  "$ZR" publish --component launcher --version 0.9 --new-dir "$(launcher 0.9 && echo L-0.9)" \
  --cdn plain-cdn --zip-level 1

# ---- the first keyed launcher: no signature of its keys is needed
launcher 1.0 a.json
expect 0 "published launcher 1.0" -- publish_launcher 1.0 a.key
[ ! -e L-1.0/Contents/Resources/release_keys.json.sig ] || fail "the first keys were signed"
# the same keys again: nothing to sign
launcher 1.1 a.json
expect 0 "published launcher 1.1" -- publish_launcher 1.1 a.key
[ ! -e L-1.1/Contents/Resources/release_keys.json.sig ] || fail "unchanged keys were signed"

# ---- rotation: the new key file is signed by a key the published launcher trusts
launcher 1.2 ab.json
expect 0 "keys differ from those of the published launcher 1.1: signed" -- \
  publish_launcher 1.2 a.key
check_keys_sig L-1.2 a.pub || fail "the rotated keys are not signed by a"
in_package 1.2 >entries.txt
grep -qx 'Contents/Resources/release_keys.json.sig' entries.txt ||
  fail "the package of 1.2 lacks the keys' signature: $(cat entries.txt)"
# a key the published launcher (a, b) does not trust cannot sign new keys
launcher 1.3 c.json
before=$(find cdn -printf '%p %s\n' | sort)
expect 1 "differ from those of the published launcher 1.2 .*signing key .* is not one of those" -- \
  publish_launcher 1.3 c.key
[ "$before" = "$(find cdn -printf '%p %s\n' | sort)" ] || fail "a refused rotation changed the CDN"
# b, trusted by 1.2, takes the launcher to b alone
launcher 1.3 b.json
expect 0 "published launcher 1.3" -- publish_launcher 1.3 b.key
check_keys_sig L-1.3 b.pub || fail "the keys of 1.3 are not signed by b"

# ---- serials with room
mkdir -p g/data && printf 'one\n' >g/data/a.txt
game() {  # cdn version [options...]
  local cdn=$1 v=$2
  shift 2
  "$ZR" publish --component app_game --version "$v" --new-dir g --cdn "$cdn" --key a.key \
    --zip-level 1 "$@"
}
expect 1 "--serial 999999999 is more than 1000 above the highest published serial 0.*--force" -- \
  game fresh 1 --serial 999999999
[ ! -e fresh/app_game/linux/manifest.json ] || fail "a refused serial wrote a manifest"
[ ! -e fresh/app_game/linux/1 ] || fail "a refused serial left a version folder"
expect 0 "serial 999999999" -- game fresh 1 --serial 999999999 --force
expect 0 "serial 1000000000" -- game fresh 2
expect 0 "serial 1000001000" -- game fresh 3 --serial 1000001000
expect 1 "more than 1000 above the highest published serial 1000001000" -- \
  game fresh 4 --serial 1000002001
for serial in 9007199254740993 9223372036854775807; do
  for force in "" --force; do
    expect 1 "--serial $serial is above 9007199254740992" -- game fresh 4 --serial "$serial" $force
  done
done
expect 2 "--serial must be a number" -- game fresh 4 --serial 9223372036854775808
[ ! -e fresh/app_game/linux/4 ] || fail "a refused serial left a version folder"
expect 0 "serial 9007199254740992" -- game fresh 4 --serial 9007199254740992 --force
expect 1 "no serial is left" -- game fresh 5

# ---- expiry: status and verify fail within 14 days
"$ZR" keys --public a.key --out verify-keys.json >/dev/null
rm -rf e && mkdir e
expect 0 "" -- game e 1 --expires-days 15
expect 0 "serial 1, expires" -- "$ZR" status --cdn e
expect 0 "no faults" -- "$ZR" verify --cdn e --keys verify-keys.json
expect 0 "" -- game e 2 --expires-days 13
when=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["update"]["expires"])' \
  e/app_game/linux/manifest.json)
expect 1 "e/app_game/linux/manifest.json: expires $when" -- "$ZR" status --cdn e
expect 1 "FAULT +e/app_game/linux/manifest.json: expires at $when, within 14 days" -- \
  "$ZR" verify --cdn e --keys verify-keys.json
# an unsigned manifest has no expiry to warn of
expect 0 "live +0.9 +unsigned" -- "$ZR" status --cdn plain-cdn

finish "zib-release trust"
