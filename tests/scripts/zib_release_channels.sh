#!/usr/bin/env bash
# Black-box test of zib-release's publishing-day commands: release (with
# --dry-run and planted faults in the description), channels in publish and
# url-config, promote (promotion and rollback), prune, status, the oversized
# incremental item and the progress lines of a long patch build when standard
# error is no terminal. Manifests are read back with python3, signatures with
# zib-release verify. The launcher's side runs in tests/e2e/channels.sh.
set -euo pipefail
. "$(dirname "$0")/lib/cli_checks.sh"

BUILD="${ZIB_BUILD_DIR:?ZIB_BUILD_DIR must point at the build folder}"
ZR="$BUILD/bin/zib-release"
[ -x "$ZR" ] || { echo "FAIL: $ZR not built"; exit 1; }

WORK="$(mktemp -d /tmp/zib-release-channels-XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

# m FILE EXPR: prints the python expression EXPR over u = the manifest's "update"
m() { python3 -c 'import json,sys; u=json.load(open(sys.argv[1]))["update"]; print(eval(sys.argv[2]))' "$1" "$2"; }
# every_named_file_exists CDN: each item of each manifest (every channel) is on disk with its size
every_named_file_exists() {
  python3 - "$1" <<'PY'
import glob, json, os, sys
cdn = sys.argv[1]
bad = []
for path in glob.glob(cdn + "/*/linux/manifest.json") + glob.glob(cdn + "/*/linux/*/manifest.json"):
    u = json.load(open(path))["update"]
    comp_dir = os.path.dirname(path) if path.endswith("/linux/manifest.json") else os.path.dirname(os.path.dirname(path))
    current = os.path.relpath(os.path.dirname(path), cdn)
    folder = u["path"].replace("{{currentPath}}", current).replace("{{version}}", u["version"]).strip("/")
    items = [u["full"]] + list(u.get("from", {}).values())
    for item in items:
        f = os.path.join(cdn, folder, item["file"])
        if not os.path.isfile(f) or os.path.getsize(f) != item["size"]:
            bad.append(f)
if bad:
    print("missing or wrong size:", bad)
    sys.exit(1)
PY
}

# ---- the trees: game 1.0 .. 1.3, an app loader and a launcher bundle
game() { # game DIR VERSION
  mkdir -p "$1/data"
  printf 'game %s\n' "$2" >"$1/version.txt"
  seq 1 50000 >"$1/data/text.txt"
  printf '%s\n' "$2" >>"$1/data/text.txt"
}
for v in 1.0 1.1 1.2 1.3; do game "g$v" "$v"; done
mkdir -p loader/Contents/MacOS
printf '#!/bin/sh\n' >loader/Contents/MacOS/Korrin && chmod 755 loader/Contents/MacOS/Korrin
cat >loader/Contents/Info.plist <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleExecutable</key><string>Korrin</string></dict></plist>
PLIST
mkdir -p launcher/Contents/MacOS launcher/Contents/Resources
printf 'bin' >launcher/Contents/MacOS/ZIB.launcher
printf 'lib' >launcher/Contents/MacOS/libexpapply.so
cat >launcher/Contents/Info.plist <<'PLIST'
<plist version="1.0"><dict><key>CFBundleExecutable</key><string>ZIB.launcher</string></dict></plist>
PLIST
printf '{"config": {"brandId": "zib"}}\n' >launcher/Contents/Resources/launcher_config.json
printf '{}\n' >launcher/Contents/Resources/url_config.json
printf '{"update": {"name": "launcher", "version": "0.5"}}\n' \
  >launcher/Contents/Resources/launcher_version.json
"$ZR" keygen --out release.key >/dev/null
"$ZR" keys --public release.key --out keys.json >/dev/null
# a signed launcher ships the keys it trusts
cp keys.json launcher/Contents/Resources/release_keys.json

# ---- release: a faulty description is refused before anything is written
printf '{"cdn": "cdn"}' >r-none.json
printf '{"cdn": "cdn", "components": [{"component": "game", "version": "1", "dir": "g1.0"}]}' >r-comp.json
printf '{"cdn": "cdn", "components": [{"component": "app_game", "version": "../1", "dir": "g1.0"}]}' >r-ver.json
printf '{"cdn": "cdn", "channel": "Beta!", "components": [{"component": "app_game", "version": "1", "dir": "g1.0"}]}' >r-chan.json
printf '{"cdn": "cdn", "components": [{"component": "app_game", "version": "1", "dir": "g1.0"}, {"component": "app_game", "version": "2", "dir": "g1.1"}]}' >r-twice.json
printf '{"cdn": "cdn", "components": [{"component": "app_game", "version": "1", "dir": "g1.0", "from": "everything"}]}' >r-from.json
printf '{"cdn": "cdn", "components": [{"component": "app_game", "version": "1.0", "dir": "g1.0"}, {"component": "app_loader", "version": "1", "dir": "nowhere"}]}' >r-dir.json
expect 1 '"components" must be a non-empty array' -- "$ZR" release r-none.json
expect 1 'component 1: "component" must be' -- "$ZR" release r-comp.json
expect 1 '"version" .* is not a valid version' -- "$ZR" release r-ver.json
expect 1 "is not a channel name" -- "$ZR" release r-chan.json
expect 1 "comes twice for channel live" -- "$ZR" release r-twice.json
expect 1 '"from" must be "all published"' -- "$ZR" release r-from.json
expect 1 "not a JSON object" -- "$ZR" release /etc/hostname
expect 2 "one release description" -- "$ZR" release
expect 2 "unknown option" -- "$ZR" release r-none.json --fast
expect 1 "'nowhere' is not a folder.*no manifest was changed" -- "$ZR" release r-dir.json
[ ! -e cdn/app_game/linux/manifest.json ] || fail "a failed release wrote a manifest"

# ---- release 1: launcher, app loader and game, signed, live (today's layout)
cat >release-1.json <<'EOF2'
{ "cdn": "cdn", "key": "release.key",
  "components": [
    {"component": "launcher", "version": "0.5", "dir": "launcher"},
    {"component": "app_loader", "version": "1.0", "dir": "loader"},
    {"component": "app_game", "version": "1.0", "dir": "g1.0"} ] }
EOF2
rm -rf cdn
# the dry run refuses what the release would: a launcher whose record names another version
sed 's/"version": "0.5"/"version": "0.5.1"/' release-1.json >release-wrong.json
expect 1 "names version '0.5', not '0.5.1'.*(dry run)" -- "$ZR" release release-wrong.json --dry-run
expect 0 "app_game-1.0.zip, packed from .* bytes" -- "$ZR" release release-1.json --dry-run
[ ! -e cdn ] || fail "--dry-run wrote the CDN folder"
out=$("$ZR" release release-1.json --dry-run)
grep -q "cdn/app_loader/linux/manifest.json, signed, serial 1" <<<"$out" || fail "dry run: $out"
expect 0 "released 3 component" -- "$ZR" release release-1.json
for c in launcher app_loader app_game; do
  [ -f "cdn/$c/linux/manifest.json" ] && [ -f "cdn/$c/linux/manifest.json.sig" ] ||
    fail "release 1: no signed live manifest of $c"
done
[ "$(m cdn/app_game/linux/manifest.json 'u["path"]')" = "{{currentPath}}/{{version}}" ] ||
  fail "the live manifest's path changed"
expect 0 "no faults" -- "$ZR" verify --cdn cdn --keys keys.json
# a component published before is taken as it is: nothing rebuilt, a new serial
before=$(stat -c %Y cdn/app_game/linux/1.0/app_game-1.0.zip)
expect 0 "published before, not rebuilt" -- "$ZR" release release-1.json
[ "$before" = "$(stat -c %Y cdn/app_game/linux/1.0/app_game-1.0.zip)" ] || fail "release repacked 1.0"
[ "$(m cdn/app_game/linux/manifest.json 'u["serial"]')" = 2 ] || fail "re-release serial"

# ---- channels: game 1.1 on beta, from every published version
cat >release-beta.json <<'EOF2'
{ "cdn": "cdn", "key": "release.key", "channel": "beta",
  "components": [ {"component": "app_game", "version": "1.1", "dir": "g1.1", "from": "all published"} ] }
EOF2
expect 0 "from 1.0 .*app_game-1.0-to-1.1.rtp, built from its published full package" -- \
  "$ZR" release release-beta.json --dry-run
expect 0 "channel +beta" -- "$ZR" release release-beta.json
B=cdn/app_game/linux/beta/manifest.json
[ "$(m $B 'u["version"], u["path"], sorted(u["from"]), u["serial"]')" = \
  "('1.1', '/app_game/linux/{{version}}', ['1.0'], 3)" ] || fail "beta manifest: $(cat $B)"
[ "$(m cdn/app_game/linux/manifest.json 'u["version"]')" = 1.0 ] || fail "beta changed live"
every_named_file_exists cdn || fail "release beta: a manifest names a missing file"
expect 0 "no faults" -- "$ZR" verify --cdn cdn --keys keys.json
# names: a channel may not take a version's folder, nor a version a channel's
expect 2 "'1.0' is not a channel name" -- "$ZR" publish \
  --component app_game --version 1.9 --new-dir g1.3 --cdn cdn --channel 1.0
mkdir -p cdn/app_game/linux/old && cp -a cdn/app_game/linux/1.0/. cdn/app_game/linux/old/
expect 1 "is a version folder, not channel 'old'" -- "$ZR" publish --component app_game \
  --version 1.9 --new-dir g1.3 --cdn cdn --channel old
rm -rf cdn/app_game/linux/old
expect 1 "is the folder of channel 'beta'" -- "$ZR" publish --component app_game \
  --version beta --new-dir g1.3 --cdn cdn
expect 2 "not a channel name" -- "$ZR" url-config --api http://a --cdn http://c --channel ../x --out u.json

# ---- url-config: no --channel (or live) gives today's paths, beta its own
expect 0 "" -- "$ZR" url-config --api http://a.example --cdn http://c.example --out live.json
expect 0 "" -- "$ZR" url-config --api http://a.example --cdn http://c.example --channel live --out live2.json
expect 0 "manifests of channel beta" -- "$ZR" url-config --api http://a.example \
  --cdn http://c.example --channel beta --out beta.json
cmp -s live.json live2.json || fail "url-config --channel live differs from no --channel"
python3 - live.json beta.json <<'PY' || fail "url-config update paths: see above"
import json, sys
live = json.load(open(sys.argv[1]))["updates"]
beta = json.load(open(sys.argv[2]))["updates"]
for c in ("launcher", "app_loader", "app_game"):
    assert live[c] == "/%s/{{os}}/manifest.json" % c, live
    assert beta[c] == "/%s/{{os}}/beta/manifest.json" % c, beta
PY

# ---- publish without --channel writes exactly what --channel live writes
rm -rf p-a p-b
expect 0 "" -- "$ZR" publish --component app_game --version 1.0 --new-dir g1.0 --cdn p-a --zip-level 1
expect 0 "" -- "$ZR" publish --component app_game --version 1.0 --new-dir g1.0 --cdn p-b \
  --zip-level 1 --channel live
diff -r p-a p-b >/dev/null || fail "publish --channel live differs from publish"

# ---- promote: beta's 1.1 to live, then roll live back to 1.0
expect 2 "--channel is required" -- "$ZR" promote --cdn cdn --component app_game --version 1.1
expect 1 "is signed .*give --key" -- "$ZR" promote --cdn cdn --component app_game --version 1.1 --channel live
expect 1 "app_game 1.7 is not published" -- "$ZR" promote --cdn cdn --component app_game \
  --version 1.7 --channel live --key release.key
packages() { find cdn -path '*/linux/[0-9]*' -type f -print0 | sort -z | xargs -0 sha256sum; }
packages_before=$(packages)
expect 0 "promoted channel live of app_game: 1.0 -> 1.1" -- "$ZR" promote --cdn cdn \
  --component app_game --version 1.1 --channel live --key release.key
L=cdn/app_game/linux/manifest.json
[ "$(m $L 'u["version"], sorted(u["from"]), u["serial"]')" = "('1.1', ['1.0'], 4)" ] ||
  fail "promoted manifest: $(cat $L)"
expect 0 "rolled back channel live of app_game: 1.1 -> 1.0" -- "$ZR" promote --cdn cdn \
  --component app_game --version 1.0 --channel live --key release.key
[ "$packages_before" = "$(packages)" ] || fail "promote or rollback changed a package"
# the rollback offers 1.0's full package only: a player at 1.1 is never patched backwards
[ "$(m $L 'u["version"], u.get("from"), u["serial"]')" = "('1.0', {}, 5)" ] ||
  fail "rollback manifest: $(cat $L)"
# the signature document holds the new manifest's signature and the replaced one's
[ "$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["signatures"]))' $L.sig)" = 2 ] ||
  fail "the signature of the replaced manifest was not kept: $(cat $L.sig)"
expect 0 "no faults" -- "$ZR" verify --cdn cdn --keys keys.json
# a later publish goes above every channel's serial
expect 0 "serial 6" -- "$ZR" publish --component app_game --version 1.2 --new-dir g1.2 --cdn cdn \
  --from 1.1=g1.1 --channel beta --key release.key --zip-level 1 --expires-days 7

# ---- status: what each channel serves, and warnings; the expiry within 14 days fails it
status=0
out=$("$ZR" status --cdn cdn 2>&1) || status=$?
[ "$status" = 1 ] || fail "status with an expiry within 14 days exited $status: $out"
grep -q "cdn/app_game/linux/beta/manifest.json: expires " <<<"$out" || fail "status expiry line: $out"
grep -qE "^  live +1.0 +serial 5" <<<"$out" || fail "status live: $out"
grep -qE "^  beta +1.2 +serial 6" <<<"$out" || fail "status beta: $out"
grep -qE "from 1.1 +app_game/linux/1.2/app_game-1.1-to-1.2.rtp" <<<"$out" || fail "status items: $out"
grep -q "warning: channel beta expires within 14 days" <<<"$out" || fail "status expiry: $out"
grep -q "warning: version folder 1.1 is named by no manifest" <<<"$out" || fail "status 1.1: $out"
grep -q "warning: channel beta has no manifest of 2 component(s)" <<<"$out" ||
  fail "status: a channel without the launcher and app loader: $out"
expect 2 "--cdn is required" -- "$ZR" status

# ---- prune: never what a manifest names
expect 0 "would remove cdn/app_game/linux/1.1 \(app_game 1.1, [0-9]+ bytes\)" -- \
  "$ZR" prune --cdn cdn --keep 0 --dry-run
expect 0 "^would free 1 version folder" -- "$ZR" prune --cdn cdn --keep 0 --dry-run
[ -d cdn/app_game/linux/1.1 ] || fail "prune --dry-run removed a folder"
expect 0 "freed 0 version folder" -- "$ZR" prune --cdn cdn --keep 2
expect 0 "removed cdn/app_game/linux/1.1 \(app_game 1.1, [0-9]+ bytes\)" -- "$ZR" prune --cdn cdn --keep 0
[ -d cdn/app_game/linux/1.0 ] && [ -d cdn/app_game/linux/1.2 ] || fail "prune removed a named folder"
every_named_file_exists cdn || fail "after prune a manifest names a missing file"
# the one fault left: beta expires within 14 days
expect 1 "FAULT +cdn/app_game/linux/beta/manifest.json: expires at .*within 14 days" -- \
  "$ZR" verify --cdn cdn --keys keys.json
[ "$("$ZR" verify --cdn cdn --keys keys.json | grep -c FAULT)" = 1 ] || fail "verify after prune"
expect 2 "--keep is required" -- "$ZR" prune --cdn cdn
# an unreadable manifest keeps every version of its component
printf 'garbage' >cdn/app_loader/linux/beta.tmp
mkdir -p cdn/app_loader/linux/qa && printf 'not json' >cdn/app_loader/linux/qa/manifest.json
expect 0 "kept every version of app_loader" -- "$ZR" prune --cdn cdn --keep 0
[ -d cdn/app_loader/linux/1.0 ] || fail "prune removed a folder beside an unreadable manifest"
rm -rf cdn/app_loader/linux/qa cdn/app_loader/linux/beta.tmp

# ---- versions are ordered as numbers: 1.9 is older than 1.10
expect 0 "" -- "$ZR" publish --component app_game --version 1.9 --new-dir g1.0 --cdn ord --zip-level 1
expect 0 "from 1.9 " -- "$ZR" publish --component app_game --version 1.10 --new-dir g1.1 --cdn ord \
  --zip-level 1 --from-published --force-incremental --channel beta
expect 0 "rolled back channel beta of app_game: 1.10 -> 1.9" -- "$ZR" promote --cdn ord \
  --component app_game --version 1.9 --channel beta
expect 0 "promoted channel live of app_game: 1.9 -> 1.10" -- "$ZR" promote --cdn ord \
  --component app_game --version 1.10 --channel live
[ "$(m ord/app_game/linux/manifest.json 'sorted(u["from"])')" = "['1.9']" ] || fail "1.10 from 1.9"
[ "$(m ord/app_game/linux/beta/manifest.json 'u["from"]')" = "{}" ] || fail "1.9 patched from 1.10"

# ---- an incremental item as large as the full package is left out (random data
# does not compress), and a long patch build reports progress off a terminal
mkdir -p r1 r2
head -c 8388608 /dev/urandom >r1/noise.bin
head -c 8388608 /dev/urandom >r2/noise.bin
ZIB_RELEASE_PROGRESS_INTERVAL=0.2 "$ZR" publish --component app_game --version 2.0 --new-dir r2 \
  --from 1.9=r1 --cdn big --zip-level 1 --level 12 >big.out 2>big.err || fail "publish 2.0: $(cat big.err)"
grep -qE "^skipped the incremental item from 1.9: [0-9]+ bytes is more than 90% of the full package's [0-9]+ bytes; players at 1.9 get the full package \(--force-incremental keeps it\)$" big.out ||
  fail "no skip message: $(cat big.out)"
[ ! -e big/app_game/linux/2.0/app_game-1.9-to-2.0.rtp ] || fail "the oversized patch was published"
[ "$(m big/app_game/linux/manifest.json 'u.get("from")')" = "{}" ] || fail "the manifest names the skipped item"
working=$(grep -cE "^patch from 1.9: [0-9]+% \([0-9.]+ [KMG]?i?B of 8.0 MiB read\), [0-9.]+ [KMG]?i?B written, [0-9]+ s elapsed$" big.err || true)
[ "$working" -ge 2 ] || fail "expected progress lines during the patch build, got $working: $(cat big.err)"
grep -qE "^patch from 1.9 \.\.\.$" big.err || fail "no line for the start of the patch step"
grep -qE "^full package 2.0: 100% .*elapsed$" big.err || fail "no packing line: $(cat big.err)"
! grep -q $'\r' big.err || fail "terminal redraws off a terminal"
# --force-incremental keeps it
expect 0 "from 1.9 +app_game-1.9-to-2.1.rtp" -- "$ZR" publish --component app_game --version 2.1 \
  --new-dir r2 --from 1.9=r1 --cdn big --zip-level 1 --level 1 --force-incremental

finish "zib-release channels"
