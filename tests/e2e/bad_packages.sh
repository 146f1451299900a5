#!/usr/bin/env bash
# Packages that cannot be installed change nothing: a full package too large
# for the disk leaves the installed game in place; an incremental ZIP with a
# bad CRC leaves the old game whole and the next start installs the full
# package; a launcher package whose executable cannot run, or that holds a
# folder where the bundle ships a file, leaves the old launcher in place and
# working, and the next good launcher release is installed.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1
e2e_setup bad_packages
trees=$E2E_DIR/trees
game_cdn=$E2E_CDN/app_game/linux

e2e_install_with_save
runs=1
exits=1

# refused WHAT: the run ends with an error; prints the result
refused() {
  e2e_run "$1"
  exits=$((exits + 1))
  e2e_wait_records launcher.exit "$exits"
  local result
  result=$(e2e_exit_results | tail -n 1)
  [ "$result" != SUCCESS ] || e2e_fail "$1 was installed"
  e2e_expect_grep "^Code: $result" "$E2E_RUN" "message for $1"
  e2e_expect_eq "$(e2e_game_run_count)" "$runs" "game starts after $1"
  e2e_expect_eq "$(cat "$E2E_GAME/KD.Storage/slot1.sav")" saved "saves after $1"
  echo "$result"
}

# --- a full package that declares more than any disk holds
mkdir -p "$game_cdn/2.0.0"
e2e_helper huge-zip "$game_cdn/2.0.0/huge.zip" data/huge.dat $((1 << 50))
printf '{"update": {"name": "app_game", "version": "2.0.0", "path": "{{currentPath}}/{{version}}", "full": {"file": "huge.zip", "size": %s, "type": "zip"}, "from": {}}}\n' \
  "$(stat -c %s "$game_cdn/2.0.0/huge.zip")" >"$game_cdn/manifest.json"
result=$(refused too-large)
e2e_expect_eq "$result" NOT_ENOUGH_DISK_FREE_SPACE "result of the too large package"
e2e_expect_same_tree "$trees/game-1.0.0" "$E2E_GAME" app_game_version.json windows KD.Storage .rum
e2e_expect_eq "$(e2e_record_version app_game)" 1.0.0 "game record after the too large package"

# --- an incremental ZIP whose last entry is damaged, with the full package missing
cp -a "$trees/game-1.0.0" "$trees/game-1.1.0"
printf 'game 1.1.0\n' >"$trees/game-1.1.0/version.txt"
printf 'level for 1.1.0\n' >"$trees/game-1.1.0/data/level.dat"
printf 'new in 1.1.0, long enough to be worth damaging\n' >"$trees/game-1.1.0/data/new.txt"
e2e_publish app_game 1.1.0 "$trees/game-1.1.0" --from "1.0.0=$trees/game-1.0.0" --incremental zip
item=$game_cdn/1.1.0/app_game-1.0.0-to-1.1.0.zip
[ "$(unzip -Z1 "$item" | wc -l)" -ge 2 ] || e2e_fail "the incremental ZIP holds fewer than 2 entries"
e2e_helper corrupt-last-entry "$item"
mv "$game_cdn/1.1.0/app_game-1.1.0.zip" "$E2E_DIR/full-1.1.0.zip"
refused bad-crc >/dev/null
e2e_expect_same_tree "$trees/game-1.0.0" "$E2E_GAME" app_game_version.json windows KD.Storage .rum
e2e_expect_eq "$(e2e_record_version app_game)" 1.0.0 "game record after the damaged ZIP"

# the old game still starts, and once the full package is back it is installed
mv "$E2E_DIR/full-1.1.0.zip" "$game_cdn/1.1.0/app_game-1.1.0.zip"
e2e_mark_access
e2e_run after-bad-crc
runs=$((runs + 1))
exits=$((exits + 1))
e2e_wait_game_run "$runs" >/dev/null
e2e_wait_records launcher.exit "$exits"
e2e_expect_eq "$(e2e_exit_results | tail -n 1)" SUCCESS "result once the full package is back"
e2e_expect_same_tree "$trees/game-1.1.0" "$E2E_GAME" app_game_version.json windows KD.Storage .rum
e2e_expect_eq "$(e2e_record_version app_game)" 1.1.0 "game record after the full package"
e2e_access_since | e2e_request_paths |
  e2e_stdin_has '^GET /cdn/app_game/linux/1\.1\.0/app_game-1\.1\.0\.zip$' ||
  e2e_fail "the full package was not fetched after the damaged ZIP"
e2e_expect_eq "$(cat "$E2E_GAME/KD.Storage/slot1.sav")" saved "saves after the full package"

# --- launcher packages whose executable cannot run
good_manifest=$E2E_DIR/launcher-manifest.json
cp "$E2E_CDN/launcher/linux/manifest.json" "$good_manifest"
# every entry of the installed Contents: path, kind, mode, link target, content
bundle_sum() {
  (cd "$E2E_APP/Contents" && { find . -printf '%p %y %m %l\n' | sort
    find . -type f -exec sha256sum {} + | sort; } | sha256sum)
}
before=$(bundle_sum)
# repack VERSION COMMANDS: the published full package of launcher VERSION
# unpacked, changed by COMMANDS (run in it), packed again and offered as it is
# now (zib-release refuses to publish such a tree)
repack() {
  local zip=$E2E_CDN/launcher/linux/$1/launcher-$1.zip dir=$E2E_DIR/repack-$1
  mkdir -p "$dir"
  unzip -q "$zip" -d "$dir"
  (cd "$dir" && eval "$2") || e2e_fail "cannot change the launcher package: $2"
  rm "$zip"
  (cd "$dir" && zip -qry --symlinks "$zip" .)
  e2e_helper offer-item "$E2E_CDN/launcher/linux/manifest.json" full "$zip" zip
}
n=0
broken_launcher() {  # what how
  n=$((n + 1))
  local version=3.0.0.$n dir=$trees/broken-launcher-$n
  e2e_launcher_tree "$dir" "$version"
  case "$2" in
    not-executable) chmod 644 "$dir/Contents/MacOS/ZIB.launcher" ;;
    garbage) printf 'not a program\n' >"$dir/Contents/MacOS/ZIB.launcher" ;;
    fails) printf '#!/bin/sh\nexit 3\n' >"$dir/Contents/MacOS/ZIB.launcher" ;;
  esac
  e2e_publish launcher "$version" "$dir"
  case "$2" in
    missing) repack "$version" 'rm Contents/MacOS/ZIB.launcher' ;;
    keys-folder) repack "$version" 'mkdir Contents/Resources/release_keys.json &&
      printf "{}" >Contents/Resources/release_keys.json/keys.json' ;;
  esac
  refused "launcher-$1" >"$E2E_DIR/refused.result"
  result=$(cat "$E2E_DIR/refused.result")
  e2e_expect_eq "$(bundle_sum)" "$before" "launcher Contents after $1"
  e2e_expect_eq "$(e2e_record_version launcher)" "$E2E_LAUNCHER_VERSION" "launcher record after $1"
  e2e_expect_no_path "$E2E_TMP/replace.launcher.tmp"
  return 0
}
broken_launcher "without its executable" missing
broken_launcher "with an executable that lacks the execute bit" not-executable
broken_launcher "with an executable that is no program" garbage
broken_launcher "with an executable that fails its self-check" fails

# a folder where the bundle ships release_keys.json: refused before the swap,
# the file named in the message, the log and the telemetry record
broken_launcher "with a folder as release_keys.json" keys-folder
e2e_expect_eq "$result" INVALID_FILE "result of the package with a folder as release_keys.json"
e2e_expect_eq "$E2E_RC" "$(e2e_result_number INVALID_FILE)" "exit status after the refused package"
# the update's temporary folder is no place a player knows: the file is named
# by its place in the downloaded update
keys="$E2E_TMP/replace.launcher.tmp/Contents/Resources/release_keys.json"
shown="replace\.launcher\.tmp/Contents/Resources/release_keys\.json \(in the downloaded update\)"
e2e_expect_grep "^File: $shown\$" "$E2E_RUN" "the file named to the player"
e2e_expect_grep "launcher package refused: not a regular file : $keys\$" \
  "$E2E_DIR/logs/Output.launcher.log" "the refusal in the log"
# the exit record may reach the collector before the batch that holds this one
keys_record() {
  e2e_records | grep -qxF "error launcherPackage.check fn=$keys reason=not a regular file result=INVALID_FILE"
}
_e2e_wait_for 30 keys_record ||
  e2e_fail "no launcherPackage.check record naming $keys: $(e2e_records | grep launcherPackage)"

# the old launcher still works
cp "$good_manifest" "$E2E_CDN/launcher/linux/manifest.json"
e2e_run working
runs=$((runs + 1))
exits=$((exits + 1))
e2e_wait_game_run "$runs" >/dev/null
e2e_expect_eq "$E2E_RC" 0 "exit status of the old launcher"

# and installs the next good launcher release, then starts the game
e2e_launcher_tree "$trees/launcher-3.1.0" 3.1.0
e2e_publish launcher 3.1.0 "$trees/launcher-3.1.0"
e2e_run good-launcher
runs=$((runs + 1))
e2e_expect_eq "$E2E_RC" 0 "exit status of the launcher that updated itself"
e2e_wait_game_run "$runs" >/dev/null
e2e_wait_detached
e2e_expect_eq "$(e2e_record_version launcher)" 3.1.0 "launcher record after the good release"
e2e_expect_eq "$(cat "$E2E_APP/Contents/Resources/marker.txt")" 3.1.0 "marker of the new Contents"
echo "bad_packages: ok"
