#!/usr/bin/env bash
# Signed releases against nginx: a launcher without release_keys.json installs
# a signed CDN's release as before and asks for no signature; with keys it
# installs and updates a signed release, refuses a package with one flipped
# byte and a tampered, unsigned, foreign-signed, replayed (older serial) or
# expired manifest at one base URL and takes the good copy at the next; with
# every base URL bad it fails with the manifest error and changes nothing; a
# bundle listing keys A and B accepts a release signed by B alone.
#
# Base URLs: A = $E2E_URL/cdn-lag (nginx in front of e2e_helper.py's server,
# which serves $E2E_DIR/bad/cdn, the copy where faults are planted) and
# B = $E2E_URL/cdn (the good CDN folder).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1
e2e_setup signed_release
trees=$E2E_DIR/trees
keys=$E2E_DIR/keys
BAD=$E2E_DIR/bad/cdn
M=app_game/linux/manifest.json
mkdir -p "$keys" "$BAD"

"$E2E_RELEASE" keygen --out "$keys/a.key" >/dev/null
"$E2E_RELEASE" keygen --out "$keys/b.key" >/dev/null
"$E2E_RELEASE" keys --public "$keys/a.key" --out "$keys/a.json" >/dev/null
"$E2E_RELEASE" keys --public "$keys/a.key" --public "$keys/b.key" --out "$keys/ab.json" >/dev/null

# the fault server behind /cdn-lag/: no delay
"$E2E_PYTHON" "$E2E_HELPER" lag-server "$E2E_LAG_PORT" "$E2E_DIR/bad" 0 '^$' \
  >"$E2E_DIR/lag.out" 2>&1 &
E2E_PIDS+=($!)
_e2e_wait_for 10 _e2e_accepts "$E2E_LAG_PORT" "$!" || e2e_fail "the fault server did not start"

signed_publish() {  # component version dir key [options...]
  local component=$1 version=$2 dir=$3 key=$4
  shift 4
  e2e_publish "$component" "$version" "$dir" --key "$keys/$key" "$@"
}
new_game() {  # version: a tree from the last one with changed files
  local v=$1
  cp -a "$trees/game-$LAST" "$trees/game-$v"
  printf 'game %s\n' "$v" >"$trees/game-$v/version.txt"
  printf 'level for %s\n' "$v" >"$trees/game-$v/data/level.dat"
  LAST_BEFORE=$LAST
  LAST=$v
}
untrusted_reasons() { e2e_records | awk '$2 == "loadRemote.untrusted"' | sed 's/.*reason=//; s/ update_type=.*//'; }

# --- no keys in the bundle: a signed CDN serves it unchanged ----------------------------
e2e_launcher_tree "$trees/launcher-$E2E_LAUNCHER_VERSION" "$E2E_LAUNCHER_VERSION"
# a signed launcher package ships its keys; the installed bundle (same version) has none
cp "$keys/a.json" "$trees/launcher-$E2E_LAUNCHER_VERSION/Contents/Resources/release_keys.json"
signed_publish launcher "$E2E_LAUNCHER_VERSION" "$trees/launcher-$E2E_LAUNCHER_VERSION" a.key
e2e_game_client "$trees/loader-1.0.0" 1.0.0
signed_publish app_loader 1.0.0 "$trees/loader-1.0.0" a.key
e2e_game_content "$trees/game-1.0.0" 1.0.0
signed_publish app_game 1.0.0 "$trees/game-1.0.0" a.key
LAST=1.0.0
e2e_run_ok nokeys 1.0.0
e2e_expect_no_grep '\.sig$' "$E2E_DIR/nokeys.paths" "signature requests without keys"
e2e_expect_no_path "$E2E_APP/storage/release_serials.json"

# --- keys A: a signed release updates, signatures are fetched from the same base URL --------
cp "$keys/a.json" "$E2E_APP/Contents/Resources/release_keys.json"
new_game 1.1.0
signed_publish app_game 1.1.0 "$trees/game-1.1.0" a.key --from "1.0.0=$trees/game-1.0.0"
cp "$E2E_CDN/$M" "$E2E_DIR/manifest-1.1.0.json"  # kept for the replay below
cp "$E2E_CDN/$M.sig" "$E2E_DIR/manifest-1.1.0.json.sig"
e2e_run_ok signed 1.1.0
for c in launcher app_loader app_game; do
  e2e_expect_grep "^GET /cdn/$c/linux/manifest.json.sig$" "$E2E_DIR/signed.paths" "$c signature"
done
e2e_expect_grep '^GET /cdn/app_game/linux/1.1.0/app_game-1.0.0-to-1.1.0.rtp$' \
  "$E2E_DIR/signed.paths" "signed patch"
e2e_expect_eq "$(e2e_json_get "$E2E_APP/storage/release_serials.json" app_game)" 2 \
  "accepted serial of the game"

# From here the configuration names A first and B second.
e2e_set_api_config "$E2E_URL/api" "$E2E_URL/cdn-lag,$E2E_URL/cdn"
fresh_bad() { rm -rf "$BAD" && cp -a "$E2E_CDN" "$BAD"; }

# --- one flipped byte in A's full package (same size): refused, B's installs -------------
new_game 1.2.0
signed_publish app_game 1.2.0 "$trees/game-1.2.0" a.key
fresh_bad
"$E2E_PYTHON" - "$BAD/app_game/linux/1.2.0/app_game-1.2.0.zip" <<'PY'
import sys
p = sys.argv[1]
b = bytearray(open(p, "rb").read()); b[len(b) // 2] ^= 0x01; open(p, "wb").write(bytes(b))
PY
e2e_run_ok flipped 1.2.0
e2e_expect_grep '^GET /cdn-lag/app_game/linux/1.2.0/app_game-1.2.0.zip$' "$E2E_DIR/flipped.paths" \
  "download of the flipped package"
e2e_expect_grep '^GET /cdn/app_game/linux/1.2.0/app_game-1.2.0.zip$' "$E2E_DIR/flipped.paths" \
  "download of the good package"
e2e_wait_records MISMATCH_FILE_HASH 1
ls "$E2E_TMP" 2>/dev/null | e2e_stdin_has 'app_game-1.2.0' &&
  e2e_fail "a package was left in the temporary folder"

# --- manifest faults at A; the good copy at B is used each time -------------------------
# plant NAME: a new version at B, A's copy with the fault; REASON is what the
# launcher must report.
plant() {
  local fault=$1
  fresh_bad
  case $fault in
    tampered) e2e_edit_manifest "$BAD/$M" 'u["full"]["size"] += 0' ;;
    unsigned) rm "$BAD/$M.sig" ;;
    foreign) e2e_sign "$BAD/$M" "$keys/b.key" ;;
    replayed)
      cp "$E2E_DIR/manifest-1.1.0.json" "$BAD/$M"
      cp "$E2E_DIR/manifest-1.1.0.json.sig" "$BAD/$M.sig"
      ;;
    expired) e2e_edit_manifest "$BAD/$M" 'u["expires"] = "2021-06-01T00:00:00Z"' && e2e_sign "$BAD/$M" "$keys/a.key" ;;
  esac
}
n=3
for fault_reason in "tampered:bad signature" "unsigned:missing signature" \
  "foreign:unknown key" "replayed:rollback" "expired:expired"; do
  fault=${fault_reason%%:*}
  reason=${fault_reason#*:}
  new_game "1.$n.0"
  signed_publish app_game "1.$n.0" "$trees/game-1.$n.0" a.key --from "$LAST_BEFORE=$trees/game-$LAST_BEFORE"
  plant "$fault"
  before=$(untrusted_reasons | grep -c -x -F "$reason" || true)
  e2e_run_ok "$fault" "1.$n.0"
  e2e_expect_grep '^GET /cdn-lag/app_game/linux/manifest.json$' "$E2E_DIR/$fault.paths" "A asked ($fault)"
  e2e_expect_grep '^GET /cdn/app_game/linux/manifest.json.sig$' "$E2E_DIR/$fault.paths" "B asked ($fault)"
  e2e_wait_records loadRemote.untrusted 1
  after=$(untrusted_reasons | grep -c -x -F "$reason" || true)
  [ "$after" -gt "$before" ] || e2e_fail "no loadRemote.untrusted record with reason '$reason'"
  n=$((n + 1))
done

# --- every base URL bad: the manifest error, nothing changes ----------------------------------
new_game "1.$n.0"
signed_publish app_game "1.$n.0" "$trees/game-1.$n.0" a.key
plant expired
e2e_edit_manifest "$E2E_CDN/$M" 'u["full"]["size"] += 0'  # B: bytes differ from the signed ones
find "$E2E_GAME" -type f ! -path '*/windows/*' -print0 | sort -z | xargs -0 sha256sum >"$E2E_DIR/game.before"
e2e_run allbad
e2e_expect_eq "$E2E_GAME_RUNS" "$(e2e_game_run_count)" "no game start when every manifest is bad"
e2e_wait_records launcher.exit "$((E2E_GAME_RUNS + 1))"
code=$(e2e_exit_results | tail -n 1)
e2e_expect_eq "$code" FAIL_TO_LOAD_REMOTE_VERSION "launcher.exit result with every base URL bad"
e2e_expect_grep "^Code: $code\$" "$E2E_RUN" "the message names the code"
find "$E2E_GAME" -type f ! -path '*/windows/*' -print0 | sort -z | xargs -0 sha256sum |
  diff "$E2E_DIR/game.before" - >&2 || e2e_fail "the game changed"
e2e_expect_eq "$(e2e_record_version app_game)" "$LAST_BEFORE" "game record after the failure"

# --- key rotation: the bundle lists A and B, the release is signed by B alone ----------------
cp "$keys/ab.json" "$E2E_APP/Contents/Resources/release_keys.json"
e2e_set_api_config "$E2E_URL/api" "$E2E_URL/cdn"
n=$((n + 1))
new_game "1.$n.0"
signed_publish app_game "1.$n.0" "$trees/game-1.$n.0" b.key
grep -q "$("$E2E_RELEASE" keys --public "$keys/b.key" --out "$E2E_DIR/one.json" | awk '{print $NF}')" \
  "$E2E_CDN/$M.sig" || e2e_fail "the release is not signed by B"
e2e_run_ok rotated "1.$n.0"
echo "signed_release: ok"
