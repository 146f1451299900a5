#!/usr/bin/env bash
# The README's quick start, exactly as a reader pastes it: the shell block
# after the "<!-- quickstart -->" line of README.md runs in an empty temporary
# folder with a free port, the build folder under test and a home of its own
# (with XDG data and desktop folders in it). Afterwards the game must be installed as published, the game client
# started by the launcher, and the outer home untouched; nginx, which the block
# leaves running, is stopped by the pid file it wrote.
set -euo pipefail
. "$(dirname "$0")/lib/cli_checks.sh"

BUILD="${ZIB_BUILD_DIR:?ZIB_BUILD_DIR must point at the build folder}"
SOURCE="${ZIB_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}"
for built in "$BUILD/bin/zib-release" "$BUILD/ZIB.launcher.app/Contents/MacOS/ZIB.launcher"; do
  [ -x "$built" ] || { echo "FAIL: $built not built"; exit 1; }
done

WORK="$(mktemp -d /tmp/zib-readme-quickstart-XXXXXX)"
stop_nginx() {
  local pid_file="$WORK/run/nginx/nginx.pid" pid
  [ -s "$pid_file" ] || return 0
  pid=$(cat "$pid_file")
  kill "$pid" 2>/dev/null || return 0
  # nginx removes its pid file as it ends
  for _ in $(seq 100); do [ -e "$pid_file" ] || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}
trap 'stop_nginx; rm -rf "$WORK"' EXIT

# the block: the first fenced shell block after the marker line
awk '
  /^<!-- quickstart -->$/ { marked = 1; next }
  marked && !inside && /^```sh$/ { inside = 1; next }
  inside && /^```$/ { exit }
  inside { print }
' "$SOURCE/README.md" >"$WORK/block.sh"
[ -s "$WORK/block.sh" ] || { echo "FAIL: no shell block after <!-- quickstart --> in README.md"; exit 1; }
grep -q 'ZIB.launcher' "$WORK/block.sh" || fail "the block does not run the launcher"

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
mkdir -p "$WORK/run" "$WORK/home"
status=0
# the reader's own data and desktop folders lie in their home too
(cd "$WORK/run" && HOME="$WORK/home" XDG_DATA_HOME="$WORK/home/.local/share" \
  XDG_DESKTOP_DIR="$WORK/home/Desktop" ZIB_BUILD_DIR="$BUILD" PORT="$PORT" \
  timeout 600 bash -eo pipefail "$WORK/block.sh") >"$WORK/out.txt" 2>&1 || status=$?
if [ "$status" != 0 ]; then
  fail "the block exited $status; its output:"
  cat "$WORK/out.txt"
  for log in "$WORK"/run/nginx/error.log "$WORK"/run/player/Output.launcher.log; do
    [ -f "$log" ] && { echo "--- $log"; tail -n 40 "$log"; }
  done
  finish readme_quickstart
fi

run="$WORK/run"
game="$run/player/.local/share/ZIBKorrin"
[ -d "$game" ] || fail "no game installed at $game"
diff -r -x app_game_version.json -x app_game_version.json.index.json -x app_game_version.json.index.bin -x windows -x KD.Storage -x .rum "$run/game-1.1" "$game" >/dev/null ||
  fail "the installed game differs from game-1.1"
grep -q '"version": *"1.1"' "$game/app_game_version.json" 2>/dev/null ||
  fail "the installed game does not record version 1.1"
grep -q '^Korrin started: ' "$run/player/korrin.log" 2>/dev/null ||
  fail "the game client did not note its start"
grep -q 'Korrin started: ' "$WORK/out.txt" || fail "the block did not show the game client's note"
[ -z "$(ls -A "$WORK/home")" ] || fail "the block wrote into the reader's home: $(ls -A "$WORK/home")"
# the launcher fetched everything from this nginx, signatures included
grep -q "GET /cdn/app_game/linux/manifest.json.sig " "$run/nginx/access.log" ||
  fail "the launcher did not fetch the game manifest's signature"
built_version=$(sed -n 's/.*"version": *"\([^"]*\)".*/\1/p' \
  "$BUILD/ZIB.launcher.app/Contents/Resources/launcher_version.json")
grep -q '"version": *"'"$built_version"'"' "$run/cdn/launcher/linux/manifest.json" || fail "the published launcher version is not the built one"

stop_nginx
[ ! -e "$run/nginx/nginx.pid" ] || fail "nginx did not stop"
finish readme_quickstart
