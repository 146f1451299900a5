#!/usr/bin/env bash
# End-to-end figures of the assembled launcher (headless) against nginx, on the
# machine of tests/e2e/lib.sh:
#   1. CDN download of a large package by the launcher against curl from the
#      same nginx (throughput from nginx's own $request_time and byte count);
#   2. peak memory (/usr/bin/time -v "Maximum resident set size") of a whole
#      start that installs a SMALL_MIB and a SIZE_MIB package;
#   3. wall time of an up-to-date start: plain nginx, then with LAG_MS added
#      (by a slow server behind nginx) to the URL configuration and the three
#      manifests, then to every request.
#
#   bench/e2e/run_bench.sh [BUILD_DIR]      (default: build)
#   env: SIZE_MIB (1024), SMALL_MIB (256), RUNS (3), STARTS (7, 0: no start timing),
#        LAG_MS (200); TMPDIR: where the scratch machine lives (default /tmp)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export ZIB_SOURCE_DIR=${ZIB_SOURCE_DIR:-$(cd "$here/../.." && pwd)}
export ZIB_BUILD_DIR=$(cd "${1:-$ZIB_SOURCE_DIR/build}" && pwd)
SIZE_MIB=${SIZE_MIB:-1024}
SMALL_MIB=${SMALL_MIB:-256}
RUNS=${RUNS:-3}
STARTS=${STARTS:-7}
LAG_MS=${LAG_MS:-200}
source "$ZIB_SOURCE_DIR/tests/e2e/lib.sh"
E2E_TIMEOUT=600
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (package time)" >&2; exit 1; }
command -v curl >/dev/null || { echo "needs curl" >&2; exit 1; }
unset ZIB_LOG_LEVEL  # no debug file log: measure the launcher as players run it

e2e_setup bench
trees=$E2E_DIR/trees
e2e_publish_initial
e2e_run warmup
e2e_wait_game_run 1 >/dev/null

median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

# The package request's "bytes seconds" in the access log lines since the mark.
package_transfer() {  # path agent-pattern
  e2e_access_since | awk -v p="$1" -v a="$2" '$2 == p && $0 ~ a {
    n = split($0, f, " "); print $4, f[n-1] }' | tail -n 1
}

echo "== launcher $(e2e_record_version launcher), $(curl --version | sed -n 1p | cut -d' ' -f1-2)," \
  "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %-4s %14s %14s %8s %12s %10s\n' package run "launcher MB/s" "curl MB/s" ratio \
  "peak RSS" "wall"

for mib in "$SMALL_MIB" "$SIZE_MIB"; do
  version=9.$mib.0
  tree=$trees/game-$version
  e2e_game_content "$tree" "$version"
  e2e_helper random-file "$tree/data/movie.bin" $((mib * 1024 * 1024))
  E2E_ZIP_LEVEL=0 e2e_publish app_game "$version" "$tree"
  rm -rf "$tree"
  path=/cdn/app_game/linux/$version/app_game-$version.zip
  size=$(stat -c %s "$E2E_DIR$path")
  ratios=() rss=()
  for run in $(seq "$RUNS"); do
    # a machine without the game: the whole package is fetched and unpacked
    rm -rf "$E2E_GAME" "$E2E_TMP"
    sync  # each transfer starts without the previous one's writeback
    e2e_mark_access
    /usr/bin/time -f '%M %e' -o "$E2E_DIR/time.out" \
      "$E2E_APP/Contents/MacOS/ZIB.launcher" >"$E2E_DIR/runs/bench-$mib-$run" 2>&1
    read -r peak wall <"$E2E_DIR/time.out"
    read -r bytes seconds < <(package_transfer "$path" ZIB.Launcher)
    [ "$bytes" = "$size" ] || e2e_fail "the launcher got $bytes of $size bytes"
    e2e_expect_eq "$(e2e_record_version app_game)" "$version" "installed game"

    sync
    e2e_mark_access
    curl -sS -o "$E2E_DIR/curl.zip" "$E2E_URL$path"
    read -r cbytes cseconds < <(package_transfer "$path" curl/)
    rm -f "$E2E_DIR/curl.zip"
    [ "$cbytes" = "$size" ] || e2e_fail "curl got $cbytes of $size bytes"

    mbs=$(awk -v b="$bytes" -v s="$seconds" 'BEGIN {printf "%.0f", b / s / 1e6}')
    cmbs=$(awk -v b="$cbytes" -v s="$cseconds" 'BEGIN {printf "%.0f", b / s / 1e6}')
    ratio=$(awk -v a="$seconds" -v c="$cseconds" 'BEGIN {printf "%.2f", c / a}')
    ratios+=("$ratio")
    rss+=("$peak")
    printf '%-10s %-4s %14s %14s %8s %9s MB %8ss\n' "$mib MiB" "$run" "$mbs" "$cmbs" "$ratio" \
      "$((peak / 1024))" "$wall"
  done
  printf '%-10s median ratio %s, median peak RSS %s MB\n' "$mib MiB" \
    "$(printf '%s\n' "${ratios[@]}" | median)" \
    "$(($(printf '%s\n' "${rss[@]}" | median | cut -d. -f1) / 1024))"
done

# --- up-to-date starts: to the game's start (its record is named by the
# time it was written) and to the launcher's exit
up_to_date_starts() {  # label
  local games=() exits=() t0 t1 i runs game
  for i in $(seq "$STARTS"); do
    runs=$(e2e_game_run_count)
    t0=$EPOCHREALTIME
    e2e_run "uptodate-$i"
    t1=$EPOCHREALTIME
    [ "$E2E_RC" = 0 ] || e2e_fail "up-to-date start failed"
    game=$(e2e_wait_game_run $((runs + 1)))
    game=${game##*/run.}
    games+=("$(awk -v a="$t0" -v g="${game%%.*}" 'BEGIN {printf "%.0f", (g / 1e9 - a) * 1000}')")
    exits+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.0f", (b - a) * 1000}')")
  done
  printf '%-46s game started %5s ms, exited %5s ms   (game: %s)\n' "$1" \
    "$(printf '%s\n' "${games[@]}" | median)" "$(printf '%s\n' "${exits[@]}" | median)" \
    "${games[*]}"
}

lag_server() {  # path regex
  "$E2E_PYTHON" "$E2E_HELPER" lag-server "$E2E_LAG_PORT" "$E2E_DIR" "$LAG_MS" "$1" \
    >"$E2E_DIR/lag.out" 2>&1 &
  LAG_PID=$!
  E2E_PIDS+=("$LAG_PID")
  _e2e_wait_for 10 _e2e_accepts "$E2E_LAG_PORT" "$LAG_PID" || e2e_fail "the slow server did not start"
}

[ "$STARTS" -gt 0 ] || exit 0
echo "== up-to-date start, from exec ($STARTS starts each, medians)"
up_to_date_starts "nginx on loopback"

lag_server '/v1\.3/|manifest\.json$'
e2e_set_api_config "$E2E_URL/api-lag" "$E2E_URL/cdn-lag"
e2e_run switch  # saves the slow servers' configuration for the next starts
e2e_wait_game_run $(($(e2e_game_run_count))) >/dev/null
up_to_date_starts "+${LAG_MS} ms on URL configuration and manifests"
kill "$LAG_PID" && wait "$LAG_PID" 2>/dev/null || true

lag_server '.'
up_to_date_starts "+${LAG_MS} ms on every request"

e2e_mark_access
e2e_run last
echo "== requests of one up-to-date start (+${LAG_MS} ms each), from the first: start, end (ms)"
e2e_access_since | grep -v '^POST /rum' | awk '{
    n = split($0, f, " "); split($2, p, "?")
    start[NR] = f[n] - f[n-1]; end[NR] = f[n]; path[NR] = p[1]
    if (NR == 1 || start[NR] < first) first = start[NR]
  } END {
    for (i = 1; i <= NR; i++)
      printf "    %5.0f %5.0f  %s\n", (start[i] - first) * 1000, (end[i] - first) * 1000, path[i]
  }'
