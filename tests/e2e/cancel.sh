#!/usr/bin/env bash
# SIGTERM during a download closes the launcher: exit status 0, one
# launcher.exit record with USERCANCELED, no message, the temporary folder
# (with the partial download) kept for the next start.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1
e2e_setup cancel
trees=$E2E_DIR/trees

e2e_publish_initial
e2e_game_content "$trees/game-2.0.0" 2.0.0
e2e_helper random-file "$trees/game-2.0.0/data/movie.bin" $((6 * 1024 * 1024))
e2e_publish app_game 2.0.0 "$trees/game-2.0.0"
size=$(stat -c %s "$E2E_CDN/app_game/linux/2.0.0/app_game-2.0.0.zip")
part=$E2E_TMP/app_game-2.0.0.zip.part

e2e_set_api_config "$E2E_URL/api" "$E2E_URL/cdn-slow"
e2e_start canceled
e2e_helper wait-kill "$E2E_PID" "$part" $((512 * 1024)) TERM "$E2E_TIMEOUT" ||
  e2e_fail "the launcher ended before its download reached 512 KiB"
e2e_wait
e2e_expect_eq "$E2E_RC" 143 "exit status after SIGTERM"
e2e_expect_file "$part"
held=$(stat -c %s "$part")
[ "$held" -lt "$size" ] || e2e_fail "the download completed ($held of $size bytes)"
e2e_expect_no_grep 'Error' "$E2E_RUN" "message after a cancel"
e2e_expect_eq "$(e2e_game_run_count)" 0 "game starts"
e2e_expect_eq "$(e2e_record_version app_game)" "" "game record"

e2e_wait_records launcher.exit 1
e2e_expect_eq "$(e2e_exit_results | tr '\n' ' ')" "USERCANCELED " "launcher.exit results"
e2e_expect_eq "$(_e2e_record_count launcher.start)" 1 "launcher.start records"

# the next start picks the partial download up
e2e_set_api_config "$E2E_URL/api" "$E2E_URL/cdn"
e2e_mark_access
e2e_run after
e2e_expect_eq "$E2E_RC" 0 "exit status of the next start"
e2e_wait_game_run 1 >/dev/null
e2e_expect_same_tree "$trees/game-2.0.0" "$E2E_GAME" app_game_version.json windows
e2e_access_since |
  e2e_stdin_has " /cdn/app_game/linux/2\.0\.0/app_game-2\.0\.0\.zip 206 $((size - held)) \"bytes=$held-\"" ||
  e2e_fail "the next start did not resume the canceled download from byte $held"
e2e_wait_records launcher.exit 2
e2e_expect_eq "$(e2e_exit_results | tr '\n' ' ')" "USERCANCELED SUCCESS " "launcher.exit results"
echo "cancel: ok"
