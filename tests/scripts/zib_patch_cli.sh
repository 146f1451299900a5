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

finish "zib-patch CLI"
