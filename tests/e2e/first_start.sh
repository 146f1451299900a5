#!/usr/bin/env bash
# First start on an empty machine: the launcher is current, the app loader and
# the game are installed from full packages, records saved, the game started
# with its nine arguments and the launcher's environment.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1
e2e_setup first_start

e2e_publish_initial

e2e_mark_access
e2e_run first
e2e_expect_eq "$E2E_RC" 0 "exit status of the first start"
run=$(e2e_wait_game_run 1)
e2e_expect_game_started_with_identity "$run" 1.0.0

e2e_expect_same_tree "$E2E_DIR/trees/loader-1.0.0" "$E2E_LOADER"
e2e_expect_same_tree "$E2E_DIR/trees/game-1.0.0" "$E2E_GAME" app_game_version.json windows
e2e_expect_eq "$(e2e_record_version app_loader)" 1.0.0 "app loader record"
e2e_expect_eq "$(e2e_json_get "$E2E_APP/storage/app_loader_version.json" update.path)" \
  ZIB.launcher.app "app loader record path"
e2e_expect_eq "$(e2e_record_version app_game)" 1.0.0 "game record"
e2e_expect_eq "$(e2e_record_version launcher)" "$E2E_LAUNCHER_VERSION" "launcher record"
cmp -s "$E2E_DIR/api/url_config.json" "$E2E_APP/storage/.config/url_config.json" ||
  e2e_fail "the URL configuration from the API was not saved"
e2e_expect_file "$E2E_GAME/windows/Launcher_bg.bmp"
e2e_expect_file "$E2E_GAME/windows/routes.json"
e2e_expect_eq "$(cat "$E2E_GAME/windows/routes.json")" '{"routes":["first_start"]}' "routes.json"
e2e_expect_no_path "$E2E_TMP"

e2e_access_since | e2e_request_paths >"$E2E_DIR/first.paths"
for path in "GET /cdn/app_loader/linux/1.0.0/app_loader-1.0.0.zip" \
  "GET /cdn/app_game/linux/1.0.0/app_game-1.0.0.zip" \
  "GET /cdn/launcher/linux/manifest.json"; do
  grep -qxF "$path" "$E2E_DIR/first.paths" || e2e_fail "first start did not request '$path'"
done
e2e_expect_no_grep "GET /cdn/launcher/linux/.*\.zip" "$E2E_DIR/first.paths" \
  "the current launcher was downloaded"

e2e_wait_records launcher.exit 1
e2e_expect_eq "$(e2e_exit_results)" SUCCESS "launcher.exit result"
e2e_expect_eq "$(_e2e_record_count launcher.start)" 1 "launcher.start records"

echo "first_start: ok"
