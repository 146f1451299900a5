#!/usr/bin/env bash
# First install of a large game package by the assembled launcher (headless)
# from nginx on loopback, against `curl -s URL | bsdtar -xf -` on the same
# package, runs interleaved (launcher, peer, launcher, peer, ...):
#   launcher: from exec to the game's start (the game client's run record),
#             a machine without the game (install and temporary folders gone);
#   peer:     the pipeline from its start to its end, into an empty folder.
# Peak memory is /usr/bin/time -v "Maximum resident set size" of each.
#
# The package (SIZE_MIB in all): half pseudo-random bytes (zip stores them),
# half base64 text (deflated to about 3/4), plus the usual small game files.
#
#   bench/e2e/first_install.sh [BUILD_DIR]      (default: build)
#   env: SIZE_MIB (1024), RUNS (5); TMPDIR: where the scratch machine lives
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export ZIB_SOURCE_DIR=${ZIB_SOURCE_DIR:-$(cd "$here/../.." && pwd)}
export ZIB_BUILD_DIR=$(cd "${1:-$ZIB_SOURCE_DIR/build}" && pwd)
SIZE_MIB=${SIZE_MIB:-1024}
RUNS=${RUNS:-5}
source "$ZIB_SOURCE_DIR/tests/e2e/lib.sh"
E2E_TIMEOUT=600
for tool in /usr/bin/time curl bsdtar; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
unset ZIB_LOG_LEVEL  # no debug file log: measure the launcher as players run it

e2e_setup first-install
e2e_publish_initial
e2e_run warmup
e2e_wait_game_run 1 >/dev/null

median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
spread() { sort -g | awk 'NR == 1 {lo=$1} {hi=$1} END {printf "%s..%s", lo, hi}'; }
peak_kib() { awk -F': ' '/Maximum resident set size/ {print $2}' "$1"; }

version=9.0.0
tree=$E2E_DIR/trees/game-$version
e2e_game_content "$tree" "$version"
half=$((SIZE_MIB / 2 * 1024 * 1024))
e2e_helper random-file "$tree/data/movie.bin" "$half"
e2e_helper random-file "$E2E_DIR/seed.bin" $((half / 4 * 3))
{ base64 -w 76 "$E2E_DIR/seed.bin" || true; } | head -c "$half" >"$tree/data/text.b64"
rm -f "$E2E_DIR/seed.bin"
e2e_publish app_game "$version" "$tree"
path=/cdn/app_game/linux/$version/app_game-$version.zip
size=$(stat -c %s "$E2E_DIR$path")
peer_dir=$E2E_DIR/peer

echo "== first install of $SIZE_MIB MiB unpacked ($((size / 1048576)) MiB package)," \
  "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-4s %14s %12s %14s %12s %7s\n' run "launcher s" "peak MB" "curl|bsdtar s" "peak MB" ratio
launcher_s=() peer_s=() launcher_rss=() peer_rss=() ratios=()
for run in $(seq "$RUNS"); do
  # the launcher: a machine without the game
  rm -rf "$E2E_GAME" "$E2E_TMP" "$peer_dir"
  sync
  runs=$(e2e_game_run_count)
  t0=$EPOCHREALTIME
  /usr/bin/time -v -o "$E2E_DIR/time.launcher" \
    "$E2E_APP/Contents/MacOS/ZIB.launcher" >"$E2E_DIR/runs/first-$run" 2>&1 ||
    e2e_fail "the launcher failed (run $run)"
  game=$(e2e_wait_game_run $((runs + 1)))
  game=${game##*/run.}
  a=$(awk -v a="$t0" -v g="${game%%.*}" 'BEGIN {printf "%.2f", g / 1e9 - a}')
  e2e_expect_eq "$(e2e_record_version app_game)" "$version" "installed game"

  # the peer: the same bytes through a pipe into an empty folder
  rm -rf "$E2E_GAME" "$E2E_TMP"
  mkdir -p "$peer_dir"
  sync
  t0=$EPOCHREALTIME
  /usr/bin/time -v -o "$E2E_DIR/time.peer" \
    sh -c "curl -s '$E2E_URL$path' | bsdtar -xf - -C '$peer_dir'"
  t1=$EPOCHREALTIME
  p=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')
  [ -f "$peer_dir/data/movie.bin" ] || e2e_fail "bsdtar did not unpack the package"

  la=$(peak_kib "$E2E_DIR/time.launcher") pe=$(peak_kib "$E2E_DIR/time.peer")
  ratio=$(awk -v a="$a" -v p="$p" 'BEGIN {printf "%.2f", a / p}')
  launcher_s+=("$a") peer_s+=("$p") launcher_rss+=("$la") peer_rss+=("$pe") ratios+=("$ratio")
  printf '%-4s %14s %12s %14s %12s %7s\n' "$run" "$a" "$((la / 1024))" "$p" "$((pe / 1024))" \
    "$ratio"
done
rm -rf "$peer_dir"
printf 'median launcher %s s (%s), curl|bsdtar %s s (%s), ratio %s (%s)\n' \
  "$(printf '%s\n' "${launcher_s[@]}" | median)" "$(printf '%s\n' "${launcher_s[@]}" | spread)" \
  "$(printf '%s\n' "${peer_s[@]}" | median)" "$(printf '%s\n' "${peer_s[@]}" | spread)" \
  "$(printf '%s\n' "${ratios[@]}" | median)" "$(printf '%s\n' "${ratios[@]}" | spread)"
printf 'median peak RSS launcher %s MB, curl|bsdtar %s MB\n' \
  "$(($(printf '%s\n' "${launcher_rss[@]}" | median | cut -d. -f1) / 1024))" \
  "$(($(printf '%s\n' "${peer_rss[@]}" | median | cut -d. -f1) / 1024))"
