#!/usr/bin/env bash
# Launcher self-update: the new Contents is swapped in, the relaunch tool
# starts the new launcher with "rerun", which finds itself current, installs
# the app loader and the game and starts the game. Configs are kept.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1
e2e_setup self_update
trees=$E2E_DIR/trees

e2e_publish_initial
new=2.0.0.7
e2e_launcher_tree "$trees/launcher-$new" "$new"
# The new bundle names a small starter as its executable, which notes the
# arguments it was given and hands over to the launcher binary beside it.
cat >"$trees/launcher-$new/Contents/MacOS/ZIB.launcher-start" <<EOF
#!/bin/sh
printf '%s\n' "\$@" >"$E2E_DIR/relaunch.argv"
exec "\$(dirname "\$0")/ZIB.launcher" "\$@"
EOF
chmod 755 "$trees/launcher-$new/Contents/MacOS/ZIB.launcher-start"
sed -i 's|<string>ZIB.launcher</string>|<string>ZIB.launcher-start</string>|' \
  "$trees/launcher-$new/Contents/Info.plist"
grep -q ZIB.launcher-start "$trees/launcher-$new/Contents/Info.plist" || e2e_fail "Info.plist edit"
e2e_publish launcher "$new" "$trees/launcher-$new"

# what the player has configured in the installed launcher
printf '{"volume": 3}\n' >"$E2E_APP/Contents/Resources/configs/user.json"
old_bundle_files=$(cd "$E2E_APP/Contents" && find . -type f | sort | sha256sum)

e2e_mark_access
e2e_run update
e2e_expect_eq "$E2E_RC" 0 "exit status of the launcher that updated itself"
# the relaunched launcher is not our child: wait for the game and for it to end
run=$(e2e_wait_game_run 1)
e2e_wait_detached
e2e_expect_game_started_with_identity "$run" 1.0.0

e2e_expect_eq "$(cat "$E2E_DIR/relaunch.argv" 2>/dev/null)" rerun "arguments of the relaunched launcher"
e2e_expect_eq "$(cat "$E2E_APP/Contents/Resources/marker.txt")" "$new" "marker of the new Contents"
e2e_expect_eq "$(e2e_record_version launcher)" "$new" "launcher record"
e2e_expect_file "$E2E_APP/Contents/Resources/configs/user.json"
e2e_expect_eq "$(cat "$E2E_APP/Contents/Resources/configs/user.json")" '{"volume": 3}' "kept config"
e2e_expect_no_path "$E2E_APP/Contents/Resources/configs/shipped.txt"
[ -x "$E2E_APP/Contents/Resources/respawner" ] || e2e_fail "the relaunch tool is gone"
[ "$(cd "$E2E_APP/Contents" && find . -type f | sort | sha256sum)" != "$old_bundle_files" ] ||
  e2e_fail "the bundle's Contents did not change"
e2e_expect_no_path "$E2E_TMP"
e2e_expect_same_tree "$trees/loader-1.0.0" "$E2E_LOADER"
e2e_expect_same_tree "$trees/game-1.0.0" "$E2E_GAME" app_game_version.json windows
cmp -s "$E2E_DIR/api/url_config.json" "$E2E_APP/storage/.config/url_config.json" ||
  e2e_fail "the relaunched launcher did not save the URL configuration"

# old launcher: configuration, manifests, its new package; relaunched one:
# configuration, manifests, app loader and game, but never the launcher again
e2e_access_since | e2e_request_paths >"$E2E_DIR/update.paths"
e2e_expect_eq "$(grep -c "^GET /cdn/launcher/linux/$new/launcher-$new.zip\$" "$E2E_DIR/update.paths")" 1 \
  "downloads of the new launcher package"
e2e_expect_eq "$(grep -c '^GET /cdn/launcher/linux/manifest.json$' "$E2E_DIR/update.paths")" 2 \
  "launcher manifest requests"
e2e_expect_eq "$(grep -c '^GET /api/v1.3/zib/launcher$' "$E2E_DIR/update.paths")" 2 \
  "URL configuration requests"
e2e_expect_grep '^GET /cdn/app_game/linux/1.0.0/app_game-1.0.0.zip$' "$E2E_DIR/update.paths" \
  "game package"
grep -n -E "launcher-$new.zip|app_loader-1.0.0.zip" "$E2E_DIR/update.paths" | cut -d: -f1 |
  tr '\n' ' ' | { read -r first second; [ "$first" -lt "$second" ]; } ||
  e2e_fail "the app loader was installed before the launcher updated itself"

e2e_wait_records launcher.exit 2
e2e_expect_eq "$(e2e_exit_results | tr '\n' ' ')" "RESTART SUCCESS " "launcher.exit results"
e2e_expect_eq "$(_e2e_record_count launcher.start)" 2 "launcher.start records"
e2e_expect_grep "\[_runLauncher\] .*/Contents/Resources/respawner rerun" \
  "$E2E_DIR/logs/Output.launcher.log" "relaunch through the relaunch tool"
e2e_expect_grep "Update\(launcher\) Not need update : current version\($new\)" \
  "$E2E_DIR/logs/Output.launcher.log" "the relaunched launcher finds itself current"

# a further start stays with the new launcher
e2e_mark_access
e2e_run again
e2e_expect_eq "$E2E_RC" 0 "exit status of the start after the update"
e2e_wait_game_run 2 >/dev/null
e2e_access_since | e2e_request_paths >"$E2E_DIR/again.paths"
e2e_expect_no_grep '\.(zip|rtp)$' "$E2E_DIR/again.paths" "package requests after the update"
echo "self_update: ok"
