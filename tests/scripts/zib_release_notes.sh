#!/usr/bin/env bash
# Black-box test of zib-release's release notes and bounded "all published"
# items: descriptions and options in; exit status, messages and manifests out
# (read with python3), the signed CDN folder checked with 'verify'.
set -euo pipefail
. "$(dirname "$0")/lib/cli_checks.sh"

BUILD="${ZIB_BUILD_DIR:?ZIB_BUILD_DIR must point at the build folder}"
ZR="$BUILD/bin/zib-release"
[ -x "$ZR" ] || { echo "FAIL: $ZR not built"; exit 1; }

WORK="$(mktemp -d /tmp/zib-release-notes-XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

# manifest_field FILE EXPR: the python expression over u (the "update" object)
manifest_field() {
  python3 -c 'import json,sys; u=json.load(open(sys.argv[1]))["update"]; print(eval(sys.argv[2]))' "$1" "$2"
}
MANIFEST=cdn/app_game/linux/manifest.json

# ---- eight published versions of a game: one shared random file, one that changes
head -c 300000 /dev/urandom >shared.bin
VERSIONS="1.0 1.1 1.2 1.3 1.4 1.5 1.6 1.7"
for v in $VERSIONS 2.0; do
  mkdir -p "g$v"
  cp shared.bin "g$v/data.bin"
  echo "game $v" >"g$v/version.txt"
done
for v in $VERSIONS; do
  "$ZR" publish --component app_game --version "$v" --new-dir "g$v" --cdn cdn >/dev/null 2>&1 ||
    fail "publishing $v"
done
"$ZR" keygen --out release.key >/dev/null
"$ZR" keys --public release.key --out keys.json >/dev/null

# ---- faulty bounds and notes are refused before anything is written
printf '{"cdn": "cdn", "components": [{"component": "app_game", "version": "2.0", "dir": "g2.0", "from": "all published", "max_incremental": 0}]}' >r-max0.json
printf '{"cdn": "cdn", "max_incremental": "5", "components": [{"component": "app_game", "version": "2.0", "dir": "g2.0"}]}' >r-maxtext.json
printf '{"cdn": "cdn", "components": [{"component": "app_game", "version": "2.0", "dir": "g2.0", "notes": 5}]}' >r-notes-num.json
printf '{"cdn": "cdn", "components": [{"component": "app_game", "version": "2.0", "dir": "g2.0", "notes": {"path": "n.md"}}]}' >r-notes-obj.json
printf '{"cdn": "cdn", "components": [{"component": "app_game", "version": "2.0", "dir": "g2.0", "notes": {"file": "missing.md"}}]}' >r-notes-missing.json
printf '{"cdn": "cdn", "components": [{"component": "app_game", "version": "2.0", "dir": "g2.0", "notes": "red \\u001b[31m text"}]}' >r-notes-esc.json
printf '{"cdn": "cdn", "components": [{"component": "app_game", "version": "2.0", "dir": "g2.0", "notes": {"file": "big.md"}}]}' >r-notes-big.json
printf '{"cdn": "cdn", "components": [{"component": "app_game", "version": "2.0", "dir": "g2.0", "notes": {"file": "latin1.md"}}]}' >r-notes-latin1.json
head -c 16385 /dev/zero | tr '\0' 'x' >big.md
printf 'caf\xe9\n' >latin1.md
printf 'ok\033]0;title\007\n' >escape.md
before="$(sha256sum "$MANIFEST")"
expect 1 '"max_incremental" must be a number from 1 to 1000' -- "$ZR" release r-max0.json
expect 1 '"max_incremental" must be a number from 1 to 1000' -- "$ZR" release r-maxtext.json
expect 1 '"notes" must be a text or \{"file"' -- "$ZR" release r-notes-num.json
expect 1 '"notes" must be a text or \{"file"' -- "$ZR" release r-notes-obj.json
expect 1 "cannot read notes '.*missing.md'" -- "$ZR" release r-notes-missing.json
expect 1 'control character U\+001B at byte 4' -- "$ZR" release r-notes-esc.json
expect 1 'larger than 16384 bytes' -- "$ZR" release r-notes-big.json
expect 1 'are not UTF-8 text \(byte 3\)' -- "$ZR" release r-notes-latin1.json
expect 2 '--max-incremental needs --from-published' -- \
  "$ZR" publish --component app_game --version 2.0 --new-dir g2.0 --cdn cdn --max-incremental 3
expect 2 '--max-incremental must be a number from 1 to 1000' -- \
  "$ZR" publish --component app_game --version 2.0 --new-dir g2.0 --cdn cdn --from-published \
  --max-incremental 0
expect 1 'control character U\+001B' -- \
  "$ZR" publish --component app_game --version 2.0 --new-dir g2.0 --cdn cdn --notes escape.md
expect 1 'larger than 16384 bytes' -- \
  "$ZR" publish --component app_game --version 2.0 --new-dir g2.0 --cdn cdn --notes big.md
[ "$before" = "$(sha256sum "$MANIFEST")" ] || fail "a refused publish changed the manifest"
[ ! -e cdn/app_game/linux/2.0 ] || fail "a refused publish placed a version folder"

# ---- "all published" with eight versions: items from the newest five, by default
cat >notes-2.0.md <<'EOF2'
# Korrin 2.0

* New region: the **Salt Marshes**
* Faster loading, ünïcödé kept	(tab kept)
EOF2
cat >release-2.json <<'EOF2'
{ "cdn": "cdn", "key": "release.key",
  "components": [
    {"component": "app_game", "version": "2.0", "dir": "g2.0", "from": "all published",
     "notes": {"file": "notes-2.0.md"}} ] }
EOF2
out="$("$ZR" release release-2.json --dry-run 2>&1)" || fail "dry run failed: $out"
[ "$(grep -cE '^  from 1\.[3-7] ' <<<"$out")" = 5 ] || fail "dry run: not 5 items: $out"
grep -qE '^  from 1\.[0-2] ' <<<"$out" && fail "dry run: an item from a version older than the newest 5: $out"
for v in 1.0 1.1 1.2; do
  grep -qxF "  $v: full package (older than the newest 5)" <<<"$out" ||
    fail "dry run does not say $v gets the full package: $out"
done
grep -qE '^  notes +[0-9]+ bytes' <<<"$out" || fail "dry run does not mention the notes: $out"
[ ! -e cdn/app_game/linux/2.0 ] || fail "--dry-run wrote a version folder"

out="$("$ZR" release release-2.json 2>/dev/null)" || fail "release 2.0 failed: $out"
grep -qxF "1.0: full package (older than the newest 5)" <<<"$out" ||
  fail "the release does not say 1.0 gets the full package: $out"
[ "$(manifest_field "$MANIFEST" 'sorted(u["from"])')" = "['1.3', '1.4', '1.5', '1.6', '1.7']" ] ||
  fail "items of 2.0: $(manifest_field "$MANIFEST" 'sorted(u["from"])')"
python3 - "$MANIFEST" notes-2.0.md <<'PY' || fail "the manifest's notes differ from notes-2.0.md"
import json, sys
u = json.load(open(sys.argv[1]))["update"]
assert u["notes"] == open(sys.argv[2], encoding="utf-8").read(), u.get("notes")
PY
expect 0 "" -- "$ZR" verify --cdn cdn --keys keys.json

# ---- max_incremental in the description and --max-incremental of publish
cat >release-3.json <<'EOF2'
{ "cdn": "cdn", "max_incremental": 2,
  "components": [
    {"component": "app_game", "version": "3.0", "dir": "g3.0", "from": "all published",
     "notes": "Plain notes"} ] }
EOF2
cp -r g2.0 g3.0 && echo "game 3.0" >g3.0/version.txt
out="$("$ZR" release release-3.json --dry-run 2>&1)"
grep -qxF "  1.6: full package (older than the newest 2)" <<<"$out" || fail "max_incremental 2: $out"
[ "$(grep -cE '^  from ' <<<"$out")" = 2 ] || fail "max_incremental 2, dry run: $out"
"$ZR" release release-3.json >/dev/null 2>&1 || fail "release 3.0 failed"
[ "$(manifest_field "$MANIFEST" 'sorted(u["from"])')" = "['1.7', '2.0']" ] ||
  fail "items of 3.0: $(manifest_field "$MANIFEST" 'sorted(u["from"])')"
[ "$(manifest_field "$MANIFEST" 'u["notes"]')" = "Plain notes" ] || fail "text notes not written"

cp -r g2.0 g4.0 && echo "game 4.0" >g4.0/version.txt
out="$("$ZR" publish --component app_game --version 4.0 --new-dir g4.0 --cdn cdn --from-published \
  --max-incremental 3 --notes notes-2.0.md 2>/dev/null)" || fail "publish 4.0 failed: $out"
grep -qxF "1.6: full package (older than the newest 3)" <<<"$out" || fail "publish 4.0: $out"
[ "$(manifest_field "$MANIFEST" 'sorted(u["from"])')" = "['1.7', '2.0', '3.0']" ] ||
  fail "items of 4.0: $(manifest_field "$MANIFEST" 'sorted(u["from"])')"
[ "$(manifest_field "$MANIFEST" '"notes" in u')" = True ] || fail "--notes not written"

# ---- without notes the manifest has no "notes" member
cp -r g2.0 g5.0 && echo "game 5.0" >g5.0/version.txt
"$ZR" publish --component app_game --version 5.0 --new-dir g5.0 --cdn cdn >/dev/null 2>&1 ||
  fail "publish 5.0 failed"
[ "$(manifest_field "$MANIFEST" '"notes" in u')" = False ] || fail "a manifest without notes has some"

# ---- promote carries the notes a channel serves the version with (the version
# folder keeps none): live back at 3.0 by its release file, then 3.0 to beta
"$ZR" release release-3.json >/dev/null 2>&1 || fail "re-release of 3.0 failed"
"$ZR" promote --cdn cdn --component app_game --version 3.0 --channel beta >/dev/null 2>&1 ||
  fail "promote 3.0 to beta failed"
BETA=cdn/app_game/linux/beta/manifest.json
[ "$(manifest_field "$BETA" 'u["notes"]')" = "Plain notes" ] || fail "promote dropped the notes"
"$ZR" promote --cdn cdn --component app_game --version 5.0 --channel beta >/dev/null 2>&1 ||
  fail "promote 5.0 to beta failed"
[ "$(manifest_field "$BETA" '"notes" in u')" = False ] || fail "5.0 has no notes to carry"

finish zib_release_notes
