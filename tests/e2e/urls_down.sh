#!/usr/bin/env bash
# All base URLs down: the URL configuration saved by the previous start stays
# in force (its servers are the ones tried, the shipped ones are not), it is
# not overwritten, and the error shown names the failing code.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1
e2e_setup urls_down

e2e_publish_initial
# The API hands out a configuration of its own: two API and two CDN base URLs,
# the second of each on a port nobody listens on.
dead="http://127.0.0.1:$(e2e_helper free-port)"
e2e_set_api_config "$E2E_URL/api-b,$dead/api" "$E2E_URL/cdn-b,$dead/cdn"
saved=$E2E_APP/storage/.config/url_config.json

e2e_run up
e2e_expect_eq "$E2E_RC" 0 "exit status while the servers are up"
e2e_wait_game_run 1 >/dev/null
cmp -s "$E2E_DIR/api/url_config.json" "$saved" || e2e_fail "the API's configuration was not saved"
cp "$saved" "$E2E_DIR/saved.before"

touch "$E2E_DIR/flags/down"
e2e_mark_access
e2e_run down
e2e_expect_eq "$(e2e_game_run_count)" 1 "game starts"
cmp -s "$E2E_DIR/saved.before" "$saved" || e2e_fail "the saved URL configuration changed"

e2e_wait_records launcher.exit 2
code=$(e2e_exit_results | sed -n 2p)
e2e_expect_eq "$code" FAIL_TO_DOWNLOAD_CONFIG "launcher.exit result when everything is down"
e2e_expect_eq "$E2E_RC" "$(e2e_result_number "$code")" "exit status when every server is down"
e2e_expect_grep "^Code: $code\$" "$E2E_RUN" "the message names the code"

# only the saved configuration's servers were asked, each in turn
e2e_access_since | e2e_request_paths | grep -v '^POST /rum$' | sort -u >"$E2E_DIR/down.paths"
e2e_expect_grep '^GET /api-b/v1.3/zib/launcher$' "$E2E_DIR/down.paths" "API request"
e2e_expect_grep '^GET /cdn-b/launcher/linux/manifest.json$' "$E2E_DIR/down.paths" "manifest request"
e2e_expect_no_grep '^GET /(api|cdn)/' "$E2E_DIR/down.paths" "requests to the shipped servers"
e2e_access_since | grep -v '^POST /rum ' | awk '$3 != 503' | grep . &&
  e2e_fail "a request was answered while the servers were down"
e2e_expect_grep "try to download url : $dead/api/v1.3/zib/launcher" \
  "$E2E_DIR/logs/Output.launcher.log" "fallback API URL"
e2e_expect_grep "try to download url : $dead/cdn/launcher/linux/manifest.json" \
  "$E2E_DIR/logs/Output.launcher.log" "fallback CDN URL"

# back up: the same saved configuration carries the next start through
rm "$E2E_DIR/flags/down"
e2e_run back
e2e_expect_eq "$E2E_RC" 0 "exit status when the servers are back"
e2e_wait_game_run 2 >/dev/null
e2e_wait_records launcher.exit 3
e2e_expect_eq "$(e2e_exit_results | sed -n 3p)" SUCCESS "launcher.exit result when back"
echo "urls_down: ok"
