#!/usr/bin/env bash
# Bytes and time of `ZIB.launcher --repair` against the full package, on the
# machine of tests/e2e/lib.sh (nginx on loopback, headless launcher).
#
# The game (SIZE_MIB in all): FILES files of pseudo-random bytes (zip stores
# them) and as much base64 text (deflated to about 3/4). For each count in
# DAMAGED, that many files are damaged (every other one deleted, the rest
# overwritten), then repaired by ranges (/cdn) and once more from a server
# that ignores Range (/cdn-norange: the full package). Bytes are nginx's
# $body_bytes_sent of the repair's requests; time is the command's wall time.
#
#   bench/repair/run_bench.sh [BUILD_DIR]      (default: build)
#   env: SIZE_MIB (256), FILES (64), DAMAGED ("1 3 10"); TMPDIR: the scratch machine
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export ZIB_SOURCE_DIR=${ZIB_SOURCE_DIR:-$(cd "$here/../.." && pwd)}
export ZIB_BUILD_DIR=$(cd "${1:-$ZIB_SOURCE_DIR/build}" && pwd)
SIZE_MIB=${SIZE_MIB:-256}
FILES=${FILES:-64}
DAMAGED=${DAMAGED:-"1 3 10"}
source "$ZIB_SOURCE_DIR/tests/e2e/lib.sh"
E2E_TIMEOUT=600
unset ZIB_LOG_LEVEL  # no debug file log: measure the launcher as players run it

e2e_setup bench-repair
trees=$E2E_DIR/trees
game=$trees/game-1.0.0
e2e_launcher_tree "$trees/launcher-$E2E_LAUNCHER_VERSION" "$E2E_LAUNCHER_VERSION"
e2e_publish launcher "$E2E_LAUNCHER_VERSION" "$trees/launcher-$E2E_LAUNCHER_VERSION"
e2e_game_client "$trees/loader-1.0.0" 1.0.0
e2e_publish app_loader 1.0.0 "$trees/loader-1.0.0"
e2e_game_content "$game" 1.0.0
mkdir -p "$game/data/bin" "$game/data/text"
each=$((SIZE_MIB * 1024 * 1024 / 2 / FILES))
for i in $(seq 1 "$FILES"); do
  head -c "$each" /dev/urandom >"$game/data/bin/file$i.bin"
  head -c $((each * 3 / 4)) /dev/urandom | base64 -w 76 >"$game/data/text/file$i.txt"
done
e2e_publish app_game 1.0.0 "$game"
package=$E2E_CDN/app_game/linux/1.0.0/app_game-1.0.0.zip
package_bytes=$(stat -c %s "$package")
e2e_run install
[ "$E2E_RC" = 0 ] || e2e_fail "install"

served() { e2e_access_since | awk '{ total += $4 } END { print total + 0 }'; }
damage() {  # count
  local i
  for i in $(seq 1 "$1"); do
    if [ $((i % 2)) = 1 ]; then rm -f "$E2E_GAME/data/bin/file$i.bin"
    else head -c 1000 /dev/urandom >"$E2E_GAME/data/text/file$i.txt"; fi
  done
}
repair() {  # cdn-location name
  e2e_set_api_config "$E2E_URL/api" "$E2E_URL/$1"
  e2e_mark_access
  local start end
  start=$(date +%s.%N)
  e2e_run "$2" --repair
  end=$(date +%s.%N)
  [ "$E2E_RC" = 0 ] || e2e_fail "--repair ($2)"
  e2e_expect_same_tree "$game" "$E2E_GAME" app_game_version.json windows
  echo "$(served) $(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
}

printf 'package: %s bytes (%s MiB game, %s files of %s bytes each kind)\n' "$package_bytes" \
  "$SIZE_MIB" "$FILES" "$each"
printf '| damaged | by ranges: bytes | time s | full package: bytes | time s | ranges/full |\n'
printf '|---|---|---|---|---|---|\n'
for n in $DAMAGED; do
  damage "$n"
  read -r rb rt < <(repair cdn "ranges-$n")
  damage "$n"
  read -r fb ft < <(repair cdn-norange "full-$n")
  printf '| %s | %s | %.2f | %s | %.2f | %.4f |\n' "$n" "$rb" "$rt" "$fb" "$ft" \
    "$(awk -v a="$rb" -v b="$fb" 'BEGIN { print a / b }')"
done
