#!/usr/bin/env bash
# Black-box test of zib-launcher, the bootstrap of a system-wide install: a
# prefix with the program and a shipped bundle whose executable is a script
# that says which version started; the player's data folder in a temporary
# home. Exit status, messages and the player's copy out.
set -euo pipefail
. "$(dirname "$0")/lib/cli_checks.sh"

BUILD="${ZIB_BUILD_DIR:?ZIB_BUILD_DIR must point at the build folder}"
[ -x "$BUILD/bin/zib-launcher" ] || { echo "FAIL: $BUILD/bin/zib-launcher not built"; exit 1; }

WORK="$(mktemp -d /tmp/zib-bootstrap-XXXXXX)"
trap 'rm -rf "$WORK"' EXIT

mkdir -p "$WORK/prefix/bin" "$WORK/home"
# a copy, not a link: the program finds the shipped bundle from its own path
cp "$BUILD/bin/zib-launcher" "$WORK/prefix/bin/zib-launcher"
shipped="$WORK/prefix/lib/zib-launcher/ZIB.launcher.app"
data="$WORK/home/.local/share/zib-launcher"
copy="$data/ZIB.launcher.app"

# ship VERSION: the shipped bundle of VERSION
ship() {
  rm -rf "$shipped"
  mkdir -p "$shipped/Contents/MacOS" "$shipped/Contents/Resources"
  cat >"$shipped/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleExecutable</key><string>ZIB.launcher</string></dict></plist>
PLIST
  printf '#!/bin/sh\necho "started %s $*"\n' "$1" >"$shipped/Contents/MacOS/ZIB.launcher"
  chmod 755 "$shipped/Contents/MacOS/ZIB.launcher"
  printf '{"update": {"name": "launcher", "version": "%s"}}\n' "$1" \
    >"$shipped/Contents/Resources/launcher_version.json"
}
# a player's start from the menu: no display, so messages go to standard error
player() {
  env -i HOME="$WORK/home" PATH=/usr/bin:/bin "$WORK/prefix/bin/zib-launcher" "$@"
}
recorded() { grep -o '"version": *"[^"]*"' "$data/shipped_launcher_version.json" | cut -d'"' -f4; }

# a first copy that cannot be made fails (a pipe is not copied)
ship 1.0.0.1
mkfifo "$shipped/Contents/Resources/pipe"
expect 1 "Cannot set up the launcher in $copy" -- player
[ ! -e "$copy" ] || fail "a failed first copy left $copy"

# the first start makes the copy and becomes it, arguments passed on
ship 1.0.0.1
expect 0 "^started 1.0.0.1 --flag two words$" -- player --flag "two words"
[ -x "$copy/Contents/MacOS/ZIB.launcher" ] || fail "no copy at $copy"
[ "$(recorded)" = 1.0.0.1 ] || fail "record after the first copy: $(recorded)"

# a new shipped version that cannot be copied: the older copy starts, says why,
# and the record stays so that the next start tries again
ship 1.1.0.0
mkfifo "$shipped/Contents/Resources/pipe"
expect 0 "^started 1.0.0.1 again$" -- player again
expect 0 "Cannot refresh the launcher in $copy .*starting the one already there" -- player
[ "$(recorded)" = 1.0.0.1 ] || fail "record after a failed refresh: $(recorded)"
[ -z "$(ls -A "$data" | grep partial)" ] || fail "a failed refresh left $(ls -A "$data")"
rm "$shipped/Contents/Resources/pipe"
expect 0 "^started 1.1.0.0 $" -- player
[ "$(recorded)" = 1.1.0.0 ] || fail "record after the refresh: $(recorded)"

# a link at the copy's path is refused; what it points to stays as it was
mkdir -p "$WORK/elsewhere/Contents/Resources"
echo "not the player's" >"$WORK/elsewhere/Contents/Resources/marker.txt"
rm -rf "$copy"
ln -s "$WORK/elsewhere" "$copy"
expect 1 "$copy is a symbolic link" -- player
[ "$(ls -A "$WORK/elsewhere/Contents")" = Resources ] || fail "the link's target was changed"
[ "$(ls -A "$WORK/elsewhere/Contents/Resources")" = marker.txt ] ||
  fail "the link's target was changed"
[ -L "$copy" ] || fail "the link was removed"

finish bootstrap
