#!/usr/bin/env bash
# Trust never downgrades: a launcher that trusts key A, served a signed
# launcher release whose package has no release_keys.json (or lists only a key
# it does not trust, unsigned), refuses the package before the swap, reports
# it as a failed launcher update and keeps its Contents; zib-release refuses to
# publish such a launcher in the first place. Afterwards the keyed launcher
# still refuses an unsigned manifest and one whose serial is above 2^53, and
# starts the game once the CDN serves a good release again. A package whose
# new key file (B only) is signed by A is taken: the launcher then trusts B.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1
e2e_setup trust_downgrade
trees=$E2E_DIR/trees
keys=$E2E_DIR/keys
L=launcher/linux/manifest.json
M=app_game/linux/manifest.json
mkdir -p "$keys"
for k in a b; do "$E2E_RELEASE" keygen --out "$keys/$k.key" >/dev/null; done
"$E2E_RELEASE" keys --public "$keys/a.key" --out "$keys/a.json" >/dev/null
"$E2E_RELEASE" keys --public "$keys/b.key" --out "$keys/b.json" >/dev/null

# every entry of the installed Contents: path, kind, mode, link target, content
bundle_sum() {
  (cd "$E2E_APP/Contents" && { find . -printf '%p %y %m %l\n' | sort
    find . -type f -exec sha256sum {} + | sort; } | sha256sum)
}
check_reasons() { e2e_records | awk '$2 == "launcherPackage.check"' | sed 's/.*reason=//; s/ result=.*//'; }
untrusted_reasons() { e2e_records | awk '$2 == "loadRemote.untrusted"' | sed 's/.*reason=//; s/ update_type=.*//'; }

# --- a launcher trusting A, a release signed by A -----------------------------------------
cp "$keys/a.json" "$E2E_APP/Contents/Resources/release_keys.json"
e2e_launcher_tree "$trees/launcher-$E2E_LAUNCHER_VERSION" "$E2E_LAUNCHER_VERSION"
e2e_publish launcher "$E2E_LAUNCHER_VERSION" "$trees/launcher-$E2E_LAUNCHER_VERSION" --key "$keys/a.key"
e2e_game_client "$trees/loader-1.0.0" 1.0.0
e2e_publish app_loader 1.0.0 "$trees/loader-1.0.0" --key "$keys/a.key"
e2e_game_content "$trees/game-1.0.0" 1.0.0
e2e_publish app_game 1.0.0 "$trees/game-1.0.0" --key "$keys/a.key"
e2e_run_ok first 1.0.0
cp "$E2E_CDN/$L" "$E2E_DIR/good-launcher.json"
cp "$E2E_CDN/$L.sig" "$E2E_DIR/good-launcher.json.sig"
cp "$E2E_CDN/$M" "$E2E_DIR/good-game.json"
cp "$E2E_CDN/$M.sig" "$E2E_DIR/good-game.json.sig"
before=$(bundle_sum)

# --- zib-release refuses a signed launcher without its key file ----------------------------
e2e_launcher_tree "$trees/no-keys-2.0.0" 2.0.0
rm "$trees/no-keys-2.0.0/Contents/Resources/release_keys.json"
if "$E2E_RELEASE" publish --component launcher --version 2.0.0 --new-dir "$trees/no-keys-2.0.0" \
  --cdn "$E2E_CDN" --key "$keys/a.key" >"$E2E_DIR/refused.out" 2>&1; then
  e2e_fail "zib-release published a signed launcher without release_keys.json"
fi
e2e_expect_grep "no key file .*zib-release keys --public" "$E2E_DIR/refused.out" "the refusal's advice"
cmp -s "$E2E_CDN/$L" "$E2E_DIR/good-launcher.json" || e2e_fail "the refused publish changed the manifest"
e2e_expect_no_path "$E2E_CDN/launcher/linux/2.0.0"

# --- a hand-made CDN serves such packages: each is refused, the Contents stay --------------
# handmade VERSION KEYS-FILE|- [SIGNATURE-KEY]: launcher VERSION published with A's
# keys, its package then repacked with KEYS-FILE (-: none) as its key file and
# a signature of it by SIGNATURE-KEY; the manifest is made to offer it and
# signed again by A (and B, so a launcher trusting either reads it).
handmade() {
  local version=$1 keyfile=$2 signer=${3:-} dir=$trees/launcher-$1
  e2e_launcher_tree "$dir" "$version"
  # published alone (zib-release compares keys with the launchers published
  # before), then moved onto the CDN served
  local made=$E2E_DIR/made-$version
  "$E2E_RELEASE" publish --component launcher --version "$version" --new-dir "$dir" --cdn "$made" \
    --key "$keys/a.key" --zip-level 1 >"$E2E_DIR/publish.out" 2>&1 ||
    { cat "$E2E_DIR/publish.out" >&2; e2e_fail "zib-release publish launcher $version"; }
  mv "$made/launcher/linux/$version" "$E2E_CDN/launcher/linux/$version"
  cp "$made/$L" "$E2E_CDN/$L"
  local zip=$E2E_CDN/launcher/linux/$version/launcher-$version.zip unpacked=$E2E_DIR/repack-$version
  mkdir -p "$unpacked"
  unzip -q "$zip" -d "$unpacked"
  local r=$unpacked/Contents/Resources
  rm -f "$r/release_keys.json" "$r/release_keys.json.sig"
  if [ "$keyfile" != - ]; then cp "$keyfile" "$r/release_keys.json"; fi
  if [ -n "$signer" ]; then e2e_sign "$r/release_keys.json" "$signer"; fi
  rm "$zip"
  (cd "$unpacked" && zip -qry --symlinks "$zip" .)
  e2e_edit_manifest "$E2E_CDN/$L" "import hashlib, os
u['full']['size'] = os.path.getsize('$zip')
u['full']['sha256'] = hashlib.sha256(open('$zip', 'rb').read()).hexdigest()
u['from'] = {}"
  e2e_sign "$E2E_CDN/$L" "$keys/a.key" "$keys/b.key"
}
exits=1
games=$(e2e_game_run_count)
refused() {  # name reason: refused, reported, the launcher kept, the game started all the same
  e2e_run "$1"
  exits=$((exits + 1))
  e2e_wait_records launcher.exit "$exits"
  e2e_expect_eq "$(e2e_exit_results | tail -n 1)" SUCCESS "launcher.exit result ($1)"
  e2e_expect_eq "$E2E_RC" 0 "exit status ($1)"
  games=$((games + 1))
  e2e_wait_game_run "$games" >/dev/null
  e2e_expect_grep "the launcher keeps its version" "$E2E_DIR/logs/Output.launcher.log" "($1)"
  check_reasons | grep -qxF "$2" || e2e_fail "no launcherPackage.check record '$2': $(check_reasons)"
  e2e_expect_eq "$(bundle_sum)" "$before" "launcher Contents after $1"
  e2e_expect_eq "$(e2e_record_version launcher)" "$E2E_LAUNCHER_VERSION" "launcher record after $1"
  e2e_expect_no_path "$E2E_TMP/replace.launcher.tmp"
}
handmade 2.0.0 -
refused no-keys "release keys: no release keys"
e2e_expect_grep "launcher package refused: release keys: no release keys : .*/Contents/Resources/release_keys.json\$" \
  "$E2E_DIR/logs/Output.launcher.log" "the refusal in the log"
handmade 2.0.1 "$keys/b.json"
refused foreign-keys "release keys: release keys share no trusted key"
handmade 2.0.2 "$keys/b.json" "$keys/b.key"
refused self-signed-keys "release keys: release keys not signed by a trusted key (unknown key)"

# --- the keyed launcher still checks every manifest -----------------------------------------
cp "$E2E_DIR/good-launcher.json" "$E2E_CDN/$L"
cp "$E2E_DIR/good-launcher.json.sig" "$E2E_CDN/$L.sig"
cp -a "$trees/game-1.0.0" "$trees/game-1.1.0"
printf 'game 1.1.0\n' >"$trees/game-1.1.0/version.txt"
e2e_publish app_game 1.1.0 "$trees/game-1.1.0"  # unsigned
e2e_expect_no_path "$E2E_CDN/$M.sig"
e2e_run unsigned
exits=$((exits + 1))
e2e_wait_records launcher.exit "$exits"
e2e_expect_eq "$(e2e_exit_results | tail -n 1)" FAIL_TO_LOAD_REMOTE_VERSION "result of the unsigned manifest"
untrusted_reasons | grep -qxF "missing signature" || e2e_fail "no 'missing signature' refusal: $(untrusted_reasons)"
e2e_expect_eq "$(e2e_record_version app_game)" 1.0.0 "game record after the unsigned manifest"
# a serial above 2^53, signed by A: malformed
cp "$E2E_DIR/good-game.json" "$E2E_CDN/$M"
e2e_edit_manifest "$E2E_CDN/$M" 'u["serial"] = 9007199254740993'
e2e_sign "$E2E_CDN/$M" "$keys/a.key"
e2e_run huge-serial
exits=$((exits + 1))
e2e_wait_records launcher.exit "$exits"
e2e_expect_eq "$(e2e_exit_results | tail -n 1)" FAIL_TO_LOAD_REMOTE_VERSION "result of the serial above 2^53"
untrusted_reasons | grep -qxF "malformed manifest" || e2e_fail "no 'malformed manifest' refusal: $(untrusted_reasons)"
e2e_expect_eq "$(e2e_json_get "$E2E_APP/storage/release_serials.json" app_game)" 1 \
  "accepted serial after the serial above 2^53"
# the good release again: the keyed launcher starts the game
cp "$E2E_DIR/good-game.json" "$E2E_CDN/$M"
cp "$E2E_DIR/good-game.json.sig" "$E2E_CDN/$M.sig"
e2e_run_ok good-again 1.0.0
exits=$((exits + 1))
e2e_expect_eq "$(bundle_sum)" "$before" "launcher Contents after the refusals"

# --- a rotation signed by the trusted key is taken ------------------------------------------
handmade 2.1.0 "$keys/b.json" "$keys/a.key"
for m in app_loader/linux/manifest.json "$M"; do e2e_sign "$E2E_CDN/$m" "$keys/a.key" "$keys/b.key"; done
e2e_run rotated
e2e_expect_eq "$E2E_RC" 0 "exit status of the launcher that took the rotated keys"
e2e_wait_detached
e2e_expect_eq "$(e2e_record_version launcher)" 2.1.0 "launcher record after the rotation"
cmp -s "$keys/b.json" "$E2E_APP/Contents/Resources/release_keys.json" ||
  e2e_fail "the launcher does not trust B after the rotation"
e2e_expect_file "$E2E_APP/Contents/Resources/release_keys.json.sig"
echo "trust_downgrade: ok"
