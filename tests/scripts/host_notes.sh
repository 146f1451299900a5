#!/usr/bin/env bash
# Release notes in the window (GTK on Xvfb, nginx as a slow CDN): while the
# game of a signed release with notes downloads, the window publishes the
# notes panel's text as _ZIB_NOTES ("What's new in game 1.0.0:" and the
# notes) beside the status line; a picture of the window is kept in
# <build>/test-artifacts/host-notes/release-notes.png.
set -euo pipefail
for tool in Xvfb xdotool xprop import; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (scripts/setup installs the GUI test tools)"
    exit 0
  fi
done
export E2E_SLOW_RATE=1m
source "${ZIB_SOURCE_DIR:?}/tests/e2e/lib.sh"
e2e_setup host_notes
ARTIFACTS="$E2E_BUILD_DIR/test-artifacts/host-notes"
rm -rf "$ARTIFACTS"
mkdir -p "$ARTIFACTS"
# wait_for SECONDS CMD...: polls CMD every 20 ms until it succeeds.
wait_for() {
  local deadline=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.02
  done
}

e2e_start_xvfb

# --- a signed release whose game, with notes, takes many seconds at the slow rate
keys=$E2E_DIR/keys
mkdir -p "$keys"
"$E2E_RELEASE" keygen --out "$keys/a.key" >/dev/null
"$E2E_RELEASE" keys --public "$keys/a.key" --out "$E2E_APP/Contents/Resources/release_keys.json" \
  >/dev/null
e2e_launcher_tree "$E2E_DIR/trees/launcher-$E2E_LAUNCHER_VERSION" "$E2E_LAUNCHER_VERSION"
e2e_publish launcher "$E2E_LAUNCHER_VERSION" "$E2E_DIR/trees/launcher-$E2E_LAUNCHER_VERSION" \
  --key "$keys/a.key"
e2e_game_client "$E2E_DIR/trees/loader-1.0.0" 1.0.0
e2e_publish app_loader 1.0.0 "$E2E_DIR/trees/loader-1.0.0" --key "$keys/a.key"
game="$E2E_DIR/trees/game-1.0.0"
e2e_game_content "$game" 1.0.0
head -c $((30 * 1000 * 1000)) /dev/urandom >"$game/data/textures.pak"
cat >"$E2E_DIR/notes.md" <<'EOF'
# Korrin 1.0.0

* New region: the **Salt Marshes**, with three new quests
* Loading is up to twice as fast on hard disks
* The map remembers its zoom between sessions
* Fixed: the inventory sometimes lost its sort order
* Fixed: a crash when the window was resized while loading
EOF
e2e_publish app_game 1.0.0 "$game" --key "$keys/a.key" --notes "$E2E_DIR/notes.md"

# the splash carries the game's name ("Zib Games" in these tests)
splash_id() { xdotool search --onlyvisible --name '^Zib Games$' 2>/dev/null | head -1; }
splash_visible() { [ -n "$(splash_id)" ]; }
property_of() {  # window name
  xprop -id "$1" "$2" 2>/dev/null | sed -n "s/^$2(UTF8_STRING) = \"\\(.*\\)\"\$/\\1/p"
}
downloading_with_notes() {
  case "$(property_of "$splash" _ZIB_STATUS)" in "Downloading game 1.0.0: "*" left") ;; *) return 1 ;; esac
  [ -n "$(property_of "$splash" _ZIB_NOTES)" ]
}

e2e_set_api_config "$E2E_URL/api" "$E2E_URL/cdn-slow"
export ZIB_HOST=gtk
e2e_start window
wait_for 30 splash_visible || e2e_fail "no splash window ($(cat "$E2E_RUN"))"
splash=$(splash_id)
wait_for 120 downloading_with_notes ||
  e2e_fail "no download with notes shown: status '$(property_of "$splash" _ZIB_STATUS)', notes '$(property_of "$splash" _ZIB_NOTES)'"
notes=$(property_of "$splash" _ZIB_NOTES)
case "$notes" in
  "What's new in game 1.0.0:\\n# Korrin 1.0.0\\n\\n* New region: the **Salt Marshes**"*) ;;
  *) e2e_fail "the notes panel shows '$notes'" ;;
esac
# the picture only: the panel is drawn in the frame after the property changed
sleep 0.5
import -window "$splash" "$ARTIFACTS/release-notes.png"
kill -TERM "$E2E_PID"
e2e_wait
e2e_expect_eq "$E2E_RC" 0 "the window host ends with 0 on SIGTERM"
echo "host_notes: ok (picture: $ARTIFACTS/release-notes.png)"
