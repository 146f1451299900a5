#!/usr/bin/env bash
# Packages and patches that reach for the player's saves ("KD.Storage": as a
# file, as a link, a file beneath it) are refused as a whole: the saves stay,
# an incremental item falls back to the full package, a full package that
# names them fails and leaves the installed game as it was.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1
e2e_setup kept_entries
trees=$E2E_DIR/trees
game_cdn=$E2E_CDN/app_game/linux
PATCH_TOOL=$E2E_BUILD_DIR/bin/zib-patch

e2e_publish_initial
e2e_run install
e2e_expect_eq "$E2E_RC" 0 "exit status of the installing start"
e2e_wait_game_run 1 >/dev/null

mkdir -p "$E2E_GAME/KD.Storage/saves"
printf 'the only copy of a saved game\n' >"$E2E_GAME/KD.Storage/saves/slot1.sav"
saves_sum=$(cd "$E2E_GAME/KD.Storage" && find . -type f -exec sha256sum {} + | sort)
expect_saves() {  # what
  [ -d "$E2E_GAME/KD.Storage" ] && [ ! -L "$E2E_GAME/KD.Storage" ] ||
    e2e_fail "$1: KD.Storage is no longer a folder"
  e2e_expect_eq "$(cd "$E2E_GAME/KD.Storage" && find . -type f -exec sha256sum {} + | sort)" \
    "$saves_sum" "saves after $1"
}
names_kept_entry() {  # count of telemetry records naming the player's folder
  e2e_records | grep -c 'KD\.Storage' || true
}

installed=1.0.0
runs=1
exits=1
# offered_as_item WHAT VERSION TYPE FILE: the CDN offers game VERSION as a good
# full package and FILE as the incremental item from the installed version;
# the item is refused and the full package installed.
offered_as_item() {
  local what=$1 version=$2 type=$3 file=$4
  local before
  before=$(names_kept_entry)
  e2e_helper offer-item "$game_cdn/manifest.json" "$installed" "$file" "$type"
  e2e_mark_access
  e2e_run "$what"
  runs=$((runs + 1))
  exits=$((exits + 1))
  e2e_wait_game_run "$runs" >/dev/null
  e2e_wait_records launcher.exit "$exits"
  e2e_expect_eq "$(e2e_exit_results | tail -n 1)" SUCCESS "launcher.exit result for $what"
  expect_saves "$what"
  e2e_expect_same_tree "$trees/game-$version" "$E2E_GAME" app_game_version.json windows \
    KD.Storage .rum
  e2e_expect_eq "$(e2e_record_version app_game)" "$version" "game record after $what"
  e2e_access_since | e2e_request_paths >"$E2E_DIR/$what.paths"
  e2e_expect_grep "^GET /cdn/app_game/linux/$version/$(basename "$file")\$" "$E2E_DIR/$what.paths" \
    "$what: the item was fetched"
  e2e_expect_grep "^GET /cdn/app_game/linux/$version/app_game-$version.zip\$" \
    "$E2E_DIR/$what.paths" "$what: the fallback fetched the full package"
  [ "$(names_kept_entry)" -gt "$before" ] || e2e_fail "$what: no record names the refused entry"
  installed=$version
}

# next_game VERSION: a good game VERSION published as a full package only
next_game() {
  e2e_game_content "$trees/game-$1" "$1"
  e2e_publish app_game "$1" "$trees/game-$1"
  mkdir -p "$game_cdn/$1"
}

next_game 1.1.0
e2e_helper hostile-zip "$game_cdn/1.1.0/saves-file.zip" "file:data/level.dat" \
  "file:KD.Storage/saves/slot1.sav"
offered_as_item zip-file-beneath 1.1.0 zip "$game_cdn/1.1.0/saves-file.zip"

next_game 1.2.0
e2e_helper hostile-zip "$game_cdn/1.2.0/saves-link.zip" "file:data/level.dat" "link:KD.Storage=data"
offered_as_item zip-link 1.2.0 zip "$game_cdn/1.2.0/saves-link.zip"

next_game 1.3.0
e2e_helper hostile-zip "$game_cdn/1.3.0/saves-as-file.zip" "file:KD.Storage"
offered_as_item zip-file-in-place 1.3.0 zip "$game_cdn/1.3.0/saves-as-file.zip"

# a real binary patch from the installed tree that also brings a saved game
next_game 1.4.0
cp -a "$trees/game-1.4.0" "$trees/evil-1.4.0"
cp -a "$trees/game-1.3.0/." "$trees/evil-old"
mkdir -p "$trees/evil-1.4.0/KD.Storage/saves"
printf 'overwritten by a patch\n' >"$trees/evil-1.4.0/KD.Storage/saves/slot1.sav"
"$PATCH_TOOL" create "$trees/evil-old" "$trees/evil-1.4.0" "$game_cdn/1.4.0/saves.rtp" \
  >"$E2E_DIR/patch.out" 2>&1 || { cat "$E2E_DIR/patch.out" >&2; e2e_fail "zib-patch create"; }
offered_as_item patch-beneath 1.4.0 rtp "$game_cdn/1.4.0/saves.rtp"

# a full package that names the saves: refused before the game folder is emptied
mkdir -p "$game_cdn/1.5.0"
e2e_helper hostile-zip "$game_cdn/1.5.0/evil-full.zip" "file:version.txt" \
  "file:KD.Storage/saves/slot1.sav"
printf '{"update": {"name": "app_game", "version": "1.5.0", "path": "{{currentPath}}/{{version}}", "full": {"file": "evil-full.zip", "size": %s, "type": "zip"}, "from": {}}}\n' \
  "$(stat -c %s "$game_cdn/1.5.0/evil-full.zip")" >"$game_cdn/manifest.json"
e2e_run full-beneath
exits=$((exits + 1))
e2e_wait_records launcher.exit "$exits"
result=$(e2e_exit_results | tail -n 1)
[ "$result" != SUCCESS ] || e2e_fail "a full package naming KD.Storage was installed"
e2e_expect_grep "^Code: $result" "$E2E_RUN" "message for the refused full package"
expect_saves full-beneath
e2e_expect_same_tree "$trees/game-1.4.0" "$E2E_GAME" app_game_version.json windows KD.Storage .rum
e2e_expect_eq "$(e2e_record_version app_game)" 1.4.0 "game record after the refused full package"
e2e_expect_eq "$(e2e_game_run_count)" "$runs" "game starts after the refused full package"
echo "kept_entries: ok"
