#!/usr/bin/env bash
# How long the launcher keeps running after it started the game, on an
# up-to-date start (nothing to install), on the machine of tests/e2e/lib.sh
# (nginx on loopback, the local telemetry collector behind it). Per start:
# the game's start (the time its start record names) to the launcher's exit
# (the foreground launcher process returning); also exec to the game's start.
#
#   bench/e2e/exit_after_start.sh [BUILD_DIR]        (default: build)
#   env: STARTS (15); BASE_LAUNCHER: another ZIB.launcher executable, run in
#        turn with this build's (A B A B) in the same installed bundle
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export ZIB_SOURCE_DIR=${ZIB_SOURCE_DIR:-$(cd "$here/../.." && pwd)}
export ZIB_BUILD_DIR=$(cd "${1:-$ZIB_SOURCE_DIR/build}" && pwd)
STARTS=${STARTS:-15}
BASE_LAUNCHER=${BASE_LAUNCHER:-}
source "$ZIB_SOURCE_DIR/tests/e2e/lib.sh"
unset ZIB_LOG_LEVEL  # no debug file log: measure the launcher as players run it

e2e_setup bench-exit
e2e_publish_initial
e2e_run warmup
e2e_wait_game_run 1 >/dev/null

exe=$E2E_APP/Contents/MacOS/ZIB.launcher
cp "$exe" "$E2E_DIR/launcher.new"
[ -z "$BASE_LAUNCHER" ] || cp "$BASE_LAUNCHER" "$E2E_DIR/launcher.base"

# median, then min and max, of the numbers on standard input
stats() {
  sort -g | awk '{v[NR]=$1} END {
    m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2
    printf "median %5.0f ms  (min %.0f, max %.0f, n %d)", m, v[1], v[NR], NR }'
}

# One up-to-date start of `variant`; prints "to-game after-game" in ms.
one_start() {  # variant
  local runs t0 t1 game
  cp "$E2E_DIR/launcher.$1" "$exe"
  runs=$(e2e_game_run_count)
  t0=$EPOCHREALTIME
  "$exe" >"$E2E_DIR/runs/exit-$1" 2>&1 || e2e_fail "up-to-date start failed ($1)"
  t1=$EPOCHREALTIME
  game=$(e2e_wait_game_run $((runs + 1)))
  game=${game##*/run.}
  awk -v a="$t0" -v b="$t1" -v g="${game%%.*}" \
    'BEGIN {printf "%.1f %.1f\n", (g / 1e9 - a) * 1000, (b - g / 1e9) * 1000}'
}

variants=(new)
[ -z "$BASE_LAUNCHER" ] || variants=(base new)
echo "== launcher exit after the game's start, up-to-date start, $STARTS starts per variant," \
  "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
for i in $(seq "$STARTS"); do
  for v in "${variants[@]}"; do
    one_start "$v" >>"$E2E_DIR/times.$v"
  done
done
cp "$E2E_DIR/launcher.new" "$exe"
for v in "${variants[@]}"; do
  printf '%-5s exec to game: %s\n' "$v" "$(cut -d' ' -f1 "$E2E_DIR/times.$v" | stats)"
  printf '%-5s game to exit: %s\n' "$v" "$(cut -d' ' -f2 "$E2E_DIR/times.$v" | stats)"
done
