#!/usr/bin/env bash
# Black-box test of what a stopped zib-release leaves in a CDN folder: a run
# killed while it builds leaves hidden scratch folders; status and verify name
# them, and the next command that writes removes them, never the work of a
# zib-release still running (it holds the folder's lock; the second one waits).
# Runs are stopped at fixed points: by the file size limit in the middle of the
# full package (SIGXFSZ ends the process like a kill), and by an unzip that
# holds the run after unpacking a published version until the test lets go.
set -euo pipefail
. "$(dirname "$0")/lib/cli_checks.sh"

BUILD="${ZIB_BUILD_DIR:?ZIB_BUILD_DIR must point at the build folder}"
ZR="$BUILD/bin/zib-release"
[ -x "$ZR" ] || { echo "FAIL: $ZR not built"; exit 1; }
REAL_UNZIP="$(command -v unzip)" || { echo "FAIL: unzip is not installed"; exit 1; }

WORK="$(mktemp -d /tmp/zib-release-leftovers-XXXXXX)"
first=""
cleanup() {
  if [ -n "$first" ]; then kill -9 "$first" 2>/dev/null || true; fi
  if [ -e "$WORK/hold/held" ] && [ ! -e "$WORK/hold/let-go" ]; then
    timeout 10 sh -c ": >'$WORK/hold/go'" || true
  fi
  wait 2>/dev/null || true
  chmod -R u+w "$WORK" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
cd "$WORK"

# wait_for PATTERN FILE: polls (up to two minutes) until FILE has a line matching PATTERN
wait_for() {
  local i
  for i in $(seq 1 2400); do
    grep -qE -- "$1" "$2" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "gave up waiting for /$1/ in $2: $(cat "$2" 2>/dev/null)"
  return 1
}
# hidden: every hidden name in the CDN folder but the lock file, and manifest temporaries
hidden() { find cdn \( -name '.*' -o -name '*.new' \) ! -name .zib-release.lock | sort; }
m() { python3 -c 'import json,sys; u=json.load(open(sys.argv[1]))["update"]; print(('"$2"'))' "$1"; }

"$ZR" keygen --out release.key >/dev/null
"$ZR" keys --public release.key --out keys.json >/dev/null
mkdir -p g1.0/data g2.0/data g3.0/data
seq 1 20000 >g1.0/data/text.txt
cp -a g1.0/. g2.0/ && echo two >>g2.0/data/text.txt
cp -a g2.0/. g3.0/ && head -c 4194304 /dev/urandom >g3.0/data/noise.bin
for v in 1.0 2.0 3.0; do
  from=', "from": "all published", "force_incremental": true'
  [ $v != 1.0 ] || from=''
  printf '{"cdn": "cdn", "key": "release.key", "zip_level": 1, "components": [
    {"component": "app_game", "version": "%s", "dir": "g%s"%s}]}\n' $v $v "$from" >release-$v.json
done
expect 0 "released 1 component" -- "$ZR" release release-1.0.json
L=cdn/app_game/linux/manifest.json

# ---- a run killed while it holds the lock: a second one waits and leaves its work alone
mkdir -p hold fakebin && mkfifo hold/go
cat >fakebin/unzip <<EOF
#!/bin/sh
# unpacks, then holds the zib-release that started it until hold/go is written
"$REAL_UNZIP" "\$@" || exit \$?
echo held >"$WORK/hold/held"
read line <"$WORK/hold/go"
EOF
chmod 755 fakebin/unzip
PATH="$WORK/fakebin:$PATH" "$ZR" release release-2.0.json >first.out 2>&1 &
first=$!
wait_for "^held$" hold/held
earlier=$(find cdn/app_game/linux -maxdepth 1 -name '.2.0.earlier-*')
[ -n "$earlier" ] && cmp -s "$earlier/1.0/data/text.txt" g1.0/data/text.txt ||
  fail "the held release has no unpacked 1.0 in a scratch folder: $(ls -a cdn/app_game/linux)"
"$ZR" release release-2.0.json >second.out 2>&1 &
second=$!
wait_for "^zib-release: waiting for another zib-release writing 'cdn' to end" second.out
[ -d "$earlier" ] || fail "a second release removed the scratch folder of a running one"
# readers and dry runs neither wait nor take the running one's work for a leftover
expect 0 "warning: $earlier \(.*bytes\): work in progress of the zib-release writing this folder now" -- \
  timeout 60 "$ZR" status --cdn cdn
expect 1 "FAULT +$earlier \(.*\): work in progress" -- timeout 60 "$ZR" verify --cdn cdn --keys keys.json
out=$(timeout 60 "$ZR" prune --cdn cdn --keep 5 --dry-run) || fail "prune --dry-run while held: $out"
! grep -q "would remove $earlier" <<<"$out" || fail "prune --dry-run offers a running release's work: $out"
expect 0 "dry run: nothing was written" -- timeout 60 "$ZR" release release-2.0.json --dry-run
[ -d "$earlier" ] || fail "a reader removed the scratch folder of a running release"
kill -9 "$first"
status=0 && wait "$first" || status=$?
first=""
[ "$status" = 137 ] || fail "the held release ended with $status, not by the kill: $(cat first.out)"
touch hold/let-go && : >hold/go # lets the held unzip end
status=0 && wait "$second" || status=$?
[ "$status" = 0 ] || fail "the waiting release failed ($status): $(cat second.out)"
grep -qE "^removed $earlier \([^)]*[0-9]+ bytes\), left by a zib-release that was stopped$" second.out ||
  fail "the second release did not remove the killed one's scratch: $(cat second.out)"
[ -z "$(hidden)" ] || fail "hidden names left after the second release: $(hidden)"
[ "$(m $L 'u["version"], sorted(u["from"])')" = "('2.0', ['1.0'])" ] || fail "2.0 not served: $(cat $L)"
expect 0 "no faults" -- "$ZR" verify --cdn cdn --keys keys.json

# ---- a run ended in the middle of its full package leaves both scratch folders
served=$(cat $L)
status=0
(ulimit -f 2048 && exec "$ZR" release release-3.0.json) >third.out 2>&1 || status=$?
[ "$status" = 153 ] || fail "the release was not ended by the file size limit ($status): $(cat third.out)"
staging=$(find cdn/app_game/linux -maxdepth 1 -name '.3.0.staging-*')
earlier=$(find cdn/app_game/linux -maxdepth 1 -name '.3.0.earlier-*')
[ -n "$staging" ] && [ -s "$staging/app_game-3.0.zip" ] && [ -d "$earlier/2.0" ] ||
  fail "the stopped release left not what it was building: $(ls -aR cdn/app_game/linux | head -30)"
[ "$served" = "$(cat $L)" ] || fail "the stopped release changed the manifest"
out=$("$ZR" status --cdn cdn)
for d in "$staging" "$earlier"; do
  grep -qF "warning: $d (" <<<"$out" && grep -q "$d (.*, [0-9]* bytes): left by a zib-release that was stopped; an upload would publish it" <<<"$out" ||
    fail "status does not name $d: $out"
done
expect 1 "FAULT +$staging \(.*\): left by a zib-release that was stopped" -- \
  "$ZR" verify --cdn cdn --keys keys.json
expect 1 "FAULT +$earlier \(" -- "$ZR" verify --cdn cdn --keys keys.json
"$ZR" release release-3.0.json >fourth.out 2>&1 || fail "the release after the stop failed: $(cat fourth.out)"
grep -q "^removed $staging (" fourth.out && grep -q "^removed $earlier (" fourth.out ||
  fail "the next release did not say what it removed: $(cat fourth.out)"
[ -z "$(hidden)" ] || fail "hidden names left after the next release: $(hidden)"
[ "$(m $L 'u["version"], sorted(u["from"])')" = "('3.0', ['1.0', '2.0'])" ] ||
  fail "3.0 not served: $(cat $L)"
rm -rf u3 && mkdir u3 && unzip -q cdn/app_game/linux/3.0/app_game-3.0.zip -d u3 &&
  diff -r g3.0 u3 >/dev/null || fail "the full package of 3.0 does not hold g3.0"
expect 0 "no faults" -- "$ZR" verify --cdn cdn --keys keys.json
out=$("$ZR" status --cdn cdn)
! grep -qE "stopped|work in progress" <<<"$out" || fail "status of a clean folder: $out"

# ---- only the tool's own names are leftovers; the publisher's hidden files stay
expect 0 "re-pointed|promoted" -- "$ZR" promote --cdn cdn --component app_game --version 3.0 \
  --channel beta --key release.key
A=cdn/app_game/linux
leftovers=("$A/.3.0.staging-0123abcd" "$A/.1.0.earlier-89abcdef" "$A/manifest.json.new"
  "$A/manifest.json.sig.new" "$A/beta/manifest.json.new")
kept=(cdn/.htaccess cdn/.well-known "$A/.3.0.staging-0123ABCD" "$A/.3.0.staging-0123abc"
  "$A/.staging-0123abcd" "$A/.3.0.staging-0123abcd.old" "$A/.3.0.backup" "$A/manifest.json.old"
  "$A/3.0/.keep" "$A/beta/manifest.json.bak")
mkdir -p "$A/.3.0.staging-0123abcd" "$A/.1.0.earlier-89abcdef/1.0" cdn/.well-known
head -c 3000 /dev/zero >"$A/.3.0.staging-0123abcd/app_game-3.0.zip"
for f in "$A/manifest.json.new" "$A/manifest.json.sig.new" "$A/beta/manifest.json.new"; do
  echo '{"half": ' >"$f"
done
for f in "${kept[@]}"; do [ -e "$f" ] || echo keep >"$f"; done
out=$("$ZR" status --cdn cdn)
grep -qF "warning: $A/.3.0.staging-0123abcd (2.9 KiB, 3000 bytes): left by a zib-release that was stopped" <<<"$out" ||
  fail "status: the planted staging folder and its size: $out"
for f in "${leftovers[@]}"; do grep -qF "warning: $f (" <<<"$out" || fail "status does not name $f: $out"; done
for f in "${kept[@]}"; do ! grep -qF "$f " <<<"$out" || fail "status names the publisher's $f: $out"; done
out=$("$ZR" verify --cdn cdn --keys keys.json) && fail "verify passed with leftovers: $out"
[ "$(grep -c '^FAULT .*left by a zib-release that was stopped' <<<"$out")" = 5 ] ||
  fail "verify: not one fault per leftover: $out"
for f in "${kept[@]}"; do ! grep -qF "$f " <<<"$out" || fail "verify names the publisher's $f: $out"; done
out=$("$ZR" prune --cdn cdn --keep 5 --dry-run)
[ "$(grep -c '^would remove .*left by a zib-release that was stopped$' <<<"$out")" = 5 ] ||
  fail "prune --dry-run: $out"
for f in "${leftovers[@]}"; do [ -e "$f" ] || fail "prune --dry-run removed $f"; done
# any command that writes removes them: promote here
out=$("$ZR" promote --cdn cdn --component app_game --version 2.0 --channel beta --key release.key)
for f in "${leftovers[@]}"; do
  [ ! -e "$f" ] || fail "promote kept the leftover $f"
  grep -qF "removed $f (" <<<"$out" || fail "promote does not say it removed $f: $out"
done
for f in "${kept[@]}"; do [ -e "$f" ] || fail "promote removed the publisher's $f"; done
[ "$(m $A/beta/manifest.json 'u["version"]')" = 2.0 ] || fail "promote after the cleanup"
expect 0 "no faults" -- "$ZR" verify --cdn cdn --keys keys.json
# a dry run writes nothing, leftovers included
mkdir -p "$A/.3.0.staging-feedf00d"
expect 0 "dry run" -- "$ZR" release release-3.0.json --dry-run
[ -d "$A/.3.0.staging-feedf00d" ] || fail "release --dry-run removed a leftover"
expect 0 "removed $A/.3.0.staging-feedf00d \(0 B, 0 bytes\)" -- "$ZR" prune --cdn cdn --keep 5

# ---- a publisher who is not root: an unpacked published version with a read-only
# folder is removed after the publish, and a leftover holding one too
as_publisher() {
  if [ "$(id -u)" = 0 ]; then setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"; else "$@"; fi
}
chmod 755 "$WORK" && mkdir -m 777 "$WORK/user" && cd "$WORK/user"
mkdir -p r1/ro && echo keep >r1/ro/f && chmod 555 r1/ro && cp -a r1 r2 && echo b >r2/b
as_publisher "$ZR" publish --component app_game --version 1 --new-dir r1 --cdn cdn --zip-level 1 \
  >/dev/null || fail "publish 1 as a user"
expect 0 "from 1 " -- as_publisher "$ZR" publish --component app_game --version 2 --new-dir r2 \
  --cdn cdn --zip-level 1 --from-published --force-incremental
[ -z "$(hidden)" ] || fail "a publish from a read-only published folder left: $(hidden)"
R=cdn/app_game/linux/.1.earlier-0badc0de
as_publisher sh -c "mkdir -p $R/1/ro && echo x >$R/1/ro/f && chmod 555 $R/1/ro $R/1"
expect 0 "removed $R " -- as_publisher "$ZR" prune --cdn cdn --keep 5
[ ! -e $R ] || fail "a leftover with read-only folders was kept: $(ls -laR $R)"
cd "$WORK"

# ---- the lock file: never a link followed, refused with the reason
mkdir -p lnk && ln -s /nonexistent/lock lnk/.zib-release.lock
expect 1 "cannot open the lock file 'lnk/.zib-release.lock'" -- "$ZR" publish \
  --component app_game --version 1.0 --new-dir g1.0 --cdn lnk
[ ! -e lnk/app_game ] || fail "a publish without its lock wrote the CDN folder"

finish "zib-release leftovers"
