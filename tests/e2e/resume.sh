#!/usr/bin/env bash
# A download killed halfway (kill -9 of the launcher) resumes with a Range
# request at the next start.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1
e2e_setup resume
trees=$E2E_DIR/trees

e2e_publish_initial
# a game big enough to be caught in the middle of its download
e2e_game_content "$trees/game-2.0.0" 2.0.0
e2e_helper random-file "$trees/game-2.0.0/data/movie.bin" $((6 * 1024 * 1024))
e2e_publish app_game 2.0.0 "$trees/game-2.0.0"
package=$E2E_CDN/app_game/linux/2.0.0/app_game-2.0.0.zip
size=$(stat -c %s "$package")
part=$E2E_TMP/app_game-2.0.0.zip.part

# the CDN answers slowly (limit_rate), so the download takes a few seconds
e2e_set_api_config "$E2E_URL/api" "$E2E_URL/cdn-slow"
e2e_start killed
e2e_helper wait-kill "$E2E_PID" "$part" $((1024 * 1024)) KILL "$E2E_TIMEOUT" ||
  e2e_fail "the launcher ended before its download reached 1 MiB"
e2e_wait
e2e_expect_eq "$E2E_RC" 137 "exit status of the killed launcher"
held=$(stat -c %s "$part")
[ "$held" -ge $((1024 * 1024)) ] && [ "$held" -lt "$size" ] ||
  e2e_fail "partial download of $held bytes (package $size)"
e2e_expect_no_path "$E2E_TMP/app_game-2.0.0.zip"
e2e_expect_eq "$(e2e_game_run_count)" 0 "game starts"

# next start, now at full speed: the download continues after the held bytes
e2e_set_api_config "$E2E_URL/api" "$E2E_URL/cdn"
e2e_mark_access
e2e_run resumed
e2e_expect_eq "$E2E_RC" 0 "exit status of the resumed start"
e2e_wait_game_run 1 >/dev/null
e2e_expect_same_tree "$trees/game-2.0.0" "$E2E_GAME" app_game_version.json windows
e2e_expect_eq "$(e2e_record_version app_game)" 2.0.0 "game record"
e2e_expect_no_path "$E2E_TMP"

e2e_access_since | grep ' /cdn/app_game/linux/2.0.0/app_game-2.0.0.zip ' >"$E2E_DIR/package.log" ||
  e2e_fail "the package was not requested again"
e2e_expect_eq "$(wc -l <"$E2E_DIR/package.log")" 1 "requests of the package at the resumed start"
read -r _ _ status sent range _ <"$E2E_DIR/package.log"
e2e_expect_eq "$status" 206 "status of the resumed request"
e2e_expect_eq "$range" "\"bytes=$held-\"" "Range of the resumed request"
e2e_expect_eq "$sent" $((size - held)) "bytes sent at the resumed start"

e2e_wait_records launcher.exit 1
e2e_expect_eq "$(e2e_exit_results | tr '\n' ' ')" "SUCCESS " "launcher.exit results"
# (the killed launcher's records may have died with it; it sent no exit record)
echo "resume: ok"
