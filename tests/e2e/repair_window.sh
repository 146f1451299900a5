#!/usr/bin/env bash
# The Repair action of the window host's failure dialog, on a real X server
# (Xvfb, started here). The game client's executable is overwritten in place
# with bytes of its own size: the quick check at start-up (presence and size)
# passes, the game fails to start (FAIL_TO_RUN_PROCESS), and the dialog offers
# Repair beside Close. Repair (pressed with xdotool) hashes every installed
# file against the kept index, fetches the damaged entry by a Range request,
# and runs a new pass in the same process, which starts the game.
# Screenshot: <build>/test-artifacts/repair-window/dialog-repair.png.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1
for tool in Xvfb xdotool import; do
  command -v "$tool" >/dev/null 2>&1 || { echo "e2e: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
e2e_setup repair_window
ARTIFACTS=$E2E_BUILD_DIR/test-artifacts/repair-window
mkdir -p "$ARTIFACTS"

e2e_publish_initial
ZIB_HOST=headless e2e_run install
e2e_expect_eq "$E2E_RC" 0 "exit status of the installing start"
e2e_wait_game_run 1 >/dev/null
e2e_expect_file "$E2E_APP/storage/app_loader_version.json.index.json"

e2e_start_xvfb
export ZIB_HOST=gtk

source "$E2E_SOURCE_DIR/tests/support/x11_windows.sh"

# "#!/bin/sh" becomes bytes no kernel runs; the size stays
korrin=$E2E_LOADER/Contents/MacOS/Korrin
printf 'XXXXXXXXX' | dd of="$korrin" bs=1 conv=notrunc status=none
e2e_mark_access
e2e_start repair
_e2e_wait_for "$E2E_TIMEOUT" x11_visible_dialog '^Zib Games$' || e2e_fail "no failure dialog ($(tr '\n' '|' <"$E2E_RUN"))"
WIN=$(x11_window_id '^Zib Games$' transient)
e2e_expect_grep 'Code: FAIL_TO_RUN_PROCESS' "$E2E_DIR/logs/Output.launcher.log" \
  "the dialog shows the failure"
import -window root "$ARTIFACTS/dialog-repair.png" || e2e_fail "screenshot"
timeout 10 xdotool windowfocus --sync "$WIN" || e2e_fail "the window $WIN takes no focus"
xdotool key --window "$WIN" alt+e
e2e_wait_game_run 2 >/dev/null
e2e_wait
e2e_expect_eq "$E2E_RC" 0 "exit status of the window after the repair"
e2e_expect_grep 'repair, then update again' "$E2E_DIR/logs/Output.launcher.log" "the repair"
cmp -s "$E2E_DIR/trees/loader-1.0.0/Contents/MacOS/Korrin" "$korrin" ||
  e2e_fail "the game client's executable was not repaired"
e2e_access_since | grep -q 'app_loader-1\.0\.0\.zip 206 ' ||
  e2e_fail "the repair did not fetch the entry by range"
echo "repair_window: ok"
