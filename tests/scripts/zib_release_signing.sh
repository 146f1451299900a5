#!/usr/bin/env bash
# Black-box test of zib-release's signed releases: keygen, keys, publish
# --key (hashes, serial, expiry, channel, signature) and verify, which must
# find each planted fault in a CDN folder and pass a clean one; after a
# manifest with the largest serial every signed write fails and changes
# nothing, and a key path that is no regular file is refused without waiting.
# Signatures are checked with the openssl command, faults are planted with
# python3 and re-signed with openssl where the fault must sit behind a valid
# signature.
set -euo pipefail
. "$(dirname "$0")/lib/cli_checks.sh"

BUILD="${ZIB_BUILD_DIR:?ZIB_BUILD_DIR must point at the build folder}"
ZR="$BUILD/bin/zib-release"
[ -x "$ZR" ] || { echo "FAIL: $ZR not built"; exit 1; }

WORK="$(mktemp -d /tmp/zib-release-signing-XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

# --- keygen -------------------------------------------------------------------
expect 2 "--out is required" -- "$ZR" keygen
expect 0 "key id +[0-9a-f]{16}$" -- "$ZR" keygen --out a.key
[ "$(stat -c %a a.key)" = 600 ] || fail "the private key is readable by others: $(stat -c %a a.key)"
grep -q "BEGIN PRIVATE KEY" a.key || fail "a.key is no PEM private key"
before="$(sha256sum a.key)"
expect 1 "exists" -- "$ZR" keygen --out a.key
[ "$before" = "$(sha256sum a.key)" ] || fail "keygen overwrote a key"
out="$("$ZR" keygen --out b.key)"
b_pub="$(awk '/^public key/ {print $3}' <<<"$out")"
b_id="$(awk '/^key id/ {print $3}' <<<"$out")"
# the printed key is the key file's public half and its id the SHA-256 prefix
openssl pkey -in b.key -pubout -outform DER 2>/dev/null | tail -c 32 | base64 -w0 >b.raw64
[ "$(cat b.raw64)" = "$b_pub" ] || fail "printed public key $b_pub is not b.key's"
[ "$(base64 -d <<<"$b_pub" | sha256sum | cut -c1-16)" = "$b_id" ] || fail "key id $b_id"

# --- keys -----------------------------------------------------------------------
expect 2 "--public is required" -- "$ZR" keys --out k.json
expect 1 "not an Ed25519 private key" -- "$ZR" keys --public /etc/hostname --out k.json
expect 0 "2 key" -- "$ZR" keys --public a.key --public "$b_pub" --public b.key --out ab.json
python3 - ab.json "$b_pub" "$b_id" <<'PY' || fail "release_keys.json: see above"
import json, sys
keys = json.load(open(sys.argv[1]))["keys"]
assert len(keys) == 2, keys
assert keys[1] == {"id": sys.argv[3], "ed25519": sys.argv[2]}, keys
PY
expect 0 "1 key" -- "$ZR" keys --public a.key --out a.json
expect 0 "1 key" -- "$ZR" keys --public b.key --out b.json

# --- publish --key ------------------------------------------------------------------
mkdir -p g1/data g2/data
printf 'one\n' >g1/data/a.txt
head -c 200000 /dev/urandom >g1/data/big.bin
cp -a g1/. g2/
printf 'two\n' >g2/data/a.txt
expect 2 "need --key" -- "$ZR" publish --component app_game --version 1 --new-dir g1 --cdn cdn \
  --serial 4
expect 1 "not an Ed25519 private key" -- "$ZR" publish --component app_game --version 1 \
  --new-dir g1 --cdn cdn --key ab.json
[ ! -e cdn/app_game/linux/1 ] || fail "a refused key left a version folder"
# a folder, a FIFO or a device where the key file should be: refused, no wait
mkdir key-dir && mkfifo key-fifo && ln -s /dev/zero key-dev
for k in key-dir key-fifo key-dev; do
  expect 1 "cannot read '$k'" -- timeout 60 "$ZR" publish --component app_game --version 1 \
    --new-dir g1 --cdn cdn --key "$k"
done
[ ! -e cdn/app_game/linux/1 ] || fail "a refused key left a version folder"
expect 0 "serial 1, expires" -- "$ZR" publish --component app_game --version 1 --new-dir g1 \
  --cdn cdn --key a.key --zip-level 1
M=cdn/app_game/linux/manifest.json
openssl pkey -in a.key -pubout -out a.pub 2>/dev/null
# check_sig MANIFEST PUBKEY_PEM: the .sig's first signature is valid for the manifest's bytes
check_sig() {
  python3 -c 'import json,sys,base64; sys.stdout.buffer.write(base64.b64decode(json.load(open(sys.argv[1]))["signatures"][0]["sig"]))' \
    "$1.sig" >"$WORK/sig.bin"
  openssl pkeyutl -verify -pubin -inkey "$2" -rawin -in "$1" -sigfile "$WORK/sig.bin" >/dev/null 2>&1
}
check_sig "$M" a.pub || fail "the signature does not verify with openssl"
python3 - "$M" cdn/app_game/linux/1/app_game-1.zip <<'PY' || fail "signed manifest: see above"
import json, sys, hashlib, datetime
u = json.load(open(sys.argv[1]))["update"]
assert u["serial"] == 1, u
exp = datetime.datetime.strptime(u["expires"], "%Y-%m-%dT%H:%M:%SZ")
days = (exp - datetime.datetime.utcnow()).total_seconds() / 86400
assert 89.9 < days <= 90.01, days
assert u["channel"] == "live", u
assert u["full"]["sha256"] == hashlib.sha256(open(sys.argv[2], "rb").read()).hexdigest(), u
PY
expect 0 "serial 2" -- "$ZR" publish --component app_game --version 2 --new-dir g2 --cdn cdn \
  --from 1=g1 --key a.key --expires-days 7 --zip-level 1
python3 - "$M" cdn/app_game/linux/2/app_game-1-to-2.rtp <<'PY' || fail "second manifest: see above"
import json, sys, hashlib
u = json.load(open(sys.argv[1]))["update"]
assert u["serial"] == 2, u
assert u["from"]["1"]["sha256"] == hashlib.sha256(open(sys.argv[2], "rb").read()).hexdigest()
PY
# the serial must grow: a lower or equal one is refused and nothing changes
before="$(sha256sum "$M" "$M.sig")"
expect 1 "does not grow" -- "$ZR" publish --component app_game --version 3 --new-dir g2 \
  --cdn cdn --key a.key --serial 2
[ "$before" = "$(sha256sum "$M" "$M.sig")" ] || fail "a refused serial changed the manifest"
[ ! -e cdn/app_game/linux/3 ] || fail "a refused serial left a version folder"
expect 0 "serial 10" -- "$ZR" publish --component app_game --version 3 --new-dir g2 --cdn cdn \
  --key a.key --serial 10 --zip-level 1
# an unsigned publish removes the signature it would invalidate
cp -a cdn signed-cdn
expect 0 "" -- "$ZR" publish --component app_game --version 4 --new-dir g2 --cdn cdn --zip-level 1
[ ! -e "$M.sig" ] || fail "an unsigned publish left a stale signature"
! grep -q '"sha256"\|"serial"\|"expires"\|"channel"' "$M" ||
  fail "an unsigned manifest has signed members"
rm -rf cdn && mv signed-cdn cdn

# --- verify -----------------------------------------------------------------------------
expect 2 "--keys is required" -- "$ZR" verify --cdn cdn
expect 1 "holds no manifest" -- "$ZR" verify --cdn "$WORK/empty-nothing" --keys a.json
expect 0 "no faults" -- "$ZR" verify --cdn cdn --keys a.json
expect 0 "no faults" -- "$ZR" verify --cdn cdn --keys ab.json
expect 1 "unknown key" -- "$ZR" verify --cdn cdn --keys b.json

# resign MANIFEST KEY: a fresh valid signature for the manifest's current bytes
resign() {
  openssl pkeyutl -sign -inkey "$2" -rawin -in "$1" -out "$WORK/new.sig"
  python3 - "$1.sig" "$WORK/new.sig" "$(sed -n 's/.*"keyid": "\(.*\)".*/\1/p' "$1.sig" | head -n 1)" <<'PY'
import json, sys, base64
sig = base64.b64encode(open(sys.argv[2], "rb").read()).decode()
json.dump({"signatures": [{"keyid": sys.argv[3], "sig": sig}]}, open(sys.argv[1], "w"))
PY
}
# edit MANIFEST PYTHON: runs PYTHON on u = the "update" object and writes it back
edit() {
  python3 - "$1" "$2" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
u = doc["update"]
exec(sys.argv[2])
json.dump(doc, open(sys.argv[1], "w"), indent=2)
PY
}
# planted: name, the fault, the pattern verify must print
plant() {
  local name=$1 pattern=$2
  rm -rf "c-$name" && cp -a cdn "c-$name"
  local m="c-$name/app_game/linux/manifest.json"
  case $name in
    tampered)
      python3 - "c-$name/app_game/linux/3/app_game-3.zip" <<'PY'
import sys
p = sys.argv[1]
b = bytearray(open(p, "rb").read()); b[len(b) // 2] ^= 0x01; open(p, "wb").write(bytes(b))
PY
      ;;
    stale) edit "$m" 'u["version"] = "3"; u["serial"] = 11' ;;
    missing-sha256) edit "$m" 'del u["full"]["sha256"]' && resign "$m" a.key ;;
    expired) edit "$m" 'u["expires"] = "2020-01-01T00:00:00Z"' && resign "$m" a.key ;;
    no-sig) rm "$m.sig" ;;
  esac
  expect 1 "$pattern" -- "$ZR" verify --cdn "c-$name" --keys a.json
}
plant tampered "FAULT .*app_game-3.zip.*sha256 differs"
plant stale "FAULT .*manifest.json.sig: bad signature \(stale"
plant missing-sha256 "FAULT .*app_game-3.zip.*missing sha256"
plant expired "FAULT .*expired at 2020-01-01T00:00:00Z"
plant no-sig "FAULT .*manifest.json.sig: missing"
# a signed manifest naming another channel than where it lies, or none outside
# live; a live manifest without "channel" (an earlier release's) is no fault
CM=c-channel/app_game/linux/manifest.json
rm -rf c-channel && cp -a cdn c-channel
edit "$CM" 'u["channel"] = "beta"' && resign "$CM" a.key
expect 1 "FAULT .*linux/manifest.json: names channel 'beta' but lies in channel 'live'" -- \
  "$ZR" verify --cdn c-channel --keys a.json
rm -rf c-channel && cp -a cdn c-channel && mkdir c-channel/app_game/linux/beta
edit "$CM" 'del u["channel"]' && resign "$CM" a.key
cp "$CM" "$CM.sig" c-channel/app_game/linux/beta/
expect 1 "FAULT .*beta/manifest.json: names no channel" -- "$ZR" verify --cdn c-channel --keys a.json
"$ZR" verify --cdn c-channel --keys a.json 2>&1 | grep -q "FAULT .*linux/manifest.json:" &&
  fail "verify faults a live manifest without \"channel\""
# a re-signed edit that breaks nothing passes again
rm -rf c-clean && cp -a cdn c-clean
edit c-clean/app_game/linux/manifest.json 'u["serial"] = 12' && resign c-clean/app_game/linux/manifest.json a.key
expect 0 "no faults" -- "$ZR" verify --cdn c-clean --keys a.json

# --- the largest serial (2^53) -------------------------------------------------------------------
# One below it leaves room for one more manifest of the component: a release
# of two channels is refused before it builds anything, one publish takes it.
# After it no serial is left: every signed write fails and leaves the CDN
# folder as it was.
X=c-max/app_game/linux/manifest.json
rm -rf c-max && cp -a cdn c-max
edit "$X" 'u["serial"] = 9007199254740991' && resign "$X" a.key
cat >max-release.json <<JSON
{"cdn": "c-max", "key": "a.key", "zip_level": 1, "components": [
  {"component": "app_game", "version": "5", "dir": "g2"},
  {"component": "app_game", "version": "5", "dir": "g2", "channel": "beta"}]}
JSON
snapshot() { find c-max -printf '%p %s\n' | sort; cat "$X" "$X.sig"; }
before="$(snapshot)"
for dry in --dry-run ""; do
  expect 1 "no serial is left" -- "$ZR" release max-release.json $dry
  [ "$before" = "$(snapshot)" ] || fail "a release without serials changed the CDN folder ($dry)"
done
expect 0 "serial 9007199254740992" -- "$ZR" publish --component app_game --version 5 \
  --new-dir g2 --cdn c-max --key a.key --zip-level 1
check_sig "$X" a.pub || fail "the manifest with the largest serial is not signed"
before="$(snapshot)"
expect 1 "no serial is left: a published manifest has the largest one, 9007199254740992" -- \
  "$ZR" publish --component app_game --version 6 --new-dir g1 --cdn c-max --key a.key
expect 1 "does not grow" -- "$ZR" publish --component app_game --version 6 --new-dir g1 \
  --cdn c-max --key a.key --serial 2000000000
sed -i 's/"version": "5"/"version": "6"/' max-release.json
for dry in --dry-run ""; do
  expect 1 "no serial is left" -- "$ZR" release max-release.json $dry
done
for channel in live beta; do
  expect 1 "no serial is left" -- "$ZR" promote --cdn c-max --component app_game --version 3 \
    --channel "$channel" --key a.key
done
[ "$before" = "$(snapshot)" ] || fail "a signed write without a serial changed the CDN folder"

# --- url-config: the plain telemetry fallback ----------------------------------------------
U=(url-config --api http://127.0.0.1:8080/api --cdn http://127.0.0.1:8080/cdn)
expect 0 "" -- "$ZR" "${U[@]}" --rum-url https://rum.example/c --rum-key k --out off.json
expect 0 "" -- "$ZR" "${U[@]}" --rum-url https://rum.example/c --rum-key k --rum-plain-fallback \
  --out on.json
expect 2 "takes no value" -- "$ZR" "${U[@]}" --rum-plain-fallback=yes --out x.json
python3 - off.json on.json <<'PY' || fail "allow_plain_fallback: see above"
import json, sys
assert json.load(open(sys.argv[1]))["rum"]["allow_plain_fallback"] is False
assert json.load(open(sys.argv[2]))["rum"]["allow_plain_fallback"] is True
PY

finish "zib-release signing"
