#!/usr/bin/env bash
# What checking a signed release costs: a start that installs a SIZE_MIB
# package (stored ZIP of random data) on a machine without the game, with the
# bundle's release keys and a signed manifest (the package hashed while it
# downloads), against the same start without keys and an unsigned manifest.
# The two alternate run by run (the order flips every run); figures per mode:
# the package transfer's throughput from nginx's own $request_time and byte
# count, and the wall time of the whole start (download, hash check, unpack).
#
#   bench/e2e/signed_download.sh [BUILD_DIR]       (default: build)
#   env: SIZE_MIB (1024), RUNS (7); TMPDIR: where the scratch machine lives
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export ZIB_SOURCE_DIR=${ZIB_SOURCE_DIR:-$(cd "$here/../.." && pwd)}
export ZIB_BUILD_DIR=$(cd "${1:-$ZIB_SOURCE_DIR/build}" && pwd)
SIZE_MIB=${SIZE_MIB:-1024}
RUNS=${RUNS:-7}
source "$ZIB_SOURCE_DIR/tests/e2e/lib.sh"
E2E_TIMEOUT=600
unset ZIB_LOG_LEVEL  # no debug file log: measure the launcher as players run it

e2e_setup bench_signed
trees=$E2E_DIR/trees
M=$E2E_CDN/app_game/linux/manifest.json
"$E2E_RELEASE" keygen --out "$E2E_DIR/release.key" >/dev/null
"$E2E_RELEASE" keys --public "$E2E_DIR/release.key" --out "$E2E_DIR/release_keys.json" >/dev/null
key=(--key "$E2E_DIR/release.key")

e2e_launcher_tree "$trees/launcher-$E2E_LAUNCHER_VERSION" "$E2E_LAUNCHER_VERSION"
e2e_publish launcher "$E2E_LAUNCHER_VERSION" "$trees/launcher-$E2E_LAUNCHER_VERSION" "${key[@]}"
e2e_game_client "$trees/loader-1.0.0" 1.0.0
e2e_publish app_loader 1.0.0 "$trees/loader-1.0.0" "${key[@]}"

# one game tree, published as a signed and as an unsigned version
tree=$trees/game
e2e_game_content "$tree" 9.0.0
e2e_helper random-file "$tree/data/movie.bin" $((SIZE_MIB * 1024 * 1024))
E2E_ZIP_LEVEL=0 e2e_publish app_game 9.1.0 "$tree" "${key[@]}"
cp "$M" "$E2E_DIR/signed.json" && cp "$M.sig" "$E2E_DIR/signed.json.sig"
E2E_ZIP_LEVEL=0 e2e_publish app_game 9.2.0 "$tree"
cp "$M" "$E2E_DIR/unsigned.json"
rm -rf "$tree"

mode() {  # signed|unsigned: the bundle's keys and the served manifest
  if [ "$1" = signed ]; then
    cp "$E2E_DIR/release_keys.json" "$E2E_APP/Contents/Resources/release_keys.json"
    cp "$E2E_DIR/signed.json" "$M" && cp "$E2E_DIR/signed.json.sig" "$M.sig"
  else
    rm -f "$E2E_APP/Contents/Resources/release_keys.json" "$M.sig"
    cp "$E2E_DIR/unsigned.json" "$M"
  fi
}
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
spread() { sort -g | awk 'NR == 1 {lo=$1} {hi=$1} END {print lo "-" hi}'; }

mode unsigned
e2e_run warmup
e2e_wait_game_run 1 >/dev/null
starts=1

echo "== launcher $(e2e_record_version launcher), ${SIZE_MIB} MiB package, $(nproc) cores," \
  "load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-4s %-9s %10s %9s\n' run mode "MB/s" "wall s"
declare -A mbs walls
for run in $(seq "$RUNS"); do
  order=(unsigned signed)
  [ $((run % 2)) = 0 ] && order=(signed unsigned)
  for m in "${order[@]}"; do
    mode "$m"
    version=9.1.0
    [ "$m" = unsigned ] && version=9.2.0
    path=/cdn/app_game/linux/$version/app_game-$version.zip
    size=$(stat -c %s "$E2E_DIR$path")
    rm -rf "$E2E_GAME" "$E2E_TMP"
    sync
    e2e_mark_access
    t0=$EPOCHREALTIME
    e2e_run "$m-$run"
    t1=$EPOCHREALTIME
    starts=$((starts + 1))
    e2e_wait_game_run "$starts" >/dev/null
    e2e_expect_eq "$(e2e_record_version app_game)" "$version" "installed game ($m)"
    read -r bytes seconds < <(e2e_access_since | awk -v p="$path" '$2 == p {
        n = split($0, f, " "); print $4, f[n-1] }' | tail -n 1)
    [ "$bytes" = "$size" ] || e2e_fail "the launcher got $bytes of $size bytes ($m)"
    if [ "$m" = signed ]; then
      e2e_access_since | e2e_stdin_has 'manifest\.json\.sig' || e2e_fail "no signature check"
    fi
    rate=$(awk -v b="$bytes" -v s="$seconds" 'BEGIN {printf "%.0f", b / s / 1e6}')
    wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')
    mbs[$m]+="$rate "
    walls[$m]+="$wall "
    printf '%-4s %-9s %10s %9s\n' "$run" "$m" "$rate" "$wall"
  done
done

for m in unsigned signed; do
  printf '%-9s download MB/s median %s (spread %s), wall s median %s (spread %s)\n' "$m" \
    "$(tr ' ' '\n' <<<"${mbs[$m]}" | grep . | median)" "$(tr ' ' '\n' <<<"${mbs[$m]}" | grep . | spread)" \
    "$(tr ' ' '\n' <<<"${walls[$m]}" | grep . | median)" "$(tr ' ' '\n' <<<"${walls[$m]}" | grep . | spread)"
done
u=$(tr ' ' '\n' <<<"${walls[unsigned]}" | grep . | median)
s=$(tr ' ' '\n' <<<"${walls[signed]}" | grep . | median)
ur=$(tr ' ' '\n' <<<"${mbs[unsigned]}" | grep . | median)
sr=$(tr ' ' '\n' <<<"${mbs[signed]}" | grep . | median)
awk -v u="$u" -v s="$s" -v ur="$ur" -v sr="$sr" 'BEGIN {
  printf "signed / unsigned: download throughput %.3f, start wall time %.3f\n", sr / ur, s / u }'
