#!/usr/bin/env bash
# ZIB.launcher --verify: after an install the kept file indexes describe the
# installed game client and game exactly (exit 0); files deleted, changed in
# place (same size), grown and added are reported exactly (exit 2) while the
# player's saves are neither reported nor touched; without a kept index the
# component is named as unverifiable (exit 3).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1
e2e_setup verify

e2e_install_with_save
e2e_expect_file "$E2E_GAME/app_game_version.json.index.json"
e2e_expect_file "$E2E_APP/storage/app_loader_version.json.index.json"

e2e_run clean --verify
e2e_expect_eq "$E2E_RC" 0 "exit status of --verify on an untouched install"
cat >"$E2E_DIR/clean.expected" <<'EOF2'
game client 1.0.0: 0 missing, 0 changed, 0 unexpected
game 1.0.0: 0 missing, 0 changed, 0 unexpected
EOF2
diff "$E2E_DIR/clean.expected" "$E2E_RUN" >&2 || e2e_fail "--verify output of an untouched install"

# the damage a player's disk can do, and what the player keeps
rm "$E2E_GAME/data/level.dat"
printf 'CONSTANT\n' >"$E2E_GAME/data/constant.txt"
printf 'more' >>"$E2E_GAME/data/big.dat"
printf 'stray\n' >"$E2E_GAME/data/extra.txt"
mkdir -p "$E2E_GAME/mods"
printf 'mod\n' >"$E2E_GAME/mods/a.mod"
rm "$E2E_LOADER/Contents/Resources/loader.txt"
printf 'another save\n' >"$E2E_GAME/KD.Storage/slot2.sav"
save_before=$(sha256sum "$E2E_GAME/KD.Storage/slot1.sav")

e2e_mark_access
e2e_run damaged --verify
e2e_expect_eq "$E2E_RC" 4 "exit status of --verify on a damaged install"
cat >"$E2E_DIR/damaged.expected" <<'EOF2'
game client 1.0.0: 1 missing, 0 changed, 0 unexpected
  missing: Contents/Resources/loader.txt
game 1.0.0: 1 missing, 2 changed, 2 unexpected
  missing: data/level.dat
  changed: data/big.dat
  changed: data/constant.txt
  unexpected: data/extra.txt
  unexpected: mods/
EOF2
diff "$E2E_DIR/damaged.expected" "$E2E_RUN" >&2 || e2e_fail "--verify output of a damaged install"
e2e_expect_eq "$(sha256sum "$E2E_GAME/KD.Storage/slot1.sav")" "$save_before" "the save after --verify"
e2e_expect_eq "$(cat "$E2E_GAME/KD.Storage/slot2.sav")" "another save" "the new save after --verify"
e2e_expect_eq "$(e2e_access_since | wc -l)" 0 "requests made by --verify"
e2e_expect_file "$E2E_GAME/data/extra.txt"
e2e_expect_no_path "$E2E_GAME/data/level.dat"

# no kept index: said so, and exit 3 unless something checked is damaged
rm "$E2E_GAME/app_game_version.json.index.json"
e2e_run no_index --verify
e2e_expect_eq "$E2E_RC" 4 "exit status with the game client damaged and the game unverifiable"
e2e_expect_grep '^game 1.0.0: no file index kept, cannot verify$' "$E2E_RUN" "--verify without the game's index"
printf 'loader 1.0.0\n' >"$E2E_LOADER/Contents/Resources/loader.txt"
e2e_run no_index_else_clean --verify
e2e_expect_eq "$E2E_RC" 3 "exit status with the game unverifiable and the game client clean"
e2e_expect_grep '^game client 1.0.0: 0 missing, 0 changed, 0 unexpected$' "$E2E_RUN" "--verify of the repaired client"
echo "verify: ok"
