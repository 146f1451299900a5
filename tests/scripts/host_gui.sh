#!/usr/bin/env bash
# The launcher's GTK window on a real X server (Xvfb, started here): size and
# place of the splash, its background, close button and progress bar, moving
# it by the background, closing it, the error message, and a running game
# brought to the front. Screenshots are kept in <build>/test-artifacts/host-gui/.
set -uo pipefail
source "${ZIB_SOURCE_DIR:?}/tests/support/host/host_lib.sh"

for tool in Xvfb xdotool import convert python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (scripts/setup installs the GUI test tools)"
    exit 0
  fi
done
host_init host-gui
GAME_WINDOW_PROGRAM="$BUILD/tests/bin/x11_test_window"
[ -x "$GAME_WINDOW_PROGRAM" ] || {
  echo "FAIL: $GAME_WINDOW_PROGRAM is not built"
  exit 1
}
start_xvfb
echo "display $DISPLAY"
SCREEN_W=1280
SCREEN_H=1024

start_server collect collector
RUM="http://127.0.0.1:$SERVER_PORT/collect"
start_server stall stall
API="http://127.0.0.1:$SERVER_PORT/api"
CDN="http://127.0.0.1:$SERVER_PORT/cdn"
DOWN="http://127.0.0.1:$(closed_port)"
splash_bmp() { python3 "$SUPPORT/host_screen.py" bmp "$1" "$2" "$3"; }

# box_near "X0 Y0 X1 Y1" X0 Y0 X1 Y1: each edge within 1 px; "-" skips one.
box_near() {
  local -a box want
  local i
  read -r -a box <<<"$1"
  want=("$2" "$3" "$4" "$5")
  [ "${#box[@]}" = 4 ] || return 1
  for i in 0 1 2 3; do
    [ "${want[$i]}" = - ] || near "${box[$i]}" "${want[$i]}" || return 1
  done
}

# hover_settled ICON_BOX X Y: with the pointer on the close button, two
# screenshots in a row show the same box there, bigger than the icon alone
# (the button's hover look fades in); sets CLOSE_BOX.
_last_hover_box=""
hover_settled() {
  screenshot close-hover && look_at_window close-hover "$2" "$3" 800 500 || return 1
  local previous="$_last_hover_box"
  _last_hover_box="$CLOSE_BOX"
  [ "$CLOSE_BOX" != none ] && [ "$CLOSE_BOX" != "$1" ] && [ "$CLOSE_BOX" = "$previous" ]
}

# --- the splash: size, place, picture, controls; drag; the close button ----
bundle="$(new_bundle window)"
splash_bmp "$bundle/Contents/Resources/Launcher_bg.bmp" 800 500
write_url_config "$bundle" "$API" "$CDN" "$RUM"
: >"$WORK/collector.log"
before="$(requests_seen stall)"
start_launcher window "$bundle" DISPLAY="$DISPLAY" ZIB_HOST=gtk
launcher=$LAUNCHER_PID
X0=$(((SCREEN_W - 800) / 2))
Y0=$(((SCREEN_H - 500) / 2))
if find_window 30 '^ZIB$'; then
  splash=$WIN
  wait_until 20 geometry_is "$splash" "$X0" "$Y0" 800 500
  window_geometry "$splash"
  check "an 800 x 500 picture gives an 800 x 500 window centred at $X0,$Y0 (got ${WW}x$WH at $WX,$WY)" \
    test "$WX $WY $WW $WH" = "$X0 $Y0 800 500"
  check "the launcher is in its download" wait_until 30 requests_above stall "$before"

  wait_until 20 splash_shown splash "$WX" "$WY" 800 500
  check "the screenshot shows the picture ($BG_MATCHED of $BG_TOTAL samples)" \
    test $((BG_MATCHED * 100)) -ge $((BG_TOTAL * 98))
  check "progress bar from x = 24 to 776, 7 px above the bottom (got $BAR_BOX)" \
    box_near "$BAR_BOX" 24 - 776 493
  if [ "$CLOSE_BOX" != none ]; then
    icon="$CLOSE_BOX"
    read -r ix0 iy0 ix1 iy1 <<<"$icon"
    # a flat button shows its whole box only under the pointer
    xdotool mousemove $((WX + (ix0 + ix1) / 2)) $((WY + (iy0 + iy1) / 2))
    wait_until 10 hover_settled "$icon" "$WX" "$WY"
    read -r cx0 cy0 cx1 cy1 <<<"$CLOSE_BOX"
    check "close button's top-right corner 5 px from the window's (button $CLOSE_BOX)" \
      box_near "$CLOSE_BOX" - 5 795 -
  else
    fail "no close button near the top-right corner"
    cx0=760 cy0=5 cx1=795 cy1=40
  fi

  # drag the background: the window follows the pointer
  xdotool mousemove $((WX + 200)) $((WY + 200)) mousedown 1
  for step in 1 2 3 4 5 6; do
    xdotool mousemove $((WX + 200 + step * 10)) $((WY + 200 + step * 7))
    sleep 0.05
  done
  xdotool mouseup 1
  wait_until 10 geometry_is "$splash" $((X0 + 60)) $((Y0 + 42)) 800 500
  window_geometry "$splash"
  check "dragging the background by 60,42 moves the window there (got $WX,$WY)" \
    test "$WX $WY" = "$((X0 + 60)) $((Y0 + 42))"

  xdotool mousemove $((WX + (cx0 + cx1) / 2)) $((WY + (cy0 + cy1) / 2)) click 1
  wait_exit "$launcher" 15
  check "the close button ends the launcher with status 0 (got $EXIT_STATUS)" test "$EXIT_STATUS" = 0
  check "the click went through Action_CloseBtn" grep -q 'Action_CloseBtn' "$WORK/window.err"
  check "one launcher.exit record with USERCANCELED" collected_exit collector launcher.exit USERCANCELED
else
  fail "no 'ZIB' window appeared ($(launcher_output window))"
fi

# --- SIGTERM during the download closes the window: status 0 -------------
bundle="$(new_bundle term)"
write_url_config "$bundle" "$API" "$CDN"
before="$(requests_seen stall)"
start_launcher term "$bundle" DISPLAY="$DISPLAY" ZIB_HOST=gtk
launcher=$LAUNCHER_PID
if find_window 30 '^ZIB$' && wait_until 30 requests_above stall "$before"; then
  kill -TERM "$launcher"
  wait_exit "$launcher" 10
  check "SIGTERM during the download: status 0 within 10 s (got $EXIT_STATUS)" \
    test "$EXIT_STATUS" = 0
else
  fail "SIGTERM during the download: the launcher never got there ($(launcher_output term))"
fi

# --- a configuration it cannot start with: the message, then status 1 -----
bundle="$(new_bundle no-brand)"
printf '%s' '{"config":{"clientId":"zib.korrin","pathId":"ZIBKorrin"}}' \
  >"$bundle/Contents/Resources/launcher_config.json"
start_launcher no-brand "$bundle" DISPLAY="$DISPLAY" ZIB_HOST=gtk
launcher=$LAUNCHER_PID
if find_dialog 30 '^ZIB Launcher$'; then
  dialog=$WIN
  check "no brand: the message leads with the sentence under the launcher's title" \
    grep -q "showMessageBox ZIB Launcher : The launcher's configuration (launcher_config.json) names no brand" \
    "$WORK"/no-brand-log/*
  check "no brand: the code follows among the details" grep -qx 'Code: INVALID_BRAND' "$WORK"/no-brand-log/*
  timeout 10 xdotool windowfocus --sync "$dialog"
  xdotool key Return
  wait_exit "$launcher" 15
  check "no brand: status 1 after the message (got $EXIT_STATUS)" test "$EXIT_STATUS" = 1
else
  fail "no brand: no message appeared ($(launcher_output no-brand))"
fi

# --- a visible error: the modal message, its details, dismissed by a key ---
bundle="$(new_bundle error)"
rm "$bundle/Contents/Resources/Launcher_bg.bmp" # no picture: the default size
# the game's name is the title of the window and of its messages
printf '%s' '{"config":{"brandId":"zib","name":"Korrin","clientId":"zib.korrin","pathId":"ZIBKorrin"}}' \
  >"$bundle/Contents/Resources/launcher_config.json"
write_url_config "$bundle" "$DOWN/api" "$DOWN/cdn" "$RUM"
: >"$WORK/collector.log"
start_launcher error "$bundle" DISPLAY="$DISPLAY" ZIB_HOST=gtk
launcher=$LAUNCHER_PID
if find_dialog 60 '^Korrin$'; then
  dialog=$WIN
  screenshot error-dialog
  if find_window 5 '^Korrin$'; then
    window_geometry "$WIN"
    check "no picture: 416 x 250 centred (got ${WW}x$WH at $WX,$WY)" \
      test "$WX $WY $WW $WH" = "$(((SCREEN_W - 416) / 2)) $(((SCREEN_H - 250) / 2)) 416 250"
  else
    fail "the splash is gone while the message shows"
  fi
  code="$(sed -n 's/^Code: \([A-Z_]*\)$/\1/p' "$WORK"/error-log/* | head -1)"
  check "the message names the code among its details (got '$code')" test -n "$code"
  check "the message leads with the sentence, under the game's name" \
    grep -q 'showMessageBox Korrin : The update information could not be downloaded' "$WORK"/error-log/*
  check "the details carry the run id and the run log" \
    bash -c "grep -qx 'Run id: .\+' '$WORK'/error-log/* &&
      grep -qxF 'Log: $(dirname "$bundle")/home/.local/state/zib-launcher/launcher.log' '$WORK'/error-log/*"
  check "the launcher waits while the message shows" process_running "$launcher"
  # the expander opens with its mnemonic: the message grows by the details
  window_geometry "$dialog"
  closed_height=$WH
  timeout 10 xdotool windowfocus --sync "$dialog"
  xdotool key alt+d
  wait_until 10 bash -c "eval \"\$(xdotool getwindowgeometry --shell $dialog)\"; [ \"\$HEIGHT\" -gt $closed_height ]"
  window_geometry "$dialog"
  check "Details opens below the sentence (height $closed_height -> $WH)" test "$WH" -gt "$closed_height"
  if screenshot error-details; then
    convert "$WORK/error-details.png" -crop "${WW}x$WH+$WX+$WY" +repage "$ARTIFACTS/dialog-details.png"
  fi
  timeout 10 xdotool windowfocus --sync "$dialog"
  xdotool key Escape
  wait_exit "$launcher" 15
  check "dismissing the message ends the launcher with status 0 (got $EXIT_STATUS)" test "$EXIT_STATUS" = 0
  check "one launcher.exit record with $code" collected_exit collector launcher.exit "$code"
else
  fail "no message appeared ($(launcher_output error))"
fi

# --- SIGTERM while the message shows ends the launcher too -----------------
bundle="$(new_bundle error-term)"
# the persist-storage picture wins over the bundle's
persist="$(dirname "$bundle")/home/.local/share/ZIBKorrin/windows"
mkdir -p "$persist"
splash_bmp "$persist/Launcher_bg.bmp" 640 400
splash_bmp "$bundle/Contents/Resources/Launcher_bg.bmp" 800 500
write_url_config "$bundle" "$DOWN/api" "$DOWN/cdn"
start_launcher error-term "$bundle" DISPLAY="$DISPLAY" ZIB_HOST=gtk
launcher=$LAUNCHER_PID
if find_window 30 '^ZIB$'; then
  wait_until 10 geometry_is "$WIN" $(((SCREEN_W - 640) / 2)) $(((SCREEN_H - 400) / 2)) 640 400
  window_geometry "$WIN"
  check "the persist-storage picture (640 x 400) is used first (got ${WW}x$WH at $WX,$WY)" \
    test "$WX $WY $WW $WH" = "$(((SCREEN_W - 640) / 2)) $(((SCREEN_H - 400) / 2)) 640 400"
fi
if find_dialog 60 '^ZIB$'; then
  kill -TERM "$launcher"
  wait_exit "$launcher" 10
  check "SIGTERM while the message shows: status 0 within 10 s (got $EXIT_STATUS)" \
    test "$EXIT_STATUS" = 0
else
  fail "no message appeared ($(launcher_output error-term))"
fi

# --- a running game with a window: brought to the front, silent exit ------
bundle="$(new_bundle game)"
write_url_config "$bundle" "$API" "$CDN" "$RUM"
: >"$WORK/collector.log"
game="$bundle/storage/ZIB.launcher.app/Contents/MacOS/Korrin"
mkdir -p "$(dirname "$game")"
cp "$GAME_WINDOW_PROGRAM" "$game"
"$game" >"$WORK/korrin.out" 2>&1 &
game_pid=$!
track_pid "$game_pid"
if wait_until 20 grep -q '^window 0x' "$WORK/korrin.out"; then
  game_window=$(($(sed -n 's/^window //p' "$WORK/korrin.out")))
  check "the game runs from its bundle" test "$(readlink "/proc/$game_pid/exe")" = "$game"
  ignore='\./storage/\.launcher\.lock|^\. |^\./\.local d |\./\.local/state'
  state_before="$(tree_state "$ignore" "$bundle" "$(dirname "$bundle")/home")"
  before="$(requests_seen stall)"
  start_launcher game "$bundle" DISPLAY="$DISPLAY" ZIB_HOST=gtk
  # a message would wait for a key: a silent launcher ends by itself
  wait_exit "$LAUNCHER_PID" 30
  check "running game: the launcher ends silently with status 0 (got $EXIT_STATUS)" \
    test "$EXIT_STATUS" = 0
  check "running game: no message was shown" \
    bash -c "! grep -q 'showMessageBox' '$WORK'/game-log/*"
  check "running game: one launcher.exit record with RUNNING_GAME" \
    collected_exit collector launcher.exit RUNNING_GAME
  check "running game: the game's window was raised" grep -q '^raised' "$WORK/korrin.out"
  check "running game: the game's window got the focus" grep -q '^focus-in' "$WORK/korrin.out"
  check "running game: the focus stays on the game's window" \
    test "$(xdotool getwindowfocus 2>/dev/null)" = "$game_window"
  check "running game: no download was tried" test "$(requests_seen stall)" = "$before"
  state_after="$(tree_state "$ignore" "$bundle" "$(dirname "$bundle")/home")"
  check "running game: no file of the bundle or the home changed" \
    test "$state_before" = "$state_after"
  check "running game: the game still runs" process_running "$game_pid"
else
  fail "the stand-in game showed no window ($(cat "$WORK/korrin.out"))"
fi
stop_pid "$game_pid"

# --- a running game without a window cannot be brought to the front --------
bundle="$(new_bundle game-hidden)"
write_url_config "$bundle" "$API" "$CDN"
game="$bundle/storage/ZIB.launcher.app/Contents/MacOS/Korrin"
mkdir -p "$(dirname "$game")"
cp /bin/sleep "$game"
"$game" 600 &
game_pid=$!
track_pid "$game_pid"
wait_until 10 bash -c "[ \"\$(readlink /proc/$game_pid/exe)\" = '$game' ]"
start_launcher game-hidden "$bundle" DISPLAY="$DISPLAY" ZIB_HOST=gtk
launcher=$LAUNCHER_PID
if find_dialog 30 '^ZIB$'; then
  dialog=$WIN
  check "windowless game: the message for FAIL_TO_FOREGROUND_GAME is shown" \
    grep -qx 'Code: FAIL_TO_FOREGROUND_GAME' "$WORK"/game-hidden-log/*
  screenshot game-hidden-dialog
  timeout 10 xdotool windowfocus --sync "$dialog"
  xdotool key Return
  wait_exit "$launcher" 15
  check "windowless game: status 0 after the message (got $EXIT_STATUS)" test "$EXIT_STATUS" = 0
else
  fail "windowless game: no message appeared ($(launcher_output game-hidden))"
fi
stop_pid "$game_pid"

echo "screenshots: $ARTIFACTS"
echo "$checks passed, $failures failed"
[ "$failures" -eq 0 ]
