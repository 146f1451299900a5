#!/usr/bin/env bash
# Second start with everything current: nothing but the URL configuration, the
# three manifests and the in-game resources is requested; the game starts.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1
e2e_setup up_to_date

e2e_publish_initial
e2e_run first
e2e_expect_eq "$E2E_RC" 0 "exit status of the first start"
e2e_wait_game_run 1 >/dev/null
e2e_wait_records launcher.exit 1

e2e_mark_access
e2e_run second
e2e_expect_eq "$E2E_RC" 0 "exit status of the second start"
run=$(e2e_wait_game_run 2)
e2e_expect_game_started_with_identity "$run" 1.0.0
e2e_wait_records launcher.exit 2

e2e_access_since | e2e_request_paths | grep -v '^POST /rum$' | sort >"$E2E_DIR/second.paths"
cat >"$E2E_DIR/second.expected" <<'EOF'
GET /api/v1.3/zib/launcher
GET /api/v1.4/routes/tarn
GET /cdn/app_game/linux/manifest.json
GET /cdn/app_loader/linux/manifest.json
GET /cdn/launcher/linux/manifest.json
GET /cdn/resources/Launcher_bg.bmp
EOF
diff "$E2E_DIR/second.expected" "$E2E_DIR/second.paths" >&2 ||
  e2e_fail "the second start requested more (or less) than configuration, manifests and resources"
# the splash image is asked for conditionally and was not sent again
e2e_access_since | e2e_stdin_has ' /cdn/resources/Launcher_bg\.bmp 304 ' ||
  e2e_fail "the in-game image was not revalidated with a 304"
e2e_expect_eq "$(e2e_exit_results | tr '\n' ' ')" "SUCCESS SUCCESS " "launcher.exit results"
e2e_expect_no_path "$E2E_TMP"
echo "up_to_date: ok"
