#!/usr/bin/env bash
# Small files that are no files: a folder, a link to a folder, a FIFO nobody
# writes to and a link to /dev/zero, each put in turn where the launcher reads
# a small file, never abort, hang or endlessly read the launcher; each start
# ends as documented for a damaged file:
#   stored url_config.json        the shipped one is used, the game starts
#   backup journal                 nothing to put back, the temporary folder goes
#   in-game image's .cache         the image is asked for without a date
#   release_keys.json              keys present but none usable: every
#                                  manifest is refused (FAIL_TO_LOAD_REMOTE_VERSION)
#   launcher_version.json          the launcher installs itself again and relaunches
#   app_loader_version.json        the game client is installed again
#   app_game_version.json          the game is installed again
#   the game client's Info.plist   no file where the file index has one: the
#                                  start's quick check repairs it from its entry
#                                  of the package (a Range request), the game starts
#   launcher_config.json           the configuration error, before any request
# and the next start with the file put back starts the game. One install, then
# for every place and kind: plant, run, check, repair, run, check.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1
e2e_setup small_files

e2e_publish_initial
e2e_run_ok install 1.0.0
e2e_expect_file "$E2E_GAME/windows/Launcher_bg.bmp.cache"
e2e_expect_file "$E2E_APP/storage/.config/url_config.json"
mkdir -p "$E2E_DIR/targets" "$E2E_DIR/saved"
starts=1  # launcher processes that ended, relaunched ones included
games=1   # game starts

# plant KIND PATH N: KIND at PATH (a link's folder lies outside the launcher's trees)
plant() {
  rm -rf "$2"
  mkdir -p "$(dirname "$2")"
  case $1 in
    folder) mkdir "$2" ;;
    link) mkdir "$E2E_DIR/targets/$3" && ln -s "$E2E_DIR/targets/$3" "$2" ;;
    fifo) mkfifo "$2" ;;
    device) ln -s /dev/zero "$2" ;;
  esac
}

# a run that ends by itself, not by a signal, with the result NAME's exit status
expect_end() {  # name what
  e2e_wait_detached
  [ "$E2E_RC" -lt 128 ] || e2e_fail "$2 ended by signal $((E2E_RC - 128))"
  e2e_expect_eq "$E2E_RC" "$(e2e_result_number "$1")" "exit status of $2"
}
expect_game_started() {  # what
  games=$((games + 1))
  e2e_wait_game_run "$games" >/dev/null
  e2e_expect_eq "$(e2e_game_run_count)" "$games" "game starts after $1"
}
expect_no_game() { e2e_expect_eq "$(e2e_game_run_count)" "$games" "game starts after $1"; }
requested() { e2e_access_since | e2e_request_paths | grep -qxF -- "$1"; }
# the planted thing is still there: a folder, link, FIFO or device stays untouched
expect_planted() {  # kind path what
  case $1 in
    folder) [ -d "$2" ] && [ ! -L "$2" ] ;;
    link) [ -L "$2" ] && [ -d "$2" ] ;;
    fifo) [ -p "$2" ] ;;
    device) [ -L "$2" ] && [ -c "$2" ] ;;
  esac || e2e_fail "$3: the $1 at $2 was changed"
}
# what the launcher writes back itself replaces a FIFO or a link to a device;
# a folder (or a link to one) in the way keeps it from writing
expect_written_unless_folder() {  # kind path what
  case $1 in
    folder | link) expect_planted "$1" "$2" "$3" ;;
    *) [ -f "$2" ] && [ ! -L "$2" ] || e2e_fail "$3: $2 was not written back" ;;
  esac
}

# --- what each place gives -----------------------------------------------------------
check_url_config() {  # kind path what
  expect_end SUCCESS "$3"
  expect_game_started "$3"
  requested "GET /api/v1.3/zib/launcher" || e2e_fail "$3: the API was not asked"
  expect_written_unless_folder "$1" "$2" "$3"
}
check_journal() {
  expect_end SUCCESS "$3"
  expect_game_started "$3"
  e2e_expect_no_path "$E2E_TMP"
}
check_image_cache() {
  expect_end SUCCESS "$3"
  expect_game_started "$3"
  # asked for whole: no date was read from the cache
  e2e_access_since | e2e_stdin_has '^GET /cdn/resources/Launcher_bg\.bmp 200 [0-9]+ "[^"]*" "-" ' ||
    e2e_fail "$3: the image was not asked for without a date"
  e2e_expect_eq "$(cat "$E2E_GAME/windows/Launcher_bg.bmp")" BM-e2e-splash "$3: the image"
  expect_written_unless_folder "$1" "$2" "$3"
}
check_release_keys() {
  expect_end FAIL_TO_LOAD_REMOTE_VERSION "$3"
  expect_no_game "$3"
  # keys that cannot be read refuse every manifest: told as a refusal
  e2e_expect_grep 'could not be verified' "$E2E_RUN" "$3: message"
  ! e2e_access_since | e2e_request_paths | grep -q '\.zip$' || e2e_fail "$3: a package was fetched"
  expect_planted "$1" "$2" "$3"
}
check_launcher_record() {
  expect_end SUCCESS "$3"
  starts=$((starts + 1))  # the relaunched launcher starts the game
  expect_game_started "$3"
  requested "GET /cdn/launcher/linux/$E2E_LAUNCHER_VERSION/launcher-$E2E_LAUNCHER_VERSION.zip" ||
    e2e_fail "$3: the launcher was not installed again"
  e2e_expect_eq "$(e2e_record_version launcher)" "$E2E_LAUNCHER_VERSION" "$3: launcher record"
}
check_loader_record() {
  expect_end SUCCESS "$3"
  expect_game_started "$3"
  requested "GET /cdn/app_loader/linux/1.0.0/app_loader-1.0.0.zip" ||
    e2e_fail "$3: the game client was not installed again"
  e2e_expect_same_tree "$E2E_DIR/trees/loader-1.0.0" "$E2E_LOADER"
  expect_written_unless_folder "$1" "$2" "$3"
}
check_game_record() {
  expect_end SUCCESS "$3"
  expect_game_started "$3"
  requested "GET /cdn/app_game/linux/1.0.0/app_game-1.0.0.zip" ||
    e2e_fail "$3: the game was not installed again"
  e2e_expect_same_tree "$E2E_DIR/trees/game-1.0.0" "$E2E_GAME" app_game_version.json windows
  e2e_expect_eq "$(e2e_record_version app_game)" 1.0.0 "$3: game record"
}
check_loader_plist() {
  expect_end SUCCESS "$3"
  expect_game_started "$3"
  e2e_access_since | grep -q 'app_loader-1\.0\.0\.zip 206 ' ||
    e2e_fail "$3: the file's entry was not fetched by range"
  [ -f "$2" ] && [ ! -L "$2" ] || e2e_fail "$3: not repaired"
}
check_launcher_config() {
  starts=$((starts - 1))  # ended before telemetry started: no exit record
  expect_end USERCANCELED "$3"
  expect_no_game "$3"
  e2e_expect_grep "^File: $2\$" "$E2E_RUN" "$3: message names the file"
  [ -z "$(e2e_access_since)" ] || e2e_fail "$3: requests were made"
  expect_planted "$1" "$2" "$3"
}

# place check-function path
places=(
  "url_config check_url_config $E2E_APP/storage/.config/url_config.json"
  "journal check_journal $E2E_TMP/backup/.backup-journal"
  "image_cache check_image_cache $E2E_GAME/windows/Launcher_bg.bmp.cache"
  "release_keys check_release_keys $E2E_APP/Contents/Resources/release_keys.json"
  "launcher_record check_launcher_record $E2E_APP/Contents/Resources/launcher_version.json"
  "loader_record check_loader_record $E2E_APP/storage/app_loader_version.json"
  "game_record check_game_record $E2E_GAME/app_game_version.json"
  "loader_plist check_loader_plist $E2E_LOADER/Contents/Info.plist"
  "launcher_config check_launcher_config $E2E_APP/Contents/Resources/launcher_config.json"
)

n=0
for entry in "${places[@]}"; do
  read -r place check path <<<"$entry"
  for kind in folder link fifo device; do
    n=$((n + 1))
    what="$kind at $place"
    saved="$E2E_DIR/saved/$n"
    [ -e "$path" ] && cp -a "$path" "$saved"
    plant "$kind" "$path" "$n"
    e2e_mark_access
    e2e_run "$place.$kind"
    starts=$((starts + 1))
    "$check" "$kind" "$path" "$what"

    # repaired: what was there before (or nothing) is back, and the game starts
    rm -rf "$path"
    [ -e "$saved" ] && cp -a "$saved" "$path"
    e2e_mark_access
    e2e_run "$place.$kind.repaired"
    starts=$((starts + 1))
    expect_end SUCCESS "the start after the $what was repaired"
    expect_game_started "the start after the $what was repaired"
  done
done

# no start ended by an exception
e2e_wait_records launcher.exit "$starts"
! e2e_exit_results | grep -q BLACKSWAN || e2e_fail "a start ended with BLACKSWAN"
echo "small_files: ok"
