#!/usr/bin/env bash
# An update from a version the manifest offers no item for: the player has
# game 1.0.0, the manifest of 1.2.0 offers only a 1.1.0 -> 1.2.0 item, and
# both versions have a file index. Only the entries that changed are fetched
# from the full package (by ranges), the file 1.2.0 lacks is removed, and the
# result is 1.2.0 exactly.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1
e2e_setup any_version
trees=$E2E_DIR/trees

# a game whose bulk does not change between versions
e2e_publish_initial_with_static() {
  e2e_launcher_tree "$trees/launcher-$E2E_LAUNCHER_VERSION" "$E2E_LAUNCHER_VERSION"
  e2e_publish launcher "$E2E_LAUNCHER_VERSION" "$trees/launcher-$E2E_LAUNCHER_VERSION"
  e2e_game_client "$trees/loader-1.0.0" 1.0.0
  e2e_publish app_loader 1.0.0 "$trees/loader-1.0.0"
  e2e_game_content "$trees/game-1.0.0" 1.0.0
  head -c 3000000 /dev/urandom >"$trees/game-1.0.0/data/static.bin"
  printf 'only in 1.0.0\n' >"$trees/game-1.0.0/data/old.txt"
  e2e_publish app_game 1.0.0 "$trees/game-1.0.0"
}
e2e_publish_initial_with_static
e2e_run install
e2e_expect_eq "$E2E_RC" 0 "exit status of the installing start"
e2e_wait_game_run 1 >/dev/null
E2E_GAME_RUNS=1
e2e_expect_file "$E2E_GAME/app_game_version.json.index.json"

cp -a "$trees/game-1.0.0" "$trees/game-1.1.0"
printf 'game 1.1.0\n' >"$trees/game-1.1.0/version.txt"
e2e_publish app_game 1.1.0 "$trees/game-1.1.0" --from "1.0.0=$trees/game-1.0.0" --incremental zip
cp -a "$trees/game-1.1.0" "$trees/game-1.2.0"
printf 'game 1.2.0\n' >"$trees/game-1.2.0/version.txt"
head -c 200000 /dev/urandom >"$trees/game-1.2.0/data/level.dat"
head -c 100000 /dev/urandom >"$trees/game-1.2.0/data/new.bin"
rm "$trees/game-1.2.0/data/old.txt"
e2e_publish app_game 1.2.0 "$trees/game-1.2.0" --from "1.1.0=$trees/game-1.1.0"

old=$E2E_CDN/app_game/linux/1.0.0/app_game-1.0.0.index.json
new=$E2E_CDN/app_game/linux/1.2.0/app_game-1.2.0.index.json
e2e_expect_file "$new"
# 1.2 x the compressed sizes of the entries whose SHA-256 changed or are new + 256 KiB
limit=$("$E2E_PYTHON" - "$old" "$new" <<'PY'
import json, sys
old = {f["path"]: f.get("sha256") for f in json.load(open(sys.argv[1]))["files"]}
new = json.load(open(sys.argv[2]))["files"]
changed = [f for f in new if f["type"] == "file" and old.get(f["path"]) != f["sha256"]]
print(int(1.2 * sum(f["compressed"] for f in changed)) + 256 * 1024)
PY
)

e2e_run_ok ranges 1.2.0
e2e_expect_no_path "$E2E_GAME/data/old.txt"
e2e_expect_no_grep 'app_game-1\.1\.0-to-1\.2\.0' "$E2E_DIR/ranges.paths" "the item from 1.1.0"
bytes=$(e2e_access_since | awk '{ total += $4 } END { print total + 0 }')
_e2e_log "update from 1.0.0 served $bytes bytes (limit $limit)"
[ "$bytes" -le "$limit" ] || e2e_fail "the update fetched $bytes bytes, more than $limit"
e2e_access_since | grep -q 'app_game-1\.2\.0\.zip 206 ' || e2e_fail "no range of the 1.2.0 package"
# the kept index is 1.2.0's now: a verify finds everything in place
e2e_run verify --verify
e2e_expect_eq "$E2E_RC" 0 "exit status of --verify after the update"
echo "any_version: ok"
