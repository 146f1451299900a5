#!/usr/bin/env bash
# What the player sees while the launcher works, with nginx as the CDN:
#  - the window (GTK on Xvfb): the status line read back from the window's
#    _ZIB_STATUS property while the launcher runs, stage by stage; screenshots
#    while downloading, while installing and of an error message; a second
#    launcher of the bundle raises the first window and ends quietly;
#  - the terminal host into a pipe: plain lines only, a few dozen at most for a
#    500 MB install, exit status 0, and the failure's number when the CDN fails.
# Screenshots are kept in <build>/test-artifacts/host-status/.
set -euo pipefail
for tool in Xvfb xdotool xprop xwininfo import; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (scripts/setup installs the GUI test tools)"
    exit 0
  fi
done
export E2E_SLOW_RATE=2m
source "${ZIB_SOURCE_DIR:?}/tests/e2e/lib.sh"
e2e_setup host_status
ARTIFACTS="$E2E_BUILD_DIR/test-artifacts/host-status"
rm -rf "$ARTIFACTS"
mkdir -p "$ARTIFACTS"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
ok() { echo "ok: $*"; }
check() {
  local what="$1"
  shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}
# wait_for SECONDS CMD...: polls CMD every 20 ms until it succeeds.
wait_for() {
  local deadline=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.02
  done
}

# --- a display --------------------------------------------------------------
e2e_start_xvfb

# --- a release: a game client, and a game whose download takes a few
# seconds at the slow CDN's rate and whose install writes 1 GB --------------
e2e_launcher_tree "$E2E_DIR/trees/launcher-$E2E_LAUNCHER_VERSION" "$E2E_LAUNCHER_VERSION"
e2e_publish launcher "$E2E_LAUNCHER_VERSION" "$E2E_DIR/trees/launcher-$E2E_LAUNCHER_VERSION"
e2e_game_client "$E2E_DIR/trees/loader-1.0.0" 1.0.0
head -c $((8 * 1000 * 1000)) /dev/urandom >"$E2E_DIR/trees/loader-1.0.0/Contents/Resources/assets.pak"
e2e_publish app_loader 1.0.0 "$E2E_DIR/trees/loader-1.0.0"
game="$E2E_DIR/trees/game-1.0.0"
e2e_game_content "$game" 1.0.0
head -c $((30 * 1000 * 1000)) /dev/urandom >"$game/data/textures.pak"
truncate -s 1G "$game/data/world.pak" # zeros: small to download, long to write
e2e_publish app_game 1.0.0 "$game"

source "$ZIB_SOURCE_DIR/tests/support/x11_windows.sh"
splash_id() { x11_window_id '^Zib Games$' top; }
splash_visible() { [ -n "$(splash_id)" ]; }
error_visible() { [ -n "$(x11_window_id '^Zib Games$' transient)" ]; }
status_of() { xprop -id "$1" _ZIB_STATUS 2>/dev/null | sed -n 's/^_ZIB_STATUS(UTF8_STRING) = "\(.*\)"$/\1/p'; }
status_is() { case "$(status_of "$1")" in $2) return 0 ;; esac; return 1; }
# screenshot NAME: the whole screen into the artifacts
screenshot() { import -window root "$ARTIFACTS/$1.png"; }
# stacking position of window $1 among the root's children (top first)
stack_index() {
  xwininfo -root -children | awk -v id="$(printf '0x%x' "$1")" '$1 == id { print NR }'
}
splash_above() { [ "$(stack_index "$splash")" -lt "$(stack_index "$other")" ]; }
splash_below() { [ "$(stack_index "$splash")" -gt "$(stack_index "$other")" ]; }

# --- a second launcher: the first window comes up, the second ends quietly ---
# the first one waits on a server that never answers, so it runs until stopped
python3 "$E2E_SOURCE_DIR/tests/support/host/host_servers.py" stall "$E2E_DIR/stall.port" \
  "$E2E_DIR/stall.log" >"$E2E_DIR/stall.out" 2>&1 &
E2E_PIDS+=($!)
wait_for 20 test -s "$E2E_DIR/stall.port" || e2e_fail "the stalling server did not start"
stall="http://127.0.0.1:$(cat "$E2E_DIR/stall.port")"
e2e_set_api_config "$stall/api" "$stall/cdn"
export ZIB_HOST=gtk
e2e_start first
first_pid=$E2E_PID
wait_for 30 splash_visible || e2e_fail "no splash window ($(cat "$E2E_RUN"))"
splash=$(splash_id)
x11_window="$E2E_BUILD_DIR/tests/bin/x11_test_window"
"$x11_window" Other >"$E2E_DIR/other.out" 2>&1 &
E2E_PIDS+=($!)
wait_for 20 grep -q '^window 0x' "$E2E_DIR/other.out" || e2e_fail "no other window"
other=$(($(sed -n 's/^window //p' "$E2E_DIR/other.out")))
check "second launcher: the splash is under the other window before" \
  wait_for 10 splash_below
e2e_start second
e2e_wait
check "second launcher: ends with status 1 (got $E2E_RC)" test "$E2E_RC" = 1
check "second launcher: showed no window of its own" \
  test "$(xdotool search --onlyvisible --name '^Zib Games$' | wc -l)" = 1
check "second launcher: the first one was asked for its window" \
  wait_for 10 grep -q 'a second launcher asked for the window' "$E2E_DIR/logs/Output.launcher.log"
check "second launcher: the splash is now above the other window" wait_for 10 splash_above
check "second launcher: the first one still runs" kill -0 "$first_pid"
kill -TERM "$first_pid"
e2e_wait "$first_pid"
check "first launcher: the window host ends with 0 on SIGTERM (got $E2E_RC)" test "$E2E_RC" = 0
: >"$E2E_DIR/logs/Output.launcher.log"
# it saved the stalling servers as its URL configuration: back to the shipped one
rm -f "$E2E_APP/storage/.config/url_config.json"

# --- the window while it works ----------------------------------------------
e2e_set_api_config "$E2E_URL/api" "$E2E_URL/cdn-slow"
e2e_start window
window_pid=$E2E_PID
wait_for 30 splash_visible || e2e_fail "no splash window ($(cat "$E2E_RUN"))"
splash=$(splash_id)
# every status text the window shows, in order, as the player would see it;
# the install can pass in a fraction of a second, so the sampler itself holds
# the launcher still for the picture the first time it sees that stage. On a
# busy machine the stage may end between the sampler's look and the stop: the
# picture then shows the next stage, and the statuses still show the install.
(
  last=""
  while kill -0 "$window_pid" 2>/dev/null; do
    now="$(status_of "$splash")"
    [ "$now" = "$last" ] || printf '%s\n' "$now"
    last="$now"
    if [ "$now" = "Installing game 1.0.0" ] && [ ! -e "$E2E_DIR/installing-seen" ]; then
      kill -STOP "$window_pid"
      if [ "$(status_of "$splash")" = "$now" ]; then
        screenshot installing
        status_of "$splash" >"$E2E_DIR/installing-shown"
      fi
      kill -CONT "$window_pid"
      : >"$E2E_DIR/installing-seen"
    fi
    sleep 0.02
  done
) >"$E2E_DIR/statuses" 2>/dev/null &
E2E_PIDS+=($!)

if wait_for 60 status_is "$splash" "Downloading game 1.0.0: */* MB, *B/s, * left"; then
  screenshot downloading
  ok "downloading: $(status_of "$splash")"
else
  fail "the status never showed the game's download with speed and time left ($(status_of "$splash"))"
fi

# the picture of the install, taken by the sampler (X keeps what it drew
# while the launcher is stopped)
if wait_for 120 test -e "$E2E_DIR/installing-seen"; then
  if [ -e "$E2E_DIR/installing-shown" ]; then
    check "installing: the status says so while the picture is taken" \
      test "$(cat "$E2E_DIR/installing-shown")" = "Installing game 1.0.0"
  else
    ok "installing: shown; the stage ended before the launcher could be held for a picture"
  fi
else
  fail "the status never showed the game's install ($(status_of "$splash"))"
fi
e2e_wait "$window_pid"
check "window: the game was installed and started (status $E2E_RC)" test "$E2E_RC" = 0
e2e_wait_game_run 1 >/dev/null
sleep 0.2
echo "--- statuses shown"
cat "$E2E_DIR/statuses"
# the stages in the order the player saw them
python3 - "$E2E_DIR/statuses" <<'PY' && ok "the status changed stage by stage" || fail "stages out of order"
import re, sys
lines = [l.rstrip("\n") for l in open(sys.argv[1]) if l.strip()]
# (the first and the last stage pass in milliseconds; the debug log below has
# them all)
want = [r"Downloading game client 1\.0\.0: .*/\d+\.\d MB", r"Downloading game 1\.0\.0: .*/\d+\.\d MB, .*B/s, .* left$",
        r"Installing game 1\.0\.0$"]
at = 0
for line in lines:
    if at < len(want) and re.match(want[at], line):
        at += 1
if at != len(want):
    print("missing from", want[at], file=sys.stderr)
    sys.exit(1)
PY

check "every stage was reported, in order" python3 - "$E2E_DIR/logs/Output.launcher.log" <<'PY'
import re, sys
stages = re.findall(r"\[debug\] stage (.*)$", open(sys.argv[1]).read(), re.M)[:6]
assert stages == ["Checking for updates", "Downloading game client 1.0.0", "Installing game client 1.0.0",
                  "Downloading game 1.0.0", "Installing game 1.0.0", "Starting the game"], stages
PY

# --- an error message with the failure's facts -------------------------------
rm -rf "$E2E_GAME" "$E2E_LOADER" "$E2E_APP/storage/app_loader_version.json"
: >"$E2E_DIR/flags/down"
e2e_start error
error_pid=$E2E_PID
if wait_for 60 error_visible; then
  sleep 0.3
  screenshot error-dialog
  ok "error dialog shown"
  check "error: the message names the server and its answer" \
    grep -qE "^Server: 127\.0\.0\.1:[0-9]+ \(answered HTTP 503\)" "$E2E_DIR/logs/Output.launcher.log"
  check "error: the message points at the run log" \
    grep -qxF "Log: $HOME/.local/state/zib-launcher/launcher.log" "$E2E_DIR/logs/Output.launcher.log"
  dialog=$(x11_window_id '^Zib Games$' transient)
  timeout 10 xdotool windowfocus --sync "$dialog" || true
  xdotool key Escape
  e2e_wait "$error_pid"
  check "error: the window host still ends with 0 (got $E2E_RC)" test "$E2E_RC" = 0
else
  fail "no error message appeared ($(cat "$E2E_RUN"))"
fi
rm -f "$E2E_DIR/flags/down"

# --- the terminal host into a pipe: a 500 MB install -------------------------
rm -rf "$E2E_GAME" "$E2E_LOADER" "$E2E_APP/storage/app_loader_version.json"
rm -f "$game/data/world.pak"
head -c $((500 * 1000 * 1000)) /dev/urandom >"$game/data/textures.pak"
e2e_publish app_game 1.0.1 "$game" --force
e2e_set_api_config "$E2E_URL/api" "$E2E_URL/cdn"
export ZIB_HOST=headless
e2e_run piped
echo "--- piped output"
cat "$E2E_RUN"
check "piped: exit status 0 (got $E2E_RC)" test "$E2E_RC" = 0
check "piped: no carriage return, no escape code" bash -c "! grep -q $'[\r\033]' '$E2E_RUN'"
lines=$(wc -l <"$E2E_RUN")
check "piped: a few dozen lines at most for a 500 MB install (got $lines)" test "$lines" -le 40
check "piped: the download's sizes are printed" grep -q '^Downloading game 1.0.1: .*/500.0 MB' "$E2E_RUN"

# the CDN fails: the failure's number
rm -rf "$E2E_GAME"
: >"$E2E_DIR/flags/down"
e2e_run piped-down
code=$(sed -n 's/^Code: \([A-Z_]*\)$/\1/p' "$E2E_RUN" | head -1)
check "CDN down: 'Code: <code>' is printed ($(tr '\n' '|' <"$E2E_RUN"))" test -n "$code"
[ -z "$code" ] || check "CDN down: the exit status is the number of $code (got $E2E_RC)" \
  test "$E2E_RC" = "$(e2e_result_number "$code")"
rm -f "$E2E_DIR/flags/down"

echo "screenshots: $ARTIFACTS"
[ "$failures" -eq 0 ] || e2e_fail "$failures check(s) failed"
echo "host_status: ok"
