#!/usr/bin/env bash
# Hostile packages (zip-slip: "..", absolute names, entries through symbolic
# links) fail without writing anything outside the install directory.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1
e2e_setup zip_slip

e2e_publish_initial
e2e_run install
e2e_expect_eq "$E2E_RC" 0 "exit status of the installing start"
e2e_wait_game_run 1 >/dev/null
mkdir -p "$E2E_DIR/outside"

# hostile VERSION KIND ENTRY...: offers the package as the game's next version,
# KIND "from" (an incremental item for 1.0.0) or "full"
hostile() {
  local version=$1 kind=$2
  shift 2
  local folder=$E2E_CDN/app_game/linux/$version
  mkdir -p "$folder"
  e2e_helper hostile-zip "$folder/evil-$version.zip" "$@"
  local item
  item=$(printf '{"file": "evil-%s.zip", "size": %s, "type": "zip"}' "$version" \
    "$(stat -c %s "$folder/evil-$version.zip")")
  if [ "$kind" = full ]; then
    printf '{"update": {"name": "app_game", "version": "%s", "path": "{{currentPath}}/{{version}}", "full": %s, "from": {}}}\n' \
      "$version" "$item" >"$E2E_CDN/app_game/linux/manifest.json"
  else
    printf '{"update": {"name": "app_game", "version": "%s", "path": "{{currentPath}}/{{version}}", "from": {"1.0.0": %s}}}\n' \
      "$version" "$item" >"$E2E_CDN/app_game/linux/manifest.json"
  fi
}

# Nothing named escaped-* may exist anywhere but inside the game folder.
expect_nothing_outside() {
  local found
  found=$(find "$E2E_DIR" \( -name 'escaped-*' -o -path "$E2E_DIR/outside/*" \) \
    -not -path "$E2E_GAME/*" -not -path "$E2E_CDN/*" -print)
  [ -z "$found" ] || e2e_fail "$1 wrote outside the install directory: $found"
  e2e_expect_no_path "/tmp/escaped-abs-$E2E_NAME.txt"
}

up=../../../..  # from the game folder ($HOME/.local/share/ZIBKorrin) to $E2E_DIR
n=0
check_refused() {  # what
  n=$((n + 1))
  e2e_run "hostile$n"
  e2e_wait_records launcher.exit $((n + 1))
  local code
  code=$(e2e_exit_results | sed -n "$((n + 1))p")
  e2e_expect_eq "$code" FAIL_TO_UNZIP "launcher.exit result for $1"
  e2e_expect_eq "$E2E_RC" "$(e2e_result_number FAIL_TO_UNZIP)" "exit status after $1"
  e2e_expect_grep "^Code: $code\$" "$E2E_RUN" "message for $1"
  expect_nothing_outside "$1"
  e2e_expect_eq "$(e2e_game_run_count)" 1 "game starts after $1"
}

hostile 6.6.1 from "file:data/fine.txt" "file:$up/escaped-dotdot.txt"
check_refused "a '..' entry"
e2e_expect_eq "$(e2e_record_version app_game)" 1.0.0 "game record after a refused package"
e2e_expect_eq "$(cat "$E2E_GAME/version.txt")" "game 1.0.0" "installed game after a refused package"

hostile 6.6.2 from "file:$E2E_DIR/outside/escaped-abs.txt" "file:/tmp/escaped-abs-$E2E_NAME.txt"
check_refused "an absolute entry"

hostile 6.6.3 from "link:data/door=$up/outside" "file:data/door/escaped-link.txt"
check_refused "an entry through a relative link"

hostile 6.6.4 from "link:door=$E2E_DIR/outside" "file:door/escaped-abs-link.txt"
check_refused "an entry through an absolute link"

hostile 6.6.5 from "link:data=$E2E_DIR/outside" "file:data/escaped-replaced-folder.txt"
check_refused "a link replacing an installed folder"

hostile 6.6.6 full "file:bin/fine.txt" "file:$up/escaped-full.txt"
check_refused "a full package with a '..' entry"
[ -d "$E2E_GAME/windows" ] || e2e_fail "the kept folders were lost"
echo "zip_slip: ok"
