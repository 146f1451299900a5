#!/usr/bin/env bash
# Black-box test of zib-patch: arguments in; exit status, messages and trees out.
set -euo pipefail
. "$(dirname "$0")/lib/cli_checks.sh"

BUILD="${ZIB_BUILD_DIR:?ZIB_BUILD_DIR must point at the build folder}"
ZP="$BUILD/bin/zib-patch"
[ -x "$ZP" ] || { echo "FAIL: $ZP not built"; exit 1; }

WORK="$(mktemp -d /tmp/zib-patch-cli-XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

tree_sum() { (cd "$1" && find . -printf '%p %y %m %l\n' | sort && find . -type f -print0 | sort -z | xargs -0 -r sha256sum); }

mkdir -p old/bin old/gone new/bin new/added
head -c 2000000 /dev/urandom > old/data.bin
cp old/data.bin new/data.bin
printf 'patched' | dd of=new/data.bin bs=1 seek=4096 conv=notrunc status=none
echo 'echo v1' > old/bin/run.sh
echo 'echo v2' > new/bin/run.sh
chmod 755 new/bin/run.sh
echo bye > old/gone/file
echo hi > new/added/file
ln -s data.bin new/current

# usage and bad input
expect 0 "usage:" -- "$ZP" --help
expect 0 "zib-patch apply PATCH DIR" -- "$ZP" --help
expect 0 "^zib-patch [0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$" -- "$ZP" --version
# a usage error is the error and a hint, two lines, not the whole help
expect 2 "^Try 'zib-patch --help' for usage\.$" -- "$ZP" apply only-one
[ "$("$ZP" apply only-one 2>&1 | wc -l)" = 2 ] || fail "a usage error printed more than two lines"
expect 2 "no command" -- "$ZP"
expect 2 "unknown command" -- "$ZP" frobnicate
expect 2 "create needs" -- "$ZP" create old new
expect 2 "must be 1..22" -- "$ZP" create old new out.zp --level 99
expect 2 "unknown option" -- "$ZP" create old new out.zp --fast
expect 1 "cannot open folder" -- "$ZP" create missing new out.zp
[ ! -e out.zp ] || fail "a failed create left out.zp"
expect 1 "cannot open" -- "$ZP" apply missing.zp old
expect 1 "not an acceptable" -- "$ZP" info old/data.bin

# create, info, apply, apply again
expect 0 "wrote 'p.zp'" -- "$ZP" create old new p.zp --level 19
expect 0 "data.bin +change file delta" -- "$ZP" info p.zp
expect 0 "current +add symlink -> data.bin" -- "$ZP" info p.zp
expect 0 "gone +remove dir" -- "$ZP" info p.zp
cp -a old target
expect 0 "now holds the new version" -- "$ZP" apply p.zp target
[ "$(tree_sum target)" = "$(tree_sum new)" ] || fail "applied tree differs from new"
expect 3 "already holds the new version" -- "$ZP" apply p.zp target

# failures leave the target as it was
cp -a old wrong
echo 'echo local edit' > wrong/bin/run.sh
before="$(tree_sum wrong)"
expect 1 "does not hold the version" -- "$ZP" apply p.zp wrong
[ "$(tree_sum wrong)" = "$before" ] || fail "failed apply changed the tree"

head -c 500 p.zp > cut.zp
rm -rf target2 && cp -a old target2
before="$(tree_sum target2)"
expect 1 "damaged or truncated" -- "$ZP" apply cut.zp target2
[ "$(tree_sum target2)" = "$before" ] || fail "truncated patch changed the tree"

# format 5: a program whose addresses moved is made as a difference
expect 2 "must be 1, 2, 3, 4 or 5" -- "$ZP" create old new out.zp --format 6
expect 0 "4 x the larger tree" -- "$ZP" --help
mkdir -p pold pnew
python3 - pold/prog pnew/prog <<'PY'
import os, struct, sys
n = 200000  # 16-byte instructions: 12 bytes of code, a 32-bit address
code = os.urandom(12 * n)
def build(shift_from, shift):
    out = bytearray()
    for k in range(n):
        out += code[12 * k:12 * k + 12]
        out += struct.pack('<I', 0x400000 + 16 * k + (shift if k >= shift_from else 0))
    return out
open(sys.argv[1], 'wb').write(build(n, 0))
new = build(n // 2, 0x340)
new[16 * (n // 2):16 * (n // 2)] = os.urandom(0x340)
open(sys.argv[2], 'wb').write(new)
PY
head -c 8000000 /dev/urandom > pold/assets.pak
cp pold/assets.pak pnew/assets.pak
for at in 100000 3000000 7000000; do
  printf 'edited' | dd of=pnew/assets.pak bs=1 seek=$at conv=notrunc status=none
done
for k in $(seq 1 30); do head -c $((2000 + k * 300)) /dev/urandom > pold/m$k.py; done
cp -a pold/m*.py pnew/ && echo '# v2' >> pnew/m3.py
expect 0 "format 5.*[1-9] large files made as a difference" -- "$ZP" create pold pnew p5.zp --format 5
expect 0 "prog +change file difference" -- "$ZP" info p5.zp
expect 0 "format [1-3]\b.*0 large files made as a difference" -- "$ZP" create pold pnew p3.zp
[ "$(stat -c %s p5.zp)" -lt "$(stat -c %s p3.zp)" ] || fail "the difference did not make the patch smaller"
cp -a pold ptarget
expect 0 "now holds the new version" -- "$ZP" apply p5.zp ptarget
[ "$(tree_sum ptarget)" = "$(tree_sum pnew)" ] || fail "applied format 5 tree differs from new"

# the same trees give the same patch bytes, whatever the thread count
expect 0 "wrote" -- "$ZP" create pold pnew p5-1.zp --format 5 --threads 1
expect 0 "wrote" -- "$ZP" create pold pnew p5-7.zp --format 5 --threads 7
cmp -s p5.zp p5-1.zp || fail "patches made with 1 and all threads differ"
cmp -s p5.zp p5-7.zp || fail "patches made with 7 and all threads differ"

# memory: at most 4 x the larger tree + 256 MiB (generous: the build needs far less)
larger_kib=$(( $(du -sk --apparent-size pnew | cut -f1) ))
[ "$(du -sk --apparent-size pold | cut -f1)" -gt "$larger_kib" ] && larger_kib=$(du -sk --apparent-size pold | cut -f1)
for format in 3 4 5; do
  /usr/bin/time -v "$ZP" create pold pnew pm.zp --format $format 2> time.txt >/dev/null ||
    fail "create --format $format under time failed: $(cat time.txt)"
  peak_kib=$(sed -n 's/^\s*Maximum resident set size (kbytes): //p' time.txt)
  [ -n "$peak_kib" ] && [ "$peak_kib" -le $((4 * larger_kib + 256 * 1024)) ] ||
    fail "create --format $format peaked at ${peak_kib:-?} KiB, over 4 x $larger_kib KiB + 256 MiB"
done

finish "zib-patch CLI"
