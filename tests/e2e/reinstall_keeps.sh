#!/usr/bin/env bash
# A full reinstall of the game keeps "KD.Storage", "windows" and ".rum";
# also when the launcher is killed while the kept folders are moved aside:
# the journalled backup is put back at the next start.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1
e2e_setup reinstall_keeps
trees=$E2E_DIR/trees

e2e_publish_initial
e2e_run install
e2e_expect_eq "$E2E_RC" 0 "exit status of the installing start"
e2e_wait_game_run 1 >/dev/null

# what the game and the player keep in the game folder
player_data() {
  mkdir -p "$E2E_GAME/KD.Storage/saves" "$E2E_GAME/windows" "$E2E_GAME/.rum"
  printf 'save %s\n' "$1" >"$E2E_GAME/KD.Storage/saves/slot1.sav"
  printf 'cfg %s\n' "$1" >"$E2E_GAME/windows/user.cfg"
  printf 'queued %s\n' "$1" >"$E2E_GAME/.rum/queue.json"
  printf 'stray\n' >"$E2E_GAME/stray.txt"
  printf 'stale\n' >"$E2E_GAME/data/stale.dat"
}
expect_player_data() {
  e2e_expect_eq "$(cat "$E2E_GAME/KD.Storage/saves/slot1.sav")" "save $1" "KD.Storage kept"
  e2e_expect_eq "$(cat "$E2E_GAME/windows/user.cfg")" "cfg $1" "windows kept"
  e2e_expect_eq "$(cat "$E2E_GAME/.rum/queue.json")" "queued $1" ".rum kept"
  e2e_expect_file "$E2E_GAME/windows/routes.json"
}

# --- a full reinstall (no incremental item from 1.0.0)
player_data one
e2e_game_content "$trees/game-2.0.0" 2.0.0
mv "$trees/game-2.0.0/data/level.dat" "$trees/game-2.0.0/data/level2.dat"
e2e_publish app_game 2.0.0 "$trees/game-2.0.0"
e2e_mark_access
e2e_run full
e2e_expect_eq "$E2E_RC" 0 "exit status of the full reinstall"
e2e_wait_game_run 2 >/dev/null
e2e_access_since | e2e_request_paths |
  e2e_stdin_has '^GET /cdn/app_game/linux/2\.0\.0/app_game-2\.0\.0\.zip$' ||
  e2e_fail "full package not fetched"
expect_player_data one
e2e_expect_no_path "$E2E_GAME/stray.txt"
e2e_expect_no_path "$E2E_GAME/data/stale.dat"
e2e_expect_same_tree "$trees/game-2.0.0" "$E2E_GAME" app_game_version.json windows KD.Storage .rum
e2e_expect_eq "$(e2e_record_version app_game)" 2.0.0 "game record"
e2e_expect_no_path "$E2E_TMP"

# --- the same, killed while the kept folders are held in the backup folder.
# Many stale files make emptying the game folder take a while (about a second);
# the kill comes once the last kept folder ("windows") has been moved aside.
backup=$E2E_TMP/backup
attempt=0
while :; do
  attempt=$((attempt + 1))
  version=3.0.$attempt
  player_data two
  e2e_helper make-tree "$E2E_GAME/stale-assets" 40000 16
  e2e_game_content "$trees/game-$version" "$version"
  e2e_publish app_game "$version" "$trees/game-$version"
  e2e_start "killed$attempt"
  e2e_helper wait-kill "$E2E_PID" "$backup/windows" 0 KILL "$E2E_TIMEOUT" && break
  # the launcher finished before the kill came (a starved poller): once more
  e2e_wait
  [ "$attempt" -lt 3 ] || e2e_fail "the launcher was never caught with the kept folders aside"
done
e2e_wait
e2e_expect_eq "$E2E_RC" 137 "exit status of the killed launcher"
for kept in KD.Storage windows .rum; do
  [ -d "$backup/$kept" ] || e2e_fail "$kept is not held in the backup folder after the kill"
  e2e_expect_no_path "$E2E_GAME/$kept"
done
e2e_expect_file "$backup/.backup-journal"

games=$(e2e_game_run_count)
e2e_mark_access
e2e_run restarted
e2e_expect_eq "$E2E_RC" 0 "exit status of the start after the kill"
e2e_wait_game_run $((games + 1)) >/dev/null
e2e_expect_grep 'restored 3 entries of an interrupted update' "$E2E_DIR/logs/Output.launcher.log" \
  "restore at the next start"
expect_player_data two
e2e_expect_no_path "$E2E_GAME/stale-assets"
e2e_expect_no_path "$E2E_GAME/stray.txt"
e2e_expect_same_tree "$trees/game-$version" "$E2E_GAME" app_game_version.json windows KD.Storage .rum
e2e_expect_eq "$(e2e_record_version app_game)" "$version" "game record"
e2e_expect_no_path "$E2E_TMP"
e2e_wait_records launcher.exit $((attempt + 2))
e2e_expect_eq "$(e2e_exit_results | sort -u)" SUCCESS "launcher.exit results"
echo "reinstall_keeps: ok"
