#!/usr/bin/env bash
# PatchApply::unzip (bench_unzip) against `bsdtar -xf` on five packages:
#   large   1 GiB in 4 files, deflated (zip -6): half random, half text-like
#   large-stored  the same files, stored (zip -0)
#   small   50,000 small files in 500 folders, deflated (about 200 MiB unpacked)
#   small-stored  the same files, stored (zip -0)
#   stored  one 1 GiB file of random bytes, stored (zip -0)
# each on all cores and pinned to one core (`taskset -c 0` for both tools).
# The runs alternate (ours, bsdtar, ours, ...), each into an empty folder
# after `sync`; medians and the spread (lowest-highest) are printed.
#
# Neither tool syncs: both are timed as they are ("unzip", "bsdtar"). An
# installer must have the files on disk before it records the new version, so
# each round also times unzip followed by the installer's one flush of the
# destination's file system (`bench_unzip --flush`, a syncfs) and bsdtar
# followed by `sync -f` of its destination (the same flush).
#
#   bench/unzip/vs_bsdtar.sh BUILD_DIR
#
# RUNS (default 5), ZIB_BENCH_WORK (default /tmp/zib-bench-unzip; needs about
# 8 GiB free), CASES (default "large large-stored small small-stored stored"),
# CORES (default "all one").
set -euo pipefail

build=${1:?usage: vs_bsdtar.sh BUILD_DIR}
tool=$(cd "$build" && pwd)/bench/unzip/bench_unzip
work=${ZIB_BENCH_WORK:-/tmp/zib-bench-unzip}
runs=${RUNS:-5}
cases=${CASES:-large large-stored small small-stored stored}
cores=${CORES:-all one}
[ -x "$tool" ] || { echo "no $tool (build with -DZIB_BUILD_BENCH=ON)" >&2; exit 2; }
mkdir -p "$work"
work=$(cd "$work" && pwd)

now() { date +%s.%N; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a - b}'; }
# "median (lowest-highest)" of the numbers on stdin
summary() { sort -n | awk '{a[NR]=$1} END {printf "%.2f (%.2f-%.2f)", a[int((NR+1)/2)], a[1], a[NR]}'; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

make_package() {
  local name=$1 package=$work/$1.zip src=$work/src-$1
  [ -f "$package" ] && return
  echo "making the $name package..." >&2
  rm -rf "$src"; mkdir -p "$src"
  case $name in
    large|large-stored)
      python3 - "$src" <<'EOF'
import os, random, sys
rng = random.Random(19)
words = [bytes(rng.choice(b'abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 9)))
         for _ in range(4000)]
text = b' '.join(rng.choice(words) for _ in range(200000))[:1 << 20]
for f in range(4):
    with open(os.path.join(sys.argv[1], 'pack%d.pak' % f), 'wb') as out:
        for block in range(256):  # 256 MiB: 1 MiB pieces, random and text-like
            if block % 2: out.write(rng.randbytes(1 << 20))
            else:
                at = rng.randrange(1 << 19)
                out.write(text[at:] + text[:at])
EOF
      level=-6; [ "$name" = large-stored ] && level=-0
      (cd "$src" && zip -q "$level" "$package" ./*.pak) ;;
    small|small-stored)
      python3 - "$src" <<'EOF'
import os, random, sys
rng = random.Random(23)
words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 9)))
         for _ in range(4000)]
for i in range(50000):
    d = os.path.join(sys.argv[1], 'data', '%03d' % (i % 500))
    os.makedirs(d, exist_ok=True)
    size = int(rng.expovariate(1 / 4000)) + 50
    with open(os.path.join(d, 'f%05d.txt' % i), 'w') as f:
        f.write(' '.join(rng.choice(words) for _ in range(size // 6))[:size])
EOF
      level=-6; [ "$name" = small-stored ] && level=-0
      (cd "$src" && zip -q -r "$level" "$package" data) ;;
    stored)
      head -c $((1 << 30)) /dev/urandom > "$src/blob.bin"
      (cd "$src" && zip -q -0 "$package" blob.bin) ;;
  esac
  rm -rf "$src"
}

run_pinned() {  # run_pinned all|one COMMAND...
  if [ "$1" = one ]; then shift; taskset -c 0 "$@"; else shift; "$@"; fi
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "bsdtar: $(bsdtar --version | head -1)"
for name in $cases; do
  make_package "$name"
  package=$work/$name.zip
  echo "== $name: $(du -m "$package" | cut -f1) MiB package, $(zipinfo -1 "$package" | wc -l) entries"
  for mode in $cores; do
    ours=(); flushed=(); theirs=(); synced=()
    for i in $(seq "$runs"); do
      rm -rf "$work/ours"; sync
      t0=$(now); run_pinned "$mode" "$tool" "$package" "$work/ours/" >/dev/null; t1=$(now)
      ours+=("$(minus "$t1" "$t0")")
      rm -rf "$work/ours"; sync
      t0=$(now); run_pinned "$mode" "$tool" --flush "$package" "$work/ours/" >/dev/null; t1=$(now)
      flushed+=("$(minus "$t1" "$t0")")
      rm -rf "$work/theirs"; mkdir -p "$work/theirs"; sync
      t0=$(now); run_pinned "$mode" bsdtar -xf "$package" -C "$work/theirs"; t1=$(now)
      theirs+=("$(minus "$t1" "$t0")")
      rm -rf "$work/theirs"; mkdir -p "$work/theirs"; sync
      t0=$(now)
      run_pinned "$mode" bsdtar -xf "$package" -C "$work/theirs"
      run_pinned "$mode" sync -f "$work/theirs"
      t1=$(now)
      synced+=("$(minus "$t1" "$t0")")
    done
    diff -r --no-dereference "$work/ours" "$work/theirs" >/dev/null ||
      { echo "outputs differ" >&2; exit 1; }
    rm -rf "$work/ours" "$work/theirs"
    a=$(printf '%s\n' "${ours[@]}" | median)
    f=$(printf '%s\n' "${flushed[@]}" | median)
    b=$(printf '%s\n' "${theirs[@]}" | median)
    c=$(printf '%s\n' "${synced[@]}" | median)
    printf '%-7s %-4s unzip %s | bsdtar %s | bsdtar/unzip %.2fx || unzip+flush %s | bsdtar+sync %s | (bsdtar+sync)/(unzip+flush) %.2fx\n' \
      "$name" "$mode" "$(printf '%s\n' "${ours[@]}" | summary)" \
      "$(printf '%s\n' "${theirs[@]}" | summary)" "$(awk -v a="$a" -v b="$b" 'BEGIN {print b / a}')" \
      "$(printf '%s\n' "${flushed[@]}" | summary)" "$(printf '%s\n' "${synced[@]}" | summary)" \
      "$(awk -v f="$f" -v c="$c" 'BEGIN {print c / f}')"
    echo "  unzip: ${ours[*]}"
    echo "  unzip+flush: ${flushed[*]}"
    echo "  bsdtar: ${theirs[*]}"
    echo "  bsdtar+sync: ${synced[*]}"
  done
done
