#!/usr/bin/env bash
# Honest refusals against nginx: with a tampered manifest at every base URL,
# with an expired one, and with one base URL down and the other tampered, the
# launcher says the update from the server could not be verified and why,
# first, with no advice about the internet connection, on the terminal and in
# the run log ($HOME/.local/state/zib-launcher/launcher.log); the code name,
# the run id and the log's path follow. The exit status stays the manifest
# error's. Then `ZIB.launcher --bogus` ends with 2 without a request or a
# changed file.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1
e2e_setup refusals
trees=$E2E_DIR/trees
keys=$E2E_DIR/keys
M=app_game/linux/manifest.json
RUN_LOG=$HOME/.local/state/zib-launcher/launcher.log
SERVER=${E2E_URL#http://}
mkdir -p "$keys"

"$E2E_RELEASE" keygen --out "$keys/a.key" >/dev/null
"$E2E_RELEASE" keys --public "$keys/a.key" --out "$keys/a.json" >/dev/null

signed_publish() {  # component version dir [options...]
  local component=$1 version=$2 dir=$3
  shift 3
  e2e_publish "$component" "$version" "$dir" --key "$keys/a.key" "$@"
}
# Every file under HOME with its hash, the run log left out.
home_state() {
  (cd "$HOME" && find . -path ./.local/state -prune -o -type f -print0 | sort -z |
    xargs -0 -r sha256sum)
}

# --- a signed release installed by a launcher that trusts key A --------------------------
cp "$keys/a.json" "$E2E_APP/Contents/Resources/release_keys.json"
e2e_launcher_tree "$trees/launcher-$E2E_LAUNCHER_VERSION" "$E2E_LAUNCHER_VERSION"
signed_publish launcher "$E2E_LAUNCHER_VERSION" "$trees/launcher-$E2E_LAUNCHER_VERSION"
e2e_game_client "$trees/loader-1.0.0" 1.0.0
signed_publish app_loader 1.0.0 "$trees/loader-1.0.0"
e2e_game_content "$trees/game-1.0.0" 1.0.0
signed_publish app_game 1.0.0 "$trees/game-1.0.0"
e2e_run_ok install 1.0.0
e2e_expect_grep '\[info\] run ended: SUCCESS' "$RUN_LOG" "the run log of a good run"

# Two base URLs serving the same (faulty) CDN folder.
e2e_set_api_config "$E2E_URL/api" "$E2E_URL/cdn-b,$E2E_URL/cdn"
e2e_game_content "$trees/game-1.1.0" 1.1.0
signed_publish app_game 1.1.0 "$trees/game-1.1.0"
cp "$E2E_CDN/$M" "$E2E_DIR/good.json"
cp "$E2E_CDN/$M.sig" "$E2E_DIR/good.json.sig"

# refused NAME WORDS [CODE]: one start with the planted fault, ending with
# CODE (default FAIL_TO_LOAD_REMOTE_VERSION, the result of the last base URL);
# the message tells the refusal in WORDS and nothing about the network.
refused() {
  local name=$1 words=$2 code=${3:-FAIL_TO_LOAD_REMOTE_VERSION}
  local sentence="The update from $SERVER could not be verified ($words). Contact the publisher; this is not a network problem."
  e2e_run "$name"
  e2e_expect_eq "$(e2e_game_run_count)" 1 "no game start ($name)"
  e2e_expect_eq "$E2E_RC" "$(e2e_result_number "$code")" "exit status ($name)"
  grep -qxF "Zib Games: $sentence" "$E2E_RUN" ||
    e2e_fail "$name: the message does not lead with '$sentence': $(cat "$E2E_RUN")"
  e2e_expect_no_grep 'internet' "$E2E_RUN" "$name: network advice"
  # the sentence first, then the code, the run id and the log
  "$E2E_PYTHON" - "$E2E_RUN" "$sentence" "$RUN_LOG" "$code" <<'PY' || e2e_fail "$name: the message's order"
import sys
lines = open(sys.argv[1]).read().splitlines()
first = next(i for i, l in enumerate(lines) if l.endswith(sys.argv[2]))
rest = lines[first + 1:]
assert rest[:2] == ["", "Code: " + sys.argv[4]], rest
assert rest[2].startswith("Run id: ") and len(rest[2]) > 8, rest
assert rest[3] == "Log: " + sys.argv[3], rest
PY
  e2e_expect_grep "\[info\] app_game manifest refused: $(printf '%s' "$sentence" | sed 's/[][().]/\\&/g')" \
    "$RUN_LOG" "$name: the refusal in the run log"
  e2e_expect_grep "\[info\] error shown \($code\): The update from" \
    "$RUN_LOG" "$name: the message in the run log"
}

# --- tampered at every base URL ----------------------------------------------------------------
e2e_edit_manifest "$E2E_CDN/$M" 'u["full"]["size"] += 0'
refused tampered "signature does not match"

# --- expired at every base URL -----------------------------------------------------------------
cp "$E2E_DIR/good.json" "$E2E_CDN/$M"
e2e_edit_manifest "$E2E_CDN/$M" 'u["expires"] = "2021-06-01T00:00:00Z"'
e2e_sign "$E2E_CDN/$M" "$keys/a.key"
refused expired "its signature has expired"
e2e_expect_eq "$(ls "$HOME/.local/state/zib-launcher" | sort | tr '\n' ' ')" \
  "launcher.1.log launcher.2.log launcher.log " "one run log per start"

# --- one base URL tampered, the last one down: the refusal is told, not the network; the
# result stays the last base URL's ----------------------------------------------------------
dead="http://127.0.0.1:$(e2e_helper free-port)"
e2e_set_api_config "$E2E_URL/api" "$E2E_URL/cdn,$dead/cdn"
cp "$E2E_DIR/good.json" "$E2E_CDN/$M"
e2e_edit_manifest "$E2E_CDN/$M" 'u["full"]["size"] += 0'
refused mixed "signature does not match" FAIL_TO_DOWNLOAD_CONFIG

# --- the good manifest again: it installs, and the message of the refusal is gone -------------
cp "$E2E_DIR/good.json" "$E2E_CDN/$M"
cp "$E2E_DIR/good.json.sig" "$E2E_CDN/$M.sig"
e2e_set_api_config "$E2E_URL/api" "$E2E_URL/cdn"
e2e_run_ok good 1.1.0
e2e_expect_no_grep 'could not be verified' "$E2E_RUN" "a message after a good run"

# --- an unknown option: exit 2, no request, nothing written -----------------------------------
ls -l --time-style=full-iso "$HOME/.local/state/zib-launcher" >"$E2E_DIR/logs.before"
home_state >"$E2E_DIR/home.before"
for option in --bogus -V; do
  e2e_mark_access
  e2e_run "unknown$option" "$option"
  e2e_expect_eq "$E2E_RC" 2 "exit status of $option"
  e2e_expect_grep "^ZIB.launcher: unknown option '$option'\$" "$E2E_RUN" "$option named"
  e2e_expect_grep '^usage: ZIB.launcher' "$E2E_RUN" "the usage line after $option"
  e2e_expect_eq "$(e2e_access_since | wc -l)" 0 "requests after $option"
done
home_state | diff "$E2E_DIR/home.before" - >&2 || e2e_fail "a file under HOME changed"
ls -l --time-style=full-iso "$HOME/.local/state/zib-launcher" |
  diff "$E2E_DIR/logs.before" - >&2 || e2e_fail "the run logs changed"
echo "refusals: ok"
