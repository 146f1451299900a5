#!/usr/bin/env bash
# Incremental updates: a ZIP item, binary patches, and a patch that does not
# apply falling back to the full package.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1
e2e_setup incremental
trees=$E2E_DIR/trees

e2e_publish_initial
e2e_run install
e2e_expect_eq "$E2E_RC" 0 "exit status of the installing start"
e2e_wait_game_run 1 >/dev/null

# game 1.1.0 as a ZIP of what changed (nothing removed)
cp -a "$trees/game-1.0.0" "$trees/game-1.1.0"
printf 'level for 1.1.0\n' >"$trees/game-1.1.0/data/level.dat"
printf 'game 1.1.0\n' >"$trees/game-1.1.0/version.txt"
printf 'new in 1.1.0\n' >"$trees/game-1.1.0/data/new.txt"
e2e_publish app_game 1.1.0 "$trees/game-1.1.0" --from "1.0.0=$trees/game-1.0.0" --incremental zip

e2e_mark_access
e2e_run zip
e2e_expect_eq "$E2E_RC" 0 "exit status after the ZIP update"
e2e_wait_game_run 2 >/dev/null
e2e_expect_same_tree "$trees/game-1.1.0" "$E2E_GAME" app_game_version.json windows
e2e_expect_eq "$(e2e_record_version app_game)" 1.1.0 "game record after the ZIP update"
e2e_access_since | e2e_request_paths >"$E2E_DIR/zip.paths"
e2e_expect_grep '^GET /cdn/app_game/linux/1.1.0/app_game-1.0.0-to-1.1.0.zip$' "$E2E_DIR/zip.paths" \
  "incremental ZIP request"
e2e_expect_no_grep 'app_game-1.1.0.zip' "$E2E_DIR/zip.paths" "full package after a ZIP update"
e2e_expect_no_grep 'app_loader-' "$E2E_DIR/zip.paths" "app loader package while it is current"

# game 1.2.0 and app loader 1.1.0 as binary patches; the game patch removes a file
cp -a "$trees/game-1.1.0" "$trees/game-1.2.0"
rm "$trees/game-1.2.0/data/new.txt"
printf 'game 1.2.0\n' >"$trees/game-1.2.0/version.txt"
printf 'more' >>"$trees/game-1.2.0/data/big.dat"
head -c 4096 /dev/urandom >"$trees/game-1.2.0/data/extra.bin"
e2e_publish app_game 1.2.0 "$trees/game-1.2.0" --from "1.1.0=$trees/game-1.1.0"
e2e_game_client "$trees/loader-1.1.0" 1.1.0
e2e_publish app_loader 1.1.0 "$trees/loader-1.1.0" --from "1.0.0=$trees/loader-1.0.0"

e2e_mark_access
e2e_run patch
e2e_expect_eq "$E2E_RC" 0 "exit status after the patch update"
run=$(e2e_wait_game_run 3)
e2e_expect_game_started_with_identity "$run" 1.1.0
e2e_expect_same_tree "$trees/game-1.2.0" "$E2E_GAME" app_game_version.json windows
e2e_expect_same_tree "$trees/loader-1.1.0" "$E2E_LOADER"
e2e_expect_eq "$(e2e_record_version app_game)" 1.2.0 "game record after the patch"
e2e_expect_eq "$(e2e_record_version app_loader)" 1.1.0 "app loader record after the patch"
e2e_access_since | e2e_request_paths >"$E2E_DIR/patch.paths"
e2e_expect_grep '^GET /cdn/app_game/linux/1.2.0/app_game-1.1.0-to-1.2.0.rtp$' \
  "$E2E_DIR/patch.paths" "game patch request"
e2e_expect_grep '^GET /cdn/app_loader/linux/1.1.0/app_loader-1.0.0-to-1.1.0.rtp$' \
  "$E2E_DIR/patch.paths" "app loader patch request"
e2e_expect_no_grep '(app_game-1.2.0|app_loader-1.1.0)\.zip' "$E2E_DIR/patch.paths" \
  "full package after a patch update"

# game 1.3.0: the installed files were changed behind the launcher's back, the
# patch refuses them and the full package is installed instead
cp -a "$trees/game-1.2.0" "$trees/game-1.3.0"
printf 'game 1.3.0\n' >"$trees/game-1.3.0/version.txt"
printf 'again' >>"$trees/game-1.3.0/data/big.dat"
e2e_publish app_game 1.3.0 "$trees/game-1.3.0" --from "1.2.0=$trees/game-1.2.0"
printf 'damaged' >"$E2E_GAME/data/big.dat"
printf 'player file\n' >"$E2E_GAME/stray.txt"

e2e_mark_access
e2e_run fallback
e2e_expect_eq "$E2E_RC" 0 "exit status after the fallback"
e2e_wait_game_run 4 >/dev/null
e2e_expect_same_tree "$trees/game-1.3.0" "$E2E_GAME" app_game_version.json windows
e2e_expect_eq "$(e2e_record_version app_game)" 1.3.0 "game record after the fallback"
e2e_access_since | e2e_request_paths >"$E2E_DIR/fallback.paths"
grep -n -E 'app_game-1\.2\.0-to-1\.3\.0\.rtp|app_game-1\.3\.0\.zip' "$E2E_DIR/fallback.paths" |
  cut -d: -f2- | awk '{print $2}' >"$E2E_DIR/fallback.order"
printf '%s\n' /cdn/app_game/linux/1.3.0/app_game-1.2.0-to-1.3.0.rtp \
  /cdn/app_game/linux/1.3.0/app_game-1.3.0.zip | diff - "$E2E_DIR/fallback.order" >&2 ||
  e2e_fail "the fallback did not fetch the patch, then the full package"
e2e_expect_no_path "$E2E_TMP"

e2e_wait_records launcher.exit 4
e2e_expect_eq "$(e2e_exit_results | tr '\n' ' ')" "SUCCESS SUCCESS SUCCESS SUCCESS " \
  "launcher.exit results"
e2e_records | e2e_stdin_has '^error RTPatch\.Error ' || e2e_fail "no RTPatch.Error record for the refused patch"
echo "incremental: ok"
