#!/usr/bin/env bash
# What the start-up quick check costs an up-to-date start of a game of FILES
# installed files, on the machine of tests/e2e/lib.sh (nginx on loopback, the
# assembled launcher, headless). The game is published with its file index and
# installed by one start; then up-to-date starts take turns:
#   kept  the kept index and its compact form beside the game's version record
#         (every start after an install): loaded, and every indexed entry stat'ed
#   json  the kept JSON index alone (its compact form moved aside): the JSON is
#         parsed instead
#   none  no kept index (both moved aside): no quick check at all
# Per start: exec to the game's start (the time its start record names). The
# start-up cost of the check is kept minus none.
#
#   bench/verify/startup.sh [BUILD_DIR]        (default: build)
#   env: FILES (50000), STARTS (9 per variant); TMPDIR: where the machine lives
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export ZIB_SOURCE_DIR=${ZIB_SOURCE_DIR:-$(cd "$here/../.." && pwd)}
export ZIB_BUILD_DIR=$(cd "${1:-$ZIB_SOURCE_DIR/build}" && pwd)
FILES=${FILES:-50000}
STARTS=${STARTS:-9}
source "$ZIB_SOURCE_DIR/tests/e2e/lib.sh"
E2E_TIMEOUT=600
unset ZIB_LOG_LEVEL  # no debug file log: measure the launcher as players run it

e2e_setup bench-startup
# FILES small files (1 to 4 KiB) in folders of 200, beside the usual game files
"$E2E_PYTHON" - "$E2E_DIR/trees/game-1.0.0/many" "$FILES" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(42)
for i in range(count):
    folder = os.path.join(root, "d%d" % (i // 200))
    if i % 200 == 0:
        os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%d.bin" % i), "wb") as f:
        f.write(rng.randbytes(1024 + rng.randrange(3 * 1024)))
PY
e2e_publish_initial
e2e_run install
e2e_expect_eq "$E2E_RC" 0 "exit status of the installing start"
e2e_wait_game_run 1 >/dev/null
json=$E2E_GAME/app_game_version.json.index.json
compact=$E2E_GAME/app_game_version.json.index.bin
e2e_expect_file "$json"
e2e_expect_file "$compact"
mkdir -p "$E2E_DIR/aside"

exe=$E2E_APP/Contents/MacOS/ZIB.launcher

# median, then min and max, of the numbers on standard input
stats() {
  sort -g | awk '{v[NR]=$1} END {
    m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2
    printf "median %6.1f ms  (min %.1f, max %.1f, n %d)", m, v[1], v[NR], NR }'
}
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

# One up-to-date start with the kept index as `variant` has it; prints exec to
# the game's start in ms.
one_start() {  # variant
  local runs t0 game
  case $1 in
    json) mv "$compact" "$E2E_DIR/aside/" ;;
    none) mv "$compact" "$json" "$E2E_DIR/aside/" ;;
  esac
  runs=$(e2e_game_run_count)
  t0=$EPOCHREALTIME
  "$exe" >"$E2E_DIR/runs/start-$1" 2>&1 || e2e_fail "up-to-date start failed ($1)"
  game=$(e2e_wait_game_run $((runs + 1)))
  game=${game##*/run.}
  case $1 in
    json) mv "$E2E_DIR/aside/${compact##*/}" "$compact" ;;
    none) mv "$E2E_DIR/aside/${compact##*/}" "$compact" && mv "$E2E_DIR/aside/${json##*/}" "$json" ;;
  esac
  awk -v a="$t0" -v g="${game%%.*}" 'BEGIN {printf "%.1f\n", (g / 1e9 - a) * 1000}'
}

# one untimed start of each: the page cache holds the tree and the launcher
for v in kept json none; do one_start "$v" >/dev/null; done
echo "== up-to-date start with $FILES installed files, $STARTS starts per variant," \
  "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
for i in $(seq "$STARTS"); do
  for v in kept none json; do one_start "$v" >>"$E2E_DIR/times.$v"; done
done
for v in kept json none; do
  printf '%-4s exec to game: %s\n' "$v" "$(stats <"$E2E_DIR/times.$v")"
done
awk -v k="$(median <"$E2E_DIR/times.kept")" -v n="$(median <"$E2E_DIR/times.none")" \
  'BEGIN {printf "kept - none (the quick check at start-up): %.1f ms of medians\n", k - n}'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
