#!/usr/bin/env bash
# The launcher without a display (ZIB_HOST=headless), as a black box: the
# messages and exit status of a bad configuration, closing on SIGTERM/SIGINT
# during a stalled download, the single-instance guard and a running game.
# Real processes and loopback servers; everything started is stopped at exit.
set -uo pipefail
source "${ZIB_SOURCE_DIR:?}/tests/support/host/host_lib.sh"
host_init host-headless

# --- the bundle the build assembled ----------------------------------------
B="$BUNDLE_SRC"
for file in Contents/Info.plist Contents/MacOS/ZIB.launcher Contents/MacOS/libexpapply.so \
  Contents/Resources/launcher_config.json Contents/Resources/url_config.json \
  Contents/Resources/launcher_version.json Contents/Resources/Launcher_bg.bmp; do
  check "bundle holds $file" test -s "$B/$file"
done
check "bundle holds Contents/Resources/configs/" test -d "$B/Contents/Resources/configs"
check "the launcher and the relaunch tool are executable" \
  test -x "$B/Contents/MacOS/ZIB.launcher" -a -x "$B/Contents/Resources/respawner"
check "Info.plist names ZIB.launcher as the executable" \
  bash -c "grep -A1 '<key>CFBundleExecutable</key>' '$B/Contents/Info.plist' | grep -q '<string>ZIB.launcher</string>'"
check "the launcher finds libexpapply.so beside itself (RUNPATH \$ORIGIN)" \
  bash -c "readelf -d '$B/Contents/MacOS/ZIB.launcher' | grep -q 'R.*PATH.*\[\\\$ORIGIN\]'"
check "the bundled configuration files are JSON" python3 -c '
import json, sys
for path in sys.argv[1:]:
    json.load(open(path))' "$B/Contents/Resources/launcher_config.json" \
  "$B/Contents/Resources/url_config.json" "$B/Contents/Resources/launcher_version.json"
check "the bundled splash is a usable 24-bit BMP" python3 -c '
import struct, sys
data = open(sys.argv[1], "rb").read()
width, height, planes, bits = struct.unpack("<iiHH", data[18:30])
assert data[:2] == b"BM" and width > 0 and height != 0 and bits == 24
assert len(data) >= struct.unpack("<I", data[10:14])[0] + width * 3 * abs(height)' \
  "$B/Contents/Resources/Launcher_bg.bmp"

# --- a configuration the launcher cannot start with: message, status 1 -----
DOWN="http://127.0.0.1:$(closed_port)"
while IFS='|' read -r name config urls expected; do
  bundle="$(new_bundle "cfg-$name")"
  if [ "$config" = "<missing>" ]; then
    rm "$bundle/Contents/Resources/launcher_config.json"
  else
    printf '%s' "$config" >"$bundle/Contents/Resources/launcher_config.json"
  fi
  case "$urls" in
    "<garbage>") printf 'not a url configuration' >"$bundle/Contents/Resources/url_config.json" ;;
    "<missing>") rm "$bundle/Contents/Resources/url_config.json" ;;
    *) write_url_config "$bundle" "$DOWN/api" "$DOWN/cdn" ;;
  esac
  start_launcher "cfg-$name" "$bundle"
  wait_exit "$LAUNCHER_PID" 30
  status=$EXIT_STATUS
  check "$name: exit status 1 (got $status)" test "$status" = 1
  check "$name: the sentence first under the launcher's title, then 'Code: $expected' (got: $(launcher_output "cfg-$name"))" \
    bash -c "grep -A20 '^ZIB Launcher: [A-Z]' '$WORK/cfg-$name.err' | grep -qxF 'Code: $expected'"
  check "$name: no run id before telemetry starts" \
    bash -c "! grep -q '^Run id: ' '$WORK/cfg-$name.err'"
done <<'CASES'
no-brand|{"config":{"clientId":"zib.korrin","pathId":"ZIBKorrin"}}|ok|INVALID_BRAND
empty-brand|{"config":{"brandId":"","clientId":"zib.korrin","pathId":"ZIBKorrin"}}|ok|INVALID_BRAND
unknown-env|{"config":{"brandId":"zib","clientId":"zib.korrin","pathId":"ZIBKorrin","environment":"mars"}}|ok|INVALID_ENVIRONMENT
not-json|{"config": {"brandId": "zib",|ok|FAIL_TO_PARSE_JSON
missing|<missing>|ok|FAIL_TO_PARSE_JSON
CASES
for name in garbage-urls missing-urls; do
  bundle="$(new_bundle "cfg-$name")"
  printf '%s' '{"config":{"brandId":"zib","name":"Korrin","clientId":"zib.korrin","pathId":"ZIBKorrin"}}' \
    >"$bundle/Contents/Resources/launcher_config.json"
  if [ "$name" = garbage-urls ]; then
    printf 'not a url configuration' >"$bundle/Contents/Resources/url_config.json"
  else
    rm "$bundle/Contents/Resources/url_config.json"
  fi
  start_launcher "cfg-$name" "$bundle"
  wait_exit "$LAUNCHER_PID" 30
  check "$name: exit status 1 (got $EXIT_STATUS)" test "$EXIT_STATUS" = 1
  check "$name: the sentence first under the game's name, then the code (got: $(launcher_output "cfg-$name"))" \
    bash -c "grep -A20 '^Korrin: The ' '$WORK/cfg-$name.err' | grep -qxF 'Code: FAIL_TO_LOAD_URL_CONFIG'"
done

# --- every server down: the pipeline's error is shown, then a normal exit ---
start_server collect collector
RUM="http://127.0.0.1:$SERVER_PORT/collect"
bundle="$(new_bundle down)"
write_url_config "$bundle" "$DOWN/api" "$DOWN/cdn" "$RUM"
start_launcher down "$bundle"
wait_exit "$LAUNCHER_PID" 60
status=$EXIT_STATUS
code="$(sed -n 's/^Code: \([A-Z_]*\)$/\1/p' "$WORK/down.err" | head -1)"
check "servers down: 'Code: <code>' (got: $(launcher_output down))" test -n "$code"
check "servers down: the sentence comes first, under the brand's name" \
  bash -c "grep -B20 -xF 'Code: $code' '$WORK/down.err' | grep -q '^ZIB: The '"
check "servers down: exit status is the number of $code (got $status)" \
  test "$status" = "$(result_number "${code:-SUCCESS}")"
check "servers down: the message names the server it tried" \
  grep -qE '^Server: 127\.0\.0\.1:[0-9]+ \(no answer\)$' "$WORK/down.err"
check "servers down: the message points at the run log" \
  grep -qxF "Log: $(dirname "$bundle")/home/.local/state/zib-launcher/launcher.log" "$WORK/down.err"
check "servers down: the run log holds the message and the result" \
  bash -c "grep -q '\[info\] error shown ($code): The ' '$(dirname "$bundle")/home/.local/state/zib-launcher/launcher.log' &&
    grep -q '\[info\] run ended: $code' '$(dirname "$bundle")/home/.local/state/zib-launcher/launcher.log'"
check "servers down: plain lines into a file: no carriage return, no escape code" \
  plain_output "$WORK/down.err"
check "servers down: the stage was printed" grep -qxF 'Checking for updates' "$WORK/down.err"
check "servers down: the message carries the run id" grep -q '^Run id: .\+' "$WORK/down.err"
check "servers down: no 'PID' label" bash -c "! grep -q '^PID' '$WORK/down.err'"
check "servers down: one launcher.exit record with $code" collected_exit collector launcher.exit "$code"
# the bundle's version record and Info.plist carry the version the launcher was built as
built="$(sed -n 's/.*launcher awake : CI_BUILD_VERSION \([^,]*\),.*/\1/p' "$WORK"/down-log/* | head -1)"
recorded="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["update"]["version"])' \
  "$B/Contents/Resources/launcher_version.json")"
check "launcher_version.json holds the build's version (built $built, recorded $recorded)" \
  test -n "$built" -a "$built" = "$recorded"
check "Info.plist holds the build's version" \
  bash -c "grep -A1 CFBundleShortVersionString '$B/Contents/Info.plist' | grep -qF '<string>$built</string>'"

# --- SIGTERM / SIGINT during a stalled download: status 0 within seconds ----
start_server stall stall
API="http://127.0.0.1:$SERVER_PORT/api"
CDN="http://127.0.0.1:$SERVER_PORT/cdn"
# "unreachable": a display that cannot be opened; the launcher runs without a window
for variant in TERM INT TERM-unreachable; do
  signal="${variant%%-*}"
  : >"$WORK/collector.log"
  bundle="$(new_bundle "sig-$variant")"
  write_url_config "$bundle" "$API" "$CDN" "$RUM"
  before="$(requests_seen stall)"
  if [ "$variant" = TERM-unreachable ]; then
    start_launcher "sig-$variant" "$bundle" ZIB_HOST= DISPLAY=:65000
  else
    start_launcher "sig-$variant" "$bundle"
  fi
  if ! wait_until 30 requests_above stall "$before"; then
    fail "SIG$variant: the launcher never reached its download ($(launcher_output "sig-$variant"))"
    continue
  fi
  check "SIG$variant: still downloading before the signal" process_running "$LAUNCHER_PID"
  start=$(date +%s%N)
  kill -s "$signal" "$LAUNCHER_PID"
  wait_exit "$LAUNCHER_PID" 10
  status=$EXIT_STATUS
  elapsed=$((($(date +%s%N) - start) / 1000000))
  want=143
  [ "$signal" = INT ] && want=130
  check "SIG$variant: exit status $want within 10 s (got $status after ${elapsed} ms)" \
    test "$status" = "$want"
  check "SIG$variant: says 'cancelled' ($(launcher_output "sig-$variant"))" \
    grep -qxF cancelled "$WORK/sig-$variant.err"
  check "SIG$variant: no carriage return or escape code in the piped output" \
    plain_output "$WORK/sig-$variant.err"
  check "SIG$variant: no message shown ($(launcher_output "sig-$variant"))" \
    bash -c "! grep -q '^Code: ' '$WORK/sig-$variant.err'"
  check "SIG$variant: one launcher.exit record with USERCANCELED" \
    collected_exit collector launcher.exit USERCANCELED
done
check "an unreachable display: the launcher says it runs without a window" \
  grep -q 'no display could be opened; running without a window' "$WORK/sig-TERM-unreachable.err"

# --- single instance: a second launcher says who runs and ends with 75 -----
bundle="$(new_bundle single)"
write_url_config "$bundle" "$API" "$CDN"
before="$(requests_seen stall)"
start_launcher single-1 "$bundle"
first=$LAUNCHER_PID
if wait_until 30 requests_above stall "$before"; then
  start_launcher single-2 "$bundle"
  wait_exit "$LAUNCHER_PID" 10
  status=$EXIT_STATUS
  check "second instance: exit status 75 at once (got $status)" test "$status" = 75
  check "second instance: prints 'already running (pid $first)' ($(launcher_output single-2))" \
    grep -qxF "ZIB.launcher: already running (pid $first)" "$WORK/single-2.err"
  check "second instance: shows no error" bash -c "! grep -q 'Error' '$WORK/single-2.err'"
  check "second instance: the first one still runs" process_running "$first"
  # its own log: the first launcher's parallel requests may still be arriving
  check "second instance: tried no download" \
    bash -c "! grep -qh 'try to download' '$WORK'/single-2-log/*"
  check "second instance: the log says who runs" \
    grep -qh "another launcher runs for this bundle (pid $first)" "$WORK"/single-2-log/*
  kill -TERM "$first"
  wait_exit "$first" 10
  status=$EXIT_STATUS
  check "first instance: ends with 143 on SIGTERM (got $status)" test "$status" = 143
  # the guard goes with its process: the next launcher gets to its download
  seen="$(requests_seen stall)"
  start_launcher single-3 "$bundle"
  wait_until 30 requests_above stall "$seen"
  check "after the first ended, a new launcher runs ($(launcher_output single-3))" \
    requests_above stall "$seen"
  kill -TERM "$LAUNCHER_PID"
  wait_exit "$LAUNCHER_PID" 10
  status=$EXIT_STATUS
  check "third instance: ends with 143 on SIGTERM (got $status)" test "$status" = 143
else
  fail "single instance: the first launcher never reached its download ($(launcher_output single-1))"
fi

# --- a running game: FAIL_TO_FOREGROUND_GAME without a display, nothing touched
: >"$WORK/collector.log"
bundle="$(new_bundle game)"
write_url_config "$bundle" "$API" "$CDN" "$RUM"
game="$bundle/storage/ZIB.launcher.app/Contents/MacOS/Korrin"
mkdir -p "$(dirname "$game")"
cp /bin/sleep "$game"
"$game" 600 &
game_pid=$!
track_pid "$game_pid"
check "the game runs from its bundle" wait_until 10 bash -c "[ \"\$(readlink /proc/$game_pid/exe)\" = '$game' ]"
# the run log is written on every run
ignore='\./storage/\.launcher\.lock|^\. |^\./\.local d |\./\.local/state'
state_before="$(tree_state "$ignore" "$bundle" "$(dirname "$bundle")/home")"
before="$(requests_seen stall)"
start_launcher game "$bundle"
wait_exit "$LAUNCHER_PID" 30
status=$EXIT_STATUS
check "running game: exit status $(result_number FAIL_TO_FOREGROUND_GAME) after the message (got $status)" \
  test "$status" = "$(result_number FAIL_TO_FOREGROUND_GAME)"
check "running game: 'Code: FAIL_TO_FOREGROUND_GAME' ($(launcher_output game))" \
  grep -qxF 'Code: FAIL_TO_FOREGROUND_GAME' "$WORK/game.err"
check "running game: one launcher.exit record with FAIL_TO_FOREGROUND_GAME" \
  collected_exit collector launcher.exit FAIL_TO_FOREGROUND_GAME
check "running game: no download was tried" test "$(requests_seen stall)" = "$before"
state_after="$(tree_state "$ignore" "$bundle" "$(dirname "$bundle")/home")"
check "running game: no file of the bundle or the home changed" \
  test "$state_before" = "$state_after"
[ "$state_before" = "$state_after" ] ||
  diff <(echo "$state_before") <(echo "$state_after") | head -20
check "running game: the game still runs" process_running "$game_pid"

# --- --version and --help answer and touch nothing --------------------------
bundle="$(new_bundle info)"
write_url_config "$bundle" "$API" "$CDN"
home="$(dirname "$bundle")/home"
state_before="$(tree_state '^\. ' "$bundle" "$home")"
before="$(requests_seen stall)"
for option in --version --help; do
  run_launcher_args "info$option" "$bundle" "$option"
  check "$option: exit status 0 (got $EXIT_STATUS)" test "$EXIT_STATUS" = 0
done
check "--version prints the build's version" grep -qxF "ZIB.launcher $built" "$WORK/info--version.out"
check "--help prints the usage and the exit statuses" \
  bash -c "grep -q '^usage: ZIB.launcher' '$WORK/info--help.out' && grep -q '130 / 143' '$WORK/info--help.out'"
state_after="$(tree_state '^\. ' "$bundle" "$home")"
check "--version/--help: no file of the bundle or the home changed" \
  test "$state_before" = "$state_after"
[ "$state_before" = "$state_after" ] || diff <(echo "$state_before") <(echo "$state_after") | head
check "--version/--help: no log written" \
  test -z "$(find "$WORK/info--version-log" "$WORK/info--help-log" -mindepth 1)"
check "--version/--help: no request" test "$(requests_seen stall)" = "$before"

# --- an unknown option: exit 2 before anything is made, read or written ----
# -V is no option of the launcher; "rerun" (the relaunch tool's word) is none either
for args in "--bogus" "-V" "rerun --bogus" "--help -x" "-"; do
  name="unknown$(printf '%s' "$args" | tr -c 'a-zA-Z' _)"
  word="${args##* }"
  # shellcheck disable=SC2086 # the words are meant to split
  run_launcher_args "$name" "$bundle" $args
  check "'$args': exit status 2 (got $EXIT_STATUS)" test "$EXIT_STATUS" = 2
  check "'$args': says which option is unknown, then the usage ($(launcher_output "$name"))" \
    bash -c "grep -qxF \"ZIB.launcher: unknown option '$word'\" '$WORK/$name.err' &&
      grep -qx 'usage: ZIB.launcher .*' '$WORK/$name.err'"
  check "'$args': nothing on standard output" test ! -s "$WORK/$name.out"
  check "'$args': no log written" test -z "$(find "$WORK/$name-log" -mindepth 1)"
done
state_after="$(tree_state '^\. ' "$bundle" "$home")"
check "unknown options: no file of the bundle or the home changed (no run log either)" \
  test "$state_before" = "$state_after"
[ "$state_before" = "$state_after" ] || diff <(echo "$state_before") <(echo "$state_after") | head
check "unknown options: no request" test "$(requests_seen stall)" = "$before"

echo "$checks passed, $failures failed"
[ "$failures" -eq 0 ]
