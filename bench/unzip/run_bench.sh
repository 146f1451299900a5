#!/usr/bin/env bash
# Unpacking benchmark: PatchApply::unzip (bench_unzip) against Info-ZIP unzip on
# the same package, a few hundred MiB in thousands of files, compressed and
# stored entries, folders and links, made by Info-ZIP zip. With --zip64 it also
# installs a package over 4 GiB (an entry over 4 GiB, entries placed beyond
# 4 GiB) and checks every byte.
#
#   bench/unzip/run_bench.sh BUILD_DIR [--zip64]
#
# BUILD_DIR holds bench/unzip/bench_unzip (configure with -DZIB_BUILD_BENCH=ON,
# Release). Work files go to $ZIB_BENCH_WORK (default /tmp/zib-bench-unzip);
# the ZIP64 run needs about 13 GiB free there. RUNS (default 5) runs of each
# tool, alternating; the median is reported.
set -euo pipefail

build=${1:?usage: run_bench.sh BUILD_DIR [--zip64]}
zip64=${2:-}
tool=$(cd "$build" && pwd)/bench/unzip/bench_unzip
work=${ZIB_BENCH_WORK:-/tmp/zib-bench-unzip}
runs=${RUNS:-5}
[ -x "$tool" ] || { echo "no $tool (build with -DZIB_BUILD_BENCH=ON)" >&2; exit 2; }
mkdir -p "$work"
work=$(cd "$work" && pwd)

now() { date +%s.%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a - b}'; }

package=$work/tree.zip
if [ ! -f "$package" ]; then
  echo "making the package..."
  rm -rf "$work/src"
  python3 - "$work/src" <<'EOF'
import os, random, sys
root = sys.argv[1]
rng = random.Random(20240501)
words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 9)))
         for _ in range(4000)]
dirs = ['data/%02d/%s' % (i % 40, rng.choice(words)) for i in range(120)]
for d in dirs:
    os.makedirs(os.path.join(root, d), exist_ok=True)
for i in range(3000):  # text-like, compresses about 3:1
    size = int(rng.expovariate(1 / 60000)) + 200
    text = ' '.join(rng.choice(words) for _ in range(size // 6))[:size]
    with open(os.path.join(root, rng.choice(dirs), 'f%04d.txt' % i), 'w') as f:
        f.write(text)
for i in range(600):  # already compressed media: stored
    size = int(rng.expovariate(1 / 250000)) + 1000
    with open(os.path.join(root, rng.choice(dirs), 'm%04d.bin' % i), 'wb') as f:
        f.write(rng.randbytes(size))
for i in range(40):
    d = rng.choice(dirs)
    os.symlink('../' + os.path.basename(d), os.path.join(root, d, 'link%02d' % i))
EOF
  (cd "$work/src" && zip -q -r -y -n .bin "$package" data)
  rm -rf "$work/src"
fi
entries=$(zipinfo -1 "$package" | wc -l)
unpacked=$(zipinfo -t "$package" | awk '{print $(NF-6)}')
echo "package: $(du -m "$package" | cut -f1) MiB, $entries entries, $unpacked bytes unpacked"

ours=(); theirs=()
for i in $(seq "$runs"); do
  rm -rf "$work/ours"; sync
  t0=$(now); "$tool" "$package" "$work/ours/" >/dev/null; t1=$(now)
  ours+=("$(minus "$t1" "$t0")")
  rm -rf "$work/theirs"; sync
  t0=$(now); unzip -q -o "$package" -d "$work/theirs"; t1=$(now)
  theirs+=("$(minus "$t1" "$t0")")
done
diff -r --no-dereference "$work/ours" "$work/theirs" >/dev/null &&
  echo "both outputs hold the same files, links and bytes"
rm -rf "$work/ours" "$work/theirs"
a=$(printf '%s\n' "${ours[@]}" | median)
b=$(printf '%s\n' "${theirs[@]}" | median)
echo "PatchApply::unzip: ${ours[*]} s (median $a s)"
echo "Info-ZIP unzip:    ${theirs[*]} s (median $b s)"
echo "speed relative to unzip: $(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", b / a}')x"

if [ "$zip64" = "--zip64" ]; then
  big=$work/zip64
  rm -rf "$big"; mkdir -p "$big/src/after"
  echo "making a package over 4 GiB..."
  # 4.2 GiB of a repeated 8 MiB random block, stored; small files after it sit
  # beyond 4 GiB in the package.
  python3 -c "
import random, sys
block = random.Random(7).randbytes(8 << 20)
with open(sys.argv[1], 'wb') as f:
    for _ in range(538): f.write(block)
" "$big/src/huge.bin"
  for i in $(seq 20); do echo "small file $i" > "$big/src/after/s$i.txt"; done
  (cd "$big/src" && zip -q -0 -r "$big/pkg64.zip" huge.bin after)
  echo "package: $(stat -c %s "$big/pkg64.zip") bytes"
  t0=$(now); "$tool" "$big/pkg64.zip" "$big/out/"; t1=$(now)
  echo "PatchApply::unzip of the ZIP64 package: $(minus "$t1" "$t0") s"
  cmp "$big/src/huge.bin" "$big/out/huge.bin" && diff -r "$big/src/after" "$big/out/after" &&
    echo "ZIP64 package installed: every byte matches"
  rm -rf "$big"
fi
