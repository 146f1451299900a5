#!/usr/bin/env bash
# Progress of a patch build as zib-release reports it: off a terminal one line
# per report with the share of the new tree read, the bytes read and the patch
# bytes written, growing from report to report; on a terminal one line
# rewritten in place with the same figures. The tree has many files, so the
# figures move while the build runs.
set -euo pipefail
. "$(dirname "$0")/lib/cli_checks.sh"

BUILD="${ZIB_BUILD_DIR:?ZIB_BUILD_DIR must point at the build folder}"
ZR="$BUILD/bin/zib-release"
[ -x "$ZR" ] || { echo "FAIL: $ZR not built"; exit 1; }

WORK="$(mktemp -d /tmp/zib-release-progress-XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

# 96 files of text-like bytes (base64 of random), each version unrelated to the
# one before, so every file is compressed for real
mkdir -p old new
for i in $(seq -w 1 96); do
  head -c 393216 /dev/urandom | base64 -w 0 >"old/asset$i.txt"
  head -c 393216 /dev/urandom | base64 -w 0 >"new/asset$i.txt"
done
total_mib=$(du -b --apparent-size -s new | awk '{printf "%.1f", $1 / 1048576}')

# ---- off a terminal: a line per report, the figures growing
ZIB_RELEASE_PROGRESS_INTERVAL=0.05 "$ZR" publish --component app_game --version 2.0 --new-dir new \
  --from 1.0=old --cdn cdn --zip-level 0 --level 12 >log.out 2>log.err || fail "publish: $(cat log.err)"
line_re="^patch from 1.0: ([0-9]+)% \(([0-9.]+ [KMG]?i?B) of $total_mib MiB read\), ([0-9.]+ [KMG]?i?B) written, [0-9]+ s elapsed$"
grep -E "$line_re" log.err >reports.txt || true
[ "$(wc -l <reports.txt)" -ge 3 ] || fail "expected progress lines with a share, got: $(cat log.err)"
grep -qvE "^patch from 1.0: 0% " reports.txt || fail "no report after the first file: $(cat reports.txt)"
python3 - reports.txt <<'PY' || fail "the figures shrank or broke their bounds: $(cat reports.txt)"
import re, sys
units = {"B": 1, "KiB": 1024, "MiB": 1024 ** 2, "GiB": 1024 ** 3}
def size(text):
    number, unit = text.split()
    return float(number) * units[unit]
last = (-1, -1.0, -1.0)
for line in open(sys.argv[1]):
    m = re.match(r"patch from 1\.0: (\d+)% \((\S+ \S+) of \S+ MiB read\), (\S+ \S+) written", line)
    now = (int(m.group(1)), size(m.group(2)), size(m.group(3)))
    # the printed sizes are rounded to 0.1 of their unit
    if now[0] > 100 or now[0] < last[0] or now[1] < last[1] * 0.95 or now[2] < last[2] * 0.95:
        sys.exit(1)
    last = now
PY
grep -qE "^patch from 1.0: [0-9]+ added, [0-9]+ changed, [0-9]+ removed, [0-9]+ other; .* \([0-9.]+ s\)$" log.err ||
  fail "no closing line of the patch step: $(cat log.err)"
! grep -q $'\r' log.err || fail "terminal redraws off a terminal"

# ---- on a terminal: one line, rewritten with the same figures (the pty turns
# each line end into \r\n: a redraw is a \r not followed by \n)
script -qec "'$ZR' publish --component app_game --version 2.1 --new-dir new --from 1.0=old \
  --cdn cdn --zip-level 0 --level 12 --force-incremental >/dev/null" /dev/null >tty.out ||
  fail "publish on a terminal: $(cat -v tty.out)"
redraws=$(sed 's/\r$//' tty.out | tr '\r' '\n' |
  grep -cE "^patch from 1.0 +. [0-9]+% \([0-9.]+ [KMG]?i?B of $total_mib MiB read\), [0-9.]+ [KMG]?i?B written, [0-9]+ s"$'\x1b\\[K$' || true)
[ "$redraws" -ge 1 ] || fail "no redrawn progress line on a terminal: $(cat -v tty.out)"
! grep -qE "^patch from 1.0: " tty.out || fail "report lines on a terminal: $(cat -v tty.out)"

finish "zib-release progress"
