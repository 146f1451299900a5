#!/usr/bin/env bash
# Offline start: with "offline_start" in the URL configuration, a player whose
# game is installed and complete plays it when no update can be checked. With
# every server down the installed game starts, the launcher prints "Playing
# offline: the update server could not be reached." and ends with 0; the start
# is reported by the next start that reaches the servers (launcher.offline).
# A game without its version record, one whose kept file index finds a file
# missing, or an interrupted update whose backup
# still holds entries, never starts offline: the failure ends the launcher as
# it does without offline start. Without the member, nothing changes. A
# launcher that trusts a key, offered a tampered signed manifest and unsigned
# ones, starts the game with "Playing offline: the update could not be
# verified.".
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1
e2e_setup offline_start

NOTICE_DOWN='Playing offline: the update server could not be reached.'
NOTICE_REFUSED='Playing offline: the update could not be verified.'
PENDING=$E2E_APP/storage/.config/offline_starts.txt
DOWN_CODE=FAIL_TO_DOWNLOAD_CONFIG

# down_run NAME: one start with every server down.
down_run() {
  touch "$E2E_DIR/flags/down"
  e2e_run "$1"
  rm "$E2E_DIR/flags/down"
}
# expect_no_offline_start NAME: the start failed as it does without offline start.
expect_no_offline_start() {
  e2e_expect_eq "$E2E_RC" "$(e2e_result_number "$DOWN_CODE")" "exit status ($1)"
  e2e_expect_eq "$(e2e_game_run_count)" "$E2E_GAME_RUNS" "no game start ($1)"
  e2e_expect_grep "^Code: $DOWN_CODE\$" "$E2E_RUN" "the error ($1)"
  e2e_expect_no_grep '^Playing offline' "$E2E_RUN" "no notice ($1)"
}

game_state() {
  find "$E2E_GAME" -type f ! -path '*/windows/*' -print0 | sort -z | xargs -0 sha256sum
}
# expect_offline_start NAME NOTICE: the last start ran the installed game
# (unchanged since $E2E_DIR/game.before) with NOTICE and no error, and ended with 0.
expect_offline_start() {
  e2e_expect_eq "$E2E_RC" 0 "exit status ($1)"
  E2E_GAME_RUNS=$((E2E_GAME_RUNS + 1))
  e2e_expect_game_started_with_identity "$(e2e_wait_game_run "$E2E_GAME_RUNS")" 1.0.0
  e2e_expect_grep "^$2\$" "$E2E_RUN" "the notice ($1)"
  e2e_expect_no_grep '^Code: ' "$E2E_RUN" "an error message ($1)"
  game_state | diff "$E2E_DIR/game.before" - >&2 || e2e_fail "the game changed ($1)"
}

e2e_publish_initial
e2e_set_api_config "$E2E_URL/api" "$E2E_URL/cdn" --offline-start
e2e_run_ok install 1.0.0

# --- every server down: the installed game starts, with the notice ----------------------
game_state >"$E2E_DIR/game.before"
down_run down
expect_offline_start down "$NOTICE_DOWN"
e2e_expect_grep "^unreachable $DOWN_CODE [0-9]*\$" "$PENDING" "the offline start kept for report"

# --- a component that is not complete never starts offline -------------------------------
mv "$E2E_GAME/app_game_version.json" "$E2E_DIR/record.aside"
down_run no-record
expect_no_offline_start no-record
mv "$E2E_DIR/record.aside" "$E2E_GAME/app_game_version.json"
# a game file missing: the file index kept with the game tells (quick check)
mv "$E2E_GAME/data/level.dat" "$E2E_DIR/level.aside"
down_run missing-file
expect_no_offline_start missing-file
mv "$E2E_DIR/level.aside" "$E2E_GAME/data/level.dat"

# an interrupted update whose backup still holds a part of the game (the update
# that moved it aside never finished): the game is half updated
mkdir -p "$E2E_TMP/backup/data"
cp "$E2E_GAME/data/level.dat" "$E2E_TMP/backup/data/level.dat"
down_run half-updated
expect_no_offline_start half-updated
e2e_expect_file "$E2E_TMP/backup/data/level.dat"
rm -rf "$E2E_TMP/backup"

# --- back online: the offline start is reported once, then forgotten ----------------------
e2e_run_ok back 1.0.0
e2e_wait_records launcher.offline 1
e2e_records | awk '$2 == "launcher.offline"' | e2e_stdin_has "reason=unreachable" ||
  e2e_fail "launcher.offline has no reason=unreachable"
e2e_records | awk '$2 == "launcher.offline"' | e2e_stdin_has "result=$DOWN_CODE" ||
  e2e_fail "launcher.offline has no result=$DOWN_CODE"
e2e_expect_no_path "$PENDING"

# --- without "offline_start": as before -------------------------------------------------
e2e_set_api_config "$E2E_URL/api" "$E2E_URL/cdn"
e2e_run_ok off 1.0.0
down_run off-down
expect_no_offline_start off-down
e2e_expect_no_path "$PENDING"

# --- every manifest refused: the bundle trusts a key, the game's manifest is -----------
# --- signed by it but tampered, the others are unsigned ------------------------------------
keys=$E2E_DIR/keys
M=app_game/linux/manifest.json
mkdir -p "$keys"
"$E2E_RELEASE" keygen --out "$keys/a.key" >/dev/null
"$E2E_RELEASE" keys --public "$keys/a.key" --out "$keys/a.json" >/dev/null
e2e_set_api_config "$E2E_URL/api" "$E2E_URL/cdn" --offline-start
cp -a "$E2E_DIR/trees/game-1.0.0" "$E2E_DIR/trees/game-1.1.0"
printf 'game 1.1.0\n' >"$E2E_DIR/trees/game-1.1.0/version.txt"
e2e_publish app_game 1.1.0 "$E2E_DIR/trees/game-1.1.0" --key "$keys/a.key"
cp "$keys/a.json" "$E2E_APP/Contents/Resources/release_keys.json"
# the bytes differ from the signed ones
"$E2E_PYTHON" - "$E2E_CDN/$M" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
json.dump(doc, open(sys.argv[1], "w"), indent=3)
PY
game_state >"$E2E_DIR/game.before"
e2e_run tampered
expect_offline_start tampered "$NOTICE_REFUSED"
e2e_expect_eq "$(e2e_record_version app_game)" 1.0.0 "game record after the refusal"
e2e_expect_grep "^unverified FAIL_TO_LOAD_REMOTE_VERSION [0-9]*\$" "$PENDING" \
  "the refused update kept for report"
echo "offline_start: ok"
