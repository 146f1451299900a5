#!/usr/bin/env bash
# The Debian packages as a player and a publisher meet them: built (branded
# with this test's servers through the CMake options), checked with dpkg-deb,
# lintian, desktop-file-validate and appstreamcli, installed system-wide with
# dpkg, then started by a new user with a temporary home against nginx:
#   1. zib-launcher makes the player's copy, installs the game and starts it;
#   2. a launcher update on the CDN updates the player's copy (not the system's);
#   3. the next start keeps that newer copy;
#   4. starting the shipped bundle directly sends the player to their copy;
#   5. under Xvfb the launcher's window carries the application icon;
#   6. dpkg --purge removes every installed file and leaves the player's data.
# Installs into the real system, so it needs root and refuses to touch an
# existing install of the packages. Whatever happens, the packages, the user,
# its home and every process started are gone at the end.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/lib.sh" || exit 1

fail_early() { echo "package: $*" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
  fail_early "must run as root: it installs the packages with dpkg and creates a user" \
    "(CI runs as root; run it with sudo)"
fi
for tool in dpkg dpkg-deb lintian desktop-file-validate appstreamcli useradd userdel runuser \
  Xvfb xprop xdotool; do
  command -v "$tool" >/dev/null || fail_early "missing $tool (run bash scripts/setup)"
done
for package in zib-launcher zib-release-tools; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "installed"; then
    fail_early "$package is installed on this machine already; this test would replace it"
  fi
done

PKG_USER=""
PKG_HOME=""
PKG_XVFB=""
PKG_INSTALLED=0

pkg_cleanup() {
  local status=$?
  set +e
  if [ -n "$PKG_USER" ] && id -u "$PKG_USER" >/dev/null 2>&1; then
    local uid pid
    uid=$(id -u "$PKG_USER")
    for pid in $(_pkg_pids_of_uid "$uid"); do kill -KILL "$pid" 2>/dev/null; done
    userdel "$PKG_USER" 2>/dev/null || echo "package: could not delete user $PKG_USER" >&2
  fi
  [ -n "$PKG_XVFB" ] && { kill "$PKG_XVFB" 2>/dev/null; wait "$PKG_XVFB" 2>/dev/null; }
  if [ "$PKG_INSTALLED" = 1 ]; then
    dpkg --purge zib-launcher zib-release-tools >/dev/null 2>&1 ||
      echo "package: dpkg --purge failed" >&2
  fi
  [ -n "$PKG_HOME" ] && rm -rf "$PKG_HOME"
  (exit "$status")
  e2e_cleanup
}

_pkg_pids_of_uid() {
  local status pid
  for status in /proc/[0-9]*/status; do
    pid=${status#/proc/}
    pid=${pid%/status}
    awk -v u="$1" '$1 == "Uid:" && $2 == u { found = 1 } END { exit !found }' "$status" 2>/dev/null &&
      echo "$pid"
  done
}

e2e_setup package
trap pkg_cleanup EXIT
trees=$E2E_DIR/trees

# --- build the branded packages -------------------------------------------------
e2e_launcher_config >"$E2E_DIR/launcher_config.json"
pkg_build=$E2E_BUILD_DIR/package-test
cmake_args=(-DZIB_BUILD_TESTS=OFF "-DZIB_LAUNCHER_CONFIG=$E2E_DIR/launcher_config.json"
  "-DZIB_API_URL=$E2E_URL/api" "-DZIB_CDN_URL=$E2E_URL/cdn")
launcher=$(sed -n 's/^CMAKE_CXX_COMPILER_LAUNCHER:[A-Z]*=//p' "$E2E_BUILD_DIR/CMakeCache.txt" 2>/dev/null)
[ -n "$launcher" ] && cmake_args+=("-DCMAKE_CXX_COMPILER_LAUNCHER=$launcher"
  "-DCMAKE_C_COMPILER_LAUNCHER=$launcher")
ZIB_BUILD_DIR=$pkg_build bash "$E2E_SOURCE_DIR/scripts/package" "${cmake_args[@]}" \
  >"$E2E_DIR/package.out" 2>&1 || { cat "$E2E_DIR/package.out" >&2; e2e_fail "scripts/package"; }
deb_launcher=$(ls "$pkg_build"/packages/zib-launcher_*_amd64.deb 2>/dev/null | head -1)
deb_tools=$(ls "$pkg_build"/packages/zib-release-tools_*_amd64.deb 2>/dev/null | head -1)
[ -f "$deb_launcher" ] && [ -f "$deb_tools" ] || e2e_fail "packages missing in $pkg_build/packages"

# --- what the packages hold ----------------------------------------------------------
field() { dpkg-deb --field "$1" "$2"; }
e2e_expect_eq "$(field "$deb_launcher" Package)" zib-launcher "package name"
e2e_expect_eq "$(field "$deb_tools" Package)" zib-release-tools "tools package name"
version=$(field "$deb_launcher" Version)
e2e_expect_eq "$(field "$deb_tools" Version)" "$version" "version of the tools package"
for dep in libgtk-3-0 libcurl4 libzstd1 libssl3 hicolor-icon-theme; do
  field "$deb_launcher" Depends | grep -q "\b$dep\b" || e2e_fail "zib-launcher does not depend on $dep"
done
# the launcher reads packages with its own ZIP reader; zib-release writes them with minizip
field "$deb_launcher" Depends | grep -q '\blibminizip1\b' && e2e_fail "zib-launcher depends on libminizip1"
for dep in libzstd1 libminizip1; do
  field "$deb_tools" Depends | grep -q "\b$dep\b" || e2e_fail "zib-release-tools lacks $dep"
done
dpkg-deb --info "$deb_launcher" >"$E2E_DIR/info.out" || e2e_fail "dpkg-deb --info"
e2e_expect_no_grep '^ *(postinst|postrm|preinst|prerm) ' "$E2E_DIR/info.out" "maintainer scripts"

bundle=/usr/lib/zib-launcher/ZIB.launcher.app
dpkg-deb --contents "$deb_launcher" | awk '{print $6}' | sed 's|^\.||' >"$E2E_DIR/launcher.files"
dpkg-deb --contents "$deb_tools" | awk '{print $6}' | sed 's|^\.||' >"$E2E_DIR/tools.files"
for path in /usr/bin/zib-launcher "$bundle/Contents/Info.plist" \
  "$bundle/Contents/MacOS/ZIB.launcher" "$bundle/Contents/MacOS/libexpapply.so" \
  "$bundle/Contents/Resources/respawner" "$bundle/Contents/Resources/launcher_version.json" \
  "$bundle/Contents/Resources/url_config.json" "$bundle/Contents/Resources/zib-launcher.png" \
  /usr/share/applications/zib-launcher.desktop \
  /usr/share/icons/hicolor/48x48/apps/zib-launcher.png \
  /usr/share/icons/hicolor/128x128/apps/zib-launcher.png \
  /usr/share/icons/hicolor/256x256/apps/zib-launcher.png \
  /usr/share/icons/hicolor/scalable/apps/zib-launcher.svg \
  /usr/share/metainfo/com.zib.launcher.metainfo.xml /usr/share/doc/zib-launcher/copyright; do
  grep -qxF "$path" "$E2E_DIR/launcher.files" || e2e_fail "zib-launcher lacks $path"
done
for path in /usr/bin/zib-release /usr/bin/zib-patch \
  /usr/lib/zib-release-tools/lib/libexpapply.so /usr/share/doc/zib-release-tools/copyright; do
  grep -qxF "$path" "$E2E_DIR/tools.files" || e2e_fail "zib-release-tools lacks $path"
done
e2e_expect_no_grep "^$bundle/storage" "$E2E_DIR/launcher.files" "storage in the shipped bundle"
e2e_expect_no_grep '^/(opt|usr/local|home|tmp)/' "$E2E_DIR/launcher.files" "files outside /usr"
# the shipped configuration names this test's servers: the branding reached the bundle
dpkg-deb -x "$deb_launcher" "$E2E_DIR/extract"
e2e_expect_grep "$E2E_URL/api" "$E2E_DIR/extract$bundle/Contents/Resources/url_config.json" \
  "shipped URL configuration"
# the package is the launcher's version; the CDN offers that one at first
E2E_LAUNCHER_VERSION=$(e2e_json_get \
  "$E2E_DIR/extract$bundle/Contents/Resources/launcher_version.json" update.version)
e2e_expect_eq "${version%-*}" "$E2E_LAUNCHER_VERSION" "package version"
e2e_expect_grep '"clientId": "zib.korrin"' \
  "$E2E_DIR/extract$bundle/Contents/Resources/launcher_config.json" "shipped identity"
e2e_expect_grep '^Name=Zib Games Launcher$' \
  "$E2E_DIR/extract/usr/share/applications/zib-launcher.desktop" "branded menu entry"

# --- validators -----------------------------------------------------------------------
desktop-file-validate "$E2E_DIR/extract/usr/share/applications/zib-launcher.desktop" \
  >"$E2E_DIR/desktop.out" 2>&1 || { cat "$E2E_DIR/desktop.out" >&2; e2e_fail "desktop-file-validate"; }
[ ! -s "$E2E_DIR/desktop.out" ] || { cat "$E2E_DIR/desktop.out" >&2; e2e_fail "desktop-file-validate hints"; }
e2e_expect_grep '^StartupWMClass=ZIB.launcher$' \
  "$E2E_DIR/extract/usr/share/applications/zib-launcher.desktop" "window class of the menu entry"
appstreamcli validate --no-net "$E2E_DIR/extract/usr/share/metainfo/com.zib.launcher.metainfo.xml" \
  >"$E2E_DIR/appstream.out" 2>&1 || { cat "$E2E_DIR/appstream.out" >&2; e2e_fail "appstreamcli validate"; }

# lintian: no error, and every warning is one the repository accepts with a reason
lintian_rc=0
lintian --no-cfg "$deb_launcher" "$deb_tools" >"$E2E_DIR/lintian.out" 2>&1 || lintian_rc=$?
# 0: nothing to fail on, 1: errors found; anything else: lintian itself failed
[ "$lintian_rc" -le 1 ] || { cat "$E2E_DIR/lintian.out" >&2; e2e_fail "lintian did not run"; }
accepted=$(grep -v '^#' "$E2E_SOURCE_DIR/packaging/lintian-accepted.txt" | awk 'NF {print $1}')
if grep -q '^E: ' "$E2E_DIR/lintian.out"; then
  cat "$E2E_DIR/lintian.out" >&2
  e2e_fail "lintian errors"
fi
while read -r tag; do
  grep -qxF "$tag" <<<"$accepted" || { cat "$E2E_DIR/lintian.out" >&2; e2e_fail "lintian warning $tag is not accepted"; }
done < <(awk '$1 == "W:" {print $3}' "$E2E_DIR/lintian.out")

# --- install ------------------------------------------------------------------------------
PKG_INSTALLED=1
dpkg -i "$deb_launcher" "$deb_tools" >"$E2E_DIR/dpkg.out" 2>&1 ||
  { cat "$E2E_DIR/dpkg.out" >&2; e2e_fail "dpkg -i"; }
dpkg -L zib-launcher zib-release-tools | sort -u >"$E2E_DIR/installed.list"
[ -x /usr/bin/zib-launcher ] || e2e_fail "zib-launcher is not installed"
# the publisher tools run from their install (their library found beside them)
/usr/bin/zib-patch --help >/dev/null 2>&1 || e2e_fail "installed zib-patch does not run"
/usr/bin/zib-release --help >/dev/null 2>&1 || e2e_fail "installed zib-release does not run"
E2E_RELEASE=/usr/bin/zib-release

# --- a new player -------------------------------------------------------------------------
PKG_USER=zibtest$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
PKG_HOME=$(mktemp -d "${TMPDIR:-/tmp}/zib-player.XXXXXX")
useradd --no-create-home --home-dir "$PKG_HOME" --shell /bin/sh --user-group "$PKG_USER" ||
  e2e_fail "useradd $PKG_USER"
chown "$PKG_USER:" "$PKG_HOME"
chmod 700 "$PKG_HOME"
# the sample game client notes its starts in a folder the player may write
chmod 755 "$E2E_DIR"
chmod 1777 "$E2E_DIR/game-runs"
user_copy=$PKG_HOME/.local/share/zib-launcher/ZIB.launcher.app
user_game=$PKG_HOME/.local/share/$E2E_STORAGE_NAME

# as_player NAME [env assignments...] command...: a run in the player's clean
# environment; output in $E2E_DIR/runs/NAME, status in PKG_RC
as_player() {
  local name=$1
  shift
  PKG_RC=0
  timeout "$E2E_TIMEOUT" runuser -u "$PKG_USER" -- env -i HOME="$PKG_HOME" USER="$PKG_USER" \
    PATH=/usr/bin:/bin ZIB_LOG_LEVEL=debug ZIB_LOG_PATH="$PKG_HOME/logs" ZIB_HOST=headless "$@" \
    >"$E2E_DIR/runs/$name" 2>&1 || PKG_RC=$?
}
player_log() { cat "$PKG_HOME/logs/Output.launcher.log" 2>/dev/null; }
# processes started from the player's copy (the relaunched launcher is detached)
wait_player_detached() {
  _e2e_wait_for "$E2E_TIMEOUT" _e2e_none_under "$user_copy" ||
    e2e_fail "launcher processes still run: $(_e2e_pids_under "$user_copy" | tr '\n' ' ')"
}
shipped_sum() { (cd "$bundle" && find . -type f -exec sha256sum {} + | sort); }
shipped_before=$(shipped_sum)

e2e_publish_initial

# 1. the first start from the menu command
as_player first zib-launcher
e2e_expect_eq "$PKG_RC" 0 "exit status of the first start"
[ -d "$user_copy/Contents" ] || e2e_fail "no per-user copy at $user_copy"
e2e_expect_eq "$(stat -c %U "$user_copy/Contents/MacOS/ZIB.launcher")" "$PKG_USER" "owner of the copy"
e2e_expect_eq "$(e2e_json_get "$user_copy/Contents/Resources/launcher_version.json" update.version)" \
  "$E2E_LAUNCHER_VERSION" "version of the new copy"
run=$(e2e_wait_game_run 1)
e2e_expect_grep '^VERSION=1.0.0$' "$run" "game client version"
e2e_expect_grep "^QV_ENV_LAUNCHER_PATH=$user_copy/\$" "$run" "the game was started by the player's copy"
e2e_expect_same_tree "$trees/loader-1.0.0" "$user_copy/storage/ZIB.launcher.app"
e2e_expect_same_tree "$trees/game-1.0.0" "$user_game" app_game_version.json windows

# 2. a launcher update: the player's copy updates itself
new=2.0.0.7
mkdir -p "$trees/launcher-$new"
cp -a "$user_copy/Contents" "$trees/launcher-$new/Contents"
printf '{\n    "update": {\n        "name": "launcher",\n        "version": "%s"\n    }\n}\n' "$new" \
  >"$trees/launcher-$new/Contents/Resources/launcher_version.json"
printf '%s\n' "$new" >"$trees/launcher-$new/Contents/Resources/marker.txt"
e2e_publish launcher "$new" "$trees/launcher-$new"
as_player update zib-launcher
e2e_expect_eq "$PKG_RC" 0 "exit status of the start that updated the launcher"
e2e_wait_game_run 2 >/dev/null
wait_player_detached
e2e_expect_eq "$(e2e_json_get "$user_copy/Contents/Resources/launcher_version.json" update.version)" \
  "$new" "version of the updated copy"
e2e_expect_eq "$(cat "$user_copy/Contents/Resources/marker.txt")" "$new" "marker of the new launcher"
e2e_expect_eq "$(shipped_sum)" "$shipped_before" "the shipped bundle after the update"

# 3. the next start keeps the newer copy and updates nothing
e2e_mark_access
as_player again zib-launcher
e2e_expect_eq "$PKG_RC" 0 "exit status of the start after the update"
e2e_wait_game_run 3 >/dev/null
wait_player_detached
e2e_expect_eq "$(cat "$user_copy/Contents/Resources/marker.txt")" "$new" "the updated copy was kept"
e2e_access_since | e2e_request_paths >"$E2E_DIR/again.paths"
e2e_expect_no_grep '\.(zip|rtp)$' "$E2E_DIR/again.paths" "package requests after the update"

# 4. the shipped bundle started directly cannot keep storage: the player's copy runs
as_player direct "$bundle/Contents/MacOS/ZIB.launcher"
e2e_expect_eq "$PKG_RC" 0 "exit status of the shipped bundle started directly"
e2e_wait_game_run 4 >/dev/null
wait_player_detached
player_log | grep -q "rerun for init storage - $user_copy" ||
  { player_log | tail -n 30 >&2; e2e_fail "no rerun into the player's copy"; }
e2e_expect_no_path "$bundle/storage"
e2e_expect_eq "$(shipped_sum)" "$shipped_before" "the shipped bundle after the direct start"

# 5. the window carries the application icon, and its class is the menu entry's
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$E2E_DIR/display" \
  >"$E2E_DIR/xvfb.out" 2>&1 &
PKG_XVFB=$!
_e2e_wait_for 30 test -s "$E2E_DIR/display" || e2e_fail "Xvfb did not start"
display=":$(head -1 "$E2E_DIR/display")"
touch "$E2E_DIR/flags/down"  # the launcher keeps its window up while the API answers 503
timeout "$E2E_TIMEOUT" runuser -u "$PKG_USER" -- env -i HOME="$PKG_HOME" USER="$PKG_USER" \
  PATH=/usr/bin:/bin DISPLAY="$display" ZIB_LOG_LEVEL=debug ZIB_LOG_PATH="$PKG_HOME/logs" \
  zib-launcher >"$E2E_DIR/runs/window" 2>&1 &
window_run=$!
find_window() {
  local pid
  for pid in $(_e2e_pids_under "$user_copy"); do
    window=$(DISPLAY=$display xdotool search --all --onlyvisible --pid "$pid" \
      --name '^Zib Games$' 2>/dev/null | head -1)
    [ -n "$window" ] && return 0
  done
  return 1
}
_e2e_wait_for 60 find_window || { cat "$E2E_DIR/runs/window" >&2; e2e_fail "no launcher window"; }
DISPLAY=$display xprop -id "$window" _NET_WM_ICON WM_CLASS >"$E2E_DIR/xprop.out" 2>&1 ||
  { cat "$E2E_DIR/xprop.out" "$E2E_DIR/runs/window" >&2; e2e_fail "xprop on the launcher window"; }
grep -q '^_NET_WM_ICON(CARDINAL) = ' "$E2E_DIR/xprop.out" ||
  { head -c 300 "$E2E_DIR/xprop.out" >&2; e2e_fail "the window has no _NET_WM_ICON"; }
grep -q '^WM_CLASS(STRING) = .*"ZIB.launcher"' "$E2E_DIR/xprop.out" ||
  { grep WM_CLASS "$E2E_DIR/xprop.out" >&2; e2e_fail "window class differs from StartupWMClass"; }
for pid in $(_e2e_pids_under "$user_copy"); do kill -KILL "$pid" 2>/dev/null; done
wait "$window_run" 2>/dev/null || true
rm -f "$E2E_DIR/flags/down"

# 6. purge: every installed file goes, the player's data stays
PKG_INSTALLED=0
dpkg --purge zib-launcher zib-release-tools >"$E2E_DIR/purge.out" 2>&1 ||
  { PKG_INSTALLED=1; cat "$E2E_DIR/purge.out" >&2; e2e_fail "dpkg --purge"; }
while read -r path; do
  # folders shared with other packages (/usr/bin, the icon theme) stay
  [ -d "$path" ] && [ ! -L "$path" ] && continue
  e2e_expect_no_path "$path"
done <"$E2E_DIR/installed.list"
e2e_expect_no_path /usr/lib/zib-launcher
e2e_expect_no_path /usr/lib/zib-release-tools
e2e_expect_no_path /usr/share/doc/zib-launcher
[ -x "$user_copy/Contents/MacOS/ZIB.launcher" ] || e2e_fail "the purge removed the player's launcher"
e2e_expect_file "$user_game/version.txt"
echo "package: ok"
