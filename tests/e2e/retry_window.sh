#!/usr/bin/env bash
# The failure dialog of the window host on a real X server (Xvfb, started
# here). Every server down at the first start: the dialog offers Retry beside
# Close; the servers come back, Retry (pressed with xdotool) runs the whole
# update again in the same process, which installs and starts the game. Then,
# with offline start on and every server down, the dialog offers Play offline
# too; it starts the installed game and the notice "Playing offline: the
# update server could not be reached." shows until it is dismissed.
# Screenshots: <build>/test-artifacts/retry-window/{dialog-retry,
# dialog-play-offline,offline-notice}.png.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1
for tool in Xvfb xdotool import convert; do
  command -v "$tool" >/dev/null 2>&1 || { echo "e2e: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
e2e_setup retry_window
ARTIFACTS=$E2E_BUILD_DIR/test-artifacts/retry-window
mkdir -p "$ARTIFACTS"

e2e_start_xvfb
export ZIB_HOST=gtk

# The splash and its messages carry the game's name; a message is the window
# transient for another.
TITLE='^Zib Games$'
source "$E2E_SOURCE_DIR/tests/support/x11_windows.sh"
# find_dialog NAME_REGEX: waits for a visible message of that name; sets WIN.
find_dialog() {
  _e2e_wait_for "$E2E_TIMEOUT" x11_visible_dialog "$1" || return 1
  WIN=$(x11_window_id "$1" transient)
}
# shot NAME: the part of the screen that holds the splash and the dialog $WIN.
shot() {
  local X Y WIDTH HEIGHT SCREEN WINDOW x0 y0 x1 y1 splash
  eval "$(xdotool getwindowgeometry --shell "$WIN")"
  x0=$X y0=$Y x1=$((X + WIDTH)) y1=$((Y + HEIGHT))
  splash=$(x11_window_id "$TITLE" top || true)
  if [ -n "$splash" ]; then
    eval "$(xdotool getwindowgeometry --shell "$splash")"
    [ "$X" -lt "$x0" ] && x0=$X
    [ "$Y" -lt "$y0" ] && y0=$Y
    [ $((X + WIDTH)) -gt "$x1" ] && x1=$((X + WIDTH))
    [ $((Y + HEIGHT)) -gt "$y1" ] && y1=$((Y + HEIGHT))
  fi
  import -window root -crop "$((x1 - x0 + 24))x$((y1 - y0 + 24))+$((x0 - 12))+$((y0 - 12))" \
    +repage "$ARTIFACTS/$1.png" || e2e_fail "screenshot $1"
}
# press KEYS: sends the keys to the window $WIN.
press() {
  timeout 10 xdotool windowfocus --sync "$WIN" || e2e_fail "the window $WIN takes no focus"
  xdotool key --window "$WIN" "$@"
}
launch_records() { e2e_records | awk '$2 == "launcher.start"' | wc -l; }

e2e_publish_initial

# --- every server down: Retry beside Close; Retry once they are back ----------------------
touch "$E2E_DIR/flags/down"
e2e_start retry
first=$E2E_PID
find_dialog "$TITLE" || e2e_fail "no failure dialog ($(tr '\n' '|' <"$E2E_RUN"))"
e2e_expect_grep 'showMessageBox Zib Games : ' "$E2E_DIR/logs/Output.launcher.log" "the dialog"
e2e_expect_grep 'Code: FAIL_TO_DOWNLOAD_CONFIG' \
  "$E2E_DIR/logs/Output.launcher.log" "the dialog shows the failure"
shot dialog-retry
rm "$E2E_DIR/flags/down"
e2e_mark_access
press alt+r
e2e_wait_game_run 1 >/dev/null
e2e_wait "$first"
e2e_expect_eq "$E2E_RC" 0 "exit status of the window after the retried update"
e2e_expect_eq "$(e2e_record_version app_game)" 1.0.0 "game installed by the retried pass"
e2e_expect_grep 'retry the update' "$E2E_DIR/logs/Output.launcher.log" "the retry"
e2e_access_since | e2e_request_paths | e2e_stdin_has '^GET /cdn/app_game/linux/1.0.0/' ||
  e2e_fail "the game was not downloaded after Retry"
# one process: one start record, one exit record with the pass's success
e2e_wait_records launcher.exit 1
e2e_expect_eq "$(launch_records)" 1 "launcher.start records (one process)"
e2e_expect_eq "$(e2e_exit_results)" SUCCESS "launcher.exit result"
_e2e_none_under "$E2E_APP" || e2e_fail "another launcher process runs"

# --- offline start on, every server down: Play offline, then the notice -------------------
e2e_set_api_config "$E2E_URL/api" "$E2E_URL/cdn" --offline-start
ZIB_HOST=headless e2e_run online
e2e_expect_eq "$E2E_RC" 0 "exit status of the start that saves the configuration"
e2e_wait_game_run 2 >/dev/null
touch "$E2E_DIR/flags/down"
e2e_start offline
find_dialog "$TITLE" || e2e_fail "no failure dialog ($(tr '\n' '|' <"$E2E_RUN"))"
shot dialog-play-offline
press alt+p
find_dialog '^Playing offline$' || e2e_fail "no notice ($(tr '\n' '|' <"$E2E_RUN"))"
e2e_wait_game_run 3 >/dev/null
e2e_expect_grep 'showNotice Playing offline: the update server could not be reached.' \
  "$E2E_DIR/logs/Output.launcher.log" "the notice"
shot offline-notice
press Return
e2e_wait
e2e_expect_eq "$E2E_RC" 0 "exit status after the notice"
echo "retry_window: ok"
