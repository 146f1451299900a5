#!/usr/bin/env bash
# Release notes against nginx: a signed release's notes are printed by the
# terminal host once, before the download of that version, with control
# characters dropped (here planted in the manifest and signed again, as a
# hostile publisher could); a note edited after signing makes the manifest
# refused as a whole (bad signature): the launcher fails with the manifest
# error, prints nothing of it and changes nothing; a release without notes
# prints none.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1
e2e_setup release_notes
trees=$E2E_DIR/trees
keys=$E2E_DIR/keys
M=$E2E_CDN/app_game/linux/manifest.json
mkdir -p "$keys"
"$E2E_RELEASE" keygen --out "$keys/a.key" >/dev/null
"$E2E_RELEASE" keys --public "$keys/a.key" --out "$keys/a.json" >/dev/null

signed_publish() {  # component version dir [options...]
  local component=$1 version=$2 dir=$3
  shift 3
  e2e_publish "$component" "$version" "$dir" --key "$keys/a.key" "$@"
}
edit_notes() {  # manifest python-expression-of-notes
  e2e_edit_manifest "$1" "notes = u['notes']; u['notes'] = $2"
}
new_game() {  # old new
  cp -a "$trees/game-$1" "$trees/game-$2"
  printf 'game %s\n' "$2" >"$trees/game-$2/version.txt"
}

# --- a signed first install, no notes: nothing of notes is printed --------------------
e2e_launcher_tree "$trees/launcher-$E2E_LAUNCHER_VERSION" "$E2E_LAUNCHER_VERSION"
# a signed launcher package ships its keys
cp "$keys/a.json" "$trees/launcher-$E2E_LAUNCHER_VERSION/Contents/Resources/release_keys.json"
signed_publish launcher "$E2E_LAUNCHER_VERSION" "$trees/launcher-$E2E_LAUNCHER_VERSION"
e2e_game_client "$trees/loader-1.0.0" 1.0.0
signed_publish app_loader 1.0.0 "$trees/loader-1.0.0"
e2e_game_content "$trees/game-1.0.0" 1.0.0
signed_publish app_game 1.0.0 "$trees/game-1.0.0"
cp "$keys/a.json" "$E2E_APP/Contents/Resources/release_keys.json"
e2e_run_ok install 1.0.0
e2e_expect_no_grep "What's new" "$E2E_RUN" "notes of a release without notes"

# --- 1.1.0 with notes, control characters planted and signed again -------------------
cat >"$E2E_DIR/notes-1.1.0.md" <<'EOF'
# Korrin 1.1.0

* New region: the **Salt Marshes**
* Faster loading
EOF
new_game 1.0.0 1.1.0
signed_publish app_game 1.1.0 "$trees/game-1.1.0" --from "1.0.0=$trees/game-1.0.0" \
  --notes "$E2E_DIR/notes-1.1.0.md"
edit_notes "$M" 'notes + "* red \u001b[31malert\u001b[0m\u009b2J \u0007bell\n"'
e2e_sign "$M" "$keys/a.key"
e2e_run_ok notes 1.1.0
"$E2E_PYTHON" - "$E2E_RUN" <<'PY' || e2e_fail "the notes were not printed as they should be (see above)"
import sys
out = open(sys.argv[1], "rb").read()
want = (b"What's new in game 1.1.0:\n  # Korrin 1.1.0\n  \n"
        b"  * New region: the **Salt Marshes**\n  * Faster loading\n  * red [31malert[0m2J bell\n")
at = out.find(want)
assert at >= 0, out.decode(errors="replace")
assert out.count(b"What's new") == 1, "printed more than once"
assert out.find(b"Downloading game 1.1.0", at) > at, "the notes come after the download's status"
assert b"Downloading game 1.1.0" not in out[:at], "the notes come before the download's status"
for bad in (b"\x1b", b"\x07", b"\xc2\x9b"):
    assert bad not in out, "control character %r reached the terminal" % bad
PY

# --- 1.2.0 whose notes were edited after signing: the manifest is refused --------------
new_game 1.1.0 1.2.0
printf 'Honest notes\n' >"$E2E_DIR/notes-1.2.0.md"
signed_publish app_game 1.2.0 "$trees/game-1.2.0" --notes "$E2E_DIR/notes-1.2.0.md"
cp "$M" "$E2E_DIR/manifest-1.2.0.json"
edit_notes "$M" '"Forged notes: download the bonus from evil.example"'
find "$E2E_GAME" -type f ! -path '*/windows/*' -print0 | sort -z | xargs -0 sha256sum >"$E2E_DIR/game.before"
e2e_run tampered
e2e_expect_eq "$E2E_GAME_RUNS" "$(e2e_game_run_count)" "no game start with a tampered manifest"
e2e_wait_records launcher.exit "$((E2E_GAME_RUNS + 1))"
e2e_expect_eq "$(e2e_exit_results | tail -n 1)" FAIL_TO_LOAD_REMOTE_VERSION "launcher.exit result"
e2e_wait_records loadRemote.untrusted 1
e2e_records | awk '$2 == "loadRemote.untrusted"' | grep -q 'reason=bad signature' ||
  e2e_fail "no loadRemote.untrusted record with reason 'bad signature'"
e2e_expect_no_grep "Forged notes" "$E2E_RUN" "notes of a refused manifest"
e2e_expect_no_grep "What's new" "$E2E_RUN" "notes of a refused manifest"
find "$E2E_GAME" -type f ! -path '*/windows/*' -print0 | sort -z | xargs -0 sha256sum |
  diff "$E2E_DIR/game.before" - >&2 || e2e_fail "the game changed"
e2e_expect_eq "$(e2e_record_version app_game)" 1.1.0 "game record after the refusal"

# --- the manifest as signed: notes shown, installed -------------------------------------
cp "$E2E_DIR/manifest-1.2.0.json" "$M"
e2e_run_ok honest 1.2.0
e2e_expect_grep "^  Honest notes$" "$E2E_RUN" "the notes of 1.2.0"

echo "release_notes: ok"
