#!/usr/bin/env bash
# Repair from the file index: three damaged or deleted game files come back
# byte for byte from their entries of the full package, fetched by Range
# requests; a server that ignores Range still ends repaired (the full
# package); a start with a deleted file repairs it before the game starts.
#
# The game is E2E_REPAIR_GAME_MB (default 1024) MiB: sparse zero files that
# cost little to zip and serve, and three files of random bytes, the ones
# damaged. What is measured (the bytes nginx served against the damaged
# entries' compressed sizes) does not depend on the game's size.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1
e2e_setup repair
trees=$E2E_DIR/trees
game=$trees/game-1.0.0
size_mb=${E2E_REPAIR_GAME_MB:-1024}

e2e_launcher_tree "$trees/launcher-$E2E_LAUNCHER_VERSION" "$E2E_LAUNCHER_VERSION"
e2e_publish launcher "$E2E_LAUNCHER_VERSION" "$trees/launcher-$E2E_LAUNCHER_VERSION"
e2e_game_client "$trees/loader-1.0.0" 1.0.0
e2e_publish app_loader 1.0.0 "$trees/loader-1.0.0"
e2e_game_content "$game" 1.0.0
mkdir -p "$game/data/zero" "$game/data/random"
for i in 0 1 2 3; do truncate -s "$((size_mb / 4))M" "$game/data/zero/part$i.bin"; done
for name in one two three; do head -c 1500000 /dev/urandom >"$game/data/random/$name.bin"; done
e2e_publish app_game 1.0.0 "$game"
index=$E2E_CDN/app_game/linux/1.0.0/app_game-1.0.0.index.json
e2e_expect_file "$index"

e2e_run install
e2e_expect_eq "$E2E_RC" 0 "exit status of the installing start"
e2e_wait_game_run 1 >/dev/null
e2e_expect_file "$E2E_GAME/app_game_version.json.index.json"
mkdir -p "$E2E_GAME/KD.Storage"
printf 'saved\n' >"$E2E_GAME/KD.Storage/slot1.sav"

damage() {
  rm "$E2E_GAME/data/random/one.bin"
  head -c 1500000 /dev/urandom >"$E2E_GAME/data/random/two.bin"
  truncate -s 1000 "$E2E_GAME/data/random/three.bin"
}

# bytes nginx sent since the mark
served() { e2e_access_since | awk '{ total += $4 } END { print total + 0 }'; }

# 1.2 x the compressed sizes of the three damaged entries + 256 KiB
limit=$("$E2E_PYTHON" - "$index" <<'PY'
import json, sys
files = json.load(open(sys.argv[1]))["files"]
names = {"data/random/one.bin", "data/random/two.bin", "data/random/three.bin"}
print(int(1.2 * sum(f["compressed"] for f in files if f["path"] in names)) + 256 * 1024)
PY
)

# --- --repair with ranges
damage
e2e_mark_access
e2e_run repair --repair
cat "$E2E_RUN" >&2
e2e_expect_eq "$E2E_RC" 0 "exit status of --repair"
e2e_expect_grep '^Repairing game 1\.0\.0: 3 files, ' "$E2E_RUN" "the repair's line"
e2e_expect_grep '^game 1\.0\.0: repaired$' "$E2E_RUN" "the repair's result"
e2e_expect_same_tree "$game" "$E2E_GAME" app_game_version.json windows KD.Storage
e2e_expect_eq "$(cat "$E2E_GAME/KD.Storage/slot1.sav")" saved "the save after the repair"
bytes=$(served)
_e2e_log "repair served $bytes bytes (limit $limit)"
[ "$bytes" -le "$limit" ] || e2e_fail "the repair fetched $bytes bytes, more than $limit"
e2e_access_since | e2e_request_paths >"$E2E_DIR/repair.paths"
e2e_access_since | grep -q ' 206 ' || e2e_fail "no range answered during the repair"
e2e_expect_eq "$(e2e_game_run_count)" 1 "game starts after --repair"

# --- a server that ignores Range: the full package
e2e_set_api_config "$E2E_URL/api" "$E2E_URL/cdn-norange"
damage
e2e_mark_access
e2e_run norange --repair
cat "$E2E_RUN" >&2
e2e_expect_eq "$E2E_RC" 0 "exit status of --repair without ranges"
e2e_expect_same_tree "$game" "$E2E_GAME" app_game_version.json windows KD.Storage
e2e_expect_eq "$(cat "$E2E_GAME/KD.Storage/slot1.sav")" saved "the save after the full package"
e2e_access_since | e2e_request_paths >"$E2E_DIR/norange.paths"
e2e_expect_grep '^GET /cdn-norange/app_game/linux/1\.0\.0/app_game-1\.0\.0\.zip$' \
  "$E2E_DIR/norange.paths" "the full package after ranges were refused"

# --- a start with a deleted file repairs it before the game starts
e2e_set_api_config "$E2E_URL/api" "$E2E_URL/cdn"
rm "$E2E_GAME/data/random/one.bin"
e2e_mark_access
e2e_run start
e2e_expect_eq "$E2E_RC" 0 "exit status of the repairing start"
e2e_expect_grep '^Repairing game 1\.0\.0: 1 file, [0-9.]* MB$' "$E2E_RUN" "the repairing start's status"
e2e_wait_game_run 2 >/dev/null
e2e_expect_same_tree "$game" "$E2E_GAME" app_game_version.json windows KD.Storage
e2e_access_since | grep -q 'app_game-1\.0\.0\.zip 206 ' ||
  e2e_fail "the start did not fetch the file's entry by range"
echo "repair: ok"
