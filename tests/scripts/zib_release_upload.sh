#!/usr/bin/env bash
# Black-box test of 'zib-release upload' with real rclone backends: a local
# folder remote and 'rclone serve webdav' on loopback (behind a proxy that
# records the headers each request carried). A reader polls the remote during
# a slowed upload and must never see a manifest naming a file that is not
# there; the remote ends equal to the CDN folder; a second upload sends
# nothing; a dry run changes nothing.
set -euo pipefail
. "$(dirname "$0")/lib/cli_checks.sh"
LIB="$(cd "$(dirname "$0")/lib" && pwd)"

BUILD="${ZIB_BUILD_DIR:?ZIB_BUILD_DIR must point at the build folder}"
ZR="$BUILD/bin/zib-release"
[ -x "$ZR" ] || { echo "FAIL: $ZR not built"; exit 1; }
command -v rclone >/dev/null || { echo "FAIL: rclone missing (scripts/setup installs it)"; exit 1; }

WORK="$(mktemp -d /tmp/zib-release-upload-XXXXXX)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
cd "$WORK"
export RCLONE_CONFIG="$WORK/rclone.conf"  # no publisher's remotes leak in
: >"$RCLONE_CONFIG"
export TMPDIR="$WORK/tmp"
mkdir "$TMPDIR"

# same_tree CDN REMOTE_DIR what: the remote holds exactly the CDN folder's
# files (hidden names left out), byte for byte.
same_tree() {
  local d
  d="$(diff -r -x '.*' "$1" "$2" 2>&1)" || fail "$3: remote differs from the CDN folder: $d"
}

# a snapshot of a folder: names, sizes, modification times
snapshot() { (cd "$1" && find . -printf '%p %s %T@\n' | sort); }

# wait_for FILE PATTERN: until FILE has a line matching PATTERN (60 s at most)
wait_for() {
  local deadline=$((SECONDS + 60))
  until grep -qE -- "$2" "$1" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || { echo "FAIL: '$2' never appeared in $1"; cat "$1"; exit 1; }
    sleep 0.02
  done
}

# ---- a signed CDN folder: version 1.0, then 1.1 with a 24 MB package
mkdir g1
head -c 24000000 /dev/urandom >g1/big.bin
echo one >g1/t.txt
cp -r g1 g2 && echo two >g2/t.txt && head -c 100000 /dev/urandom >g2/new.bin
"$ZR" keygen --out release.key >/dev/null
"$ZR" publish --component app_game --version 1.0 --new-dir g1 --cdn cdn --key release.key \
  --zip-level 0 >/dev/null 2>&1 || fail "publish 1.0"
printf 'user-agent: *\n' >cdn/robots.txt

# ---- failure paths first
expect 2 "--to is required" -- "$ZR" upload --cdn cdn
expect 2 "--cdn is required" -- "$ZR" upload --to somewhere
expect 2 "unknown option '--delete'" -- "$ZR" upload --cdn cdn --to x --delete
expect 2 "is not a rate" -- "$ZR" upload --cdn cdn --to x --bwlimit=-1
expect 1 "is not a folder" -- "$ZR" upload --cdn nothing-here --to x
expect 1 "no remote 'nosuch'" -- "$ZR" upload --cdn cdn --to nosuch:bucket
[ ! -e x ] || fail "a refused upload made its remote"
# a manifest naming a missing file: refused before anything is sent
cp -r cdn broken && rm broken/app_game/linux/1.0/app_game-1.0.zip
expect 1 "names app_game/linux/1.0/app_game-1.0.zip, which is missing; nothing was uploaded" -- \
  "$ZR" upload --cdn broken --to broken-remote
[ ! -e broken-remote ] || fail "a refused upload sent files"
# rclone failing (the remote is below a regular file): exit 1, rclone's reason shown
: >afile
expect 1 "step 1 .*rclone' failed .*no manifest on the remote was changed" -- "$ZR" upload --cdn cdn --to afile/sub
# a remote that looks like an option is still the remote
expect 0 "uploaded 5 file\\(s\\)" -- "$ZR" upload --cdn cdn --to=--dashed
[ -f ./--dashed/app_game/linux/manifest.json ] || fail "--to=--dashed was not taken as a folder"

# ---- dry run: lists each step's files, sends nothing
out="$("$ZR" upload --cdn cdn --to local --dry-run)" || fail "dry run failed: $out"
[ ! -e local ] || fail "a dry run made the remote"
grep -qF "the local backend ignores them" <<<"$out" || fail "dry run: no word on headers: $out"
python3 - "$out" <<'PY' || fail "dry run listing: see above"
import re, sys
out = sys.argv[1]
steps = {}
step = None
for line in out.splitlines():
    m = re.match(r"step (\d) of 3", line)
    if m:
        step = int(m.group(1))
    m = re.match(r"  would upload (.*)", line)
    if m:
        steps.setdefault(step, []).append(m.group(1))
want = {1: ["app_game/linux/1.0/app_game-1.0.index.json", "app_game/linux/1.0/app_game-1.0.zip"],
        2: ["app_game/linux/manifest.json.sig"],
        3: ["app_game/linux/manifest.json", "robots.txt"]}
assert steps == want, steps
assert "nothing was sent" in out, out
PY

# ---- local remote: first upload, then a second that sends nothing
expect 0 "uploaded 5 file\\(s\\)" -- "$ZR" upload --cdn cdn --to local
same_tree cdn local "local, 1.0"
before="$(snapshot local)"
out="$("$ZR" upload --cdn cdn --to local)" || fail "second upload failed: $out"
grep -qF "nothing to upload" <<<"$out" || fail "second upload: $out"
[ "$(snapshot local)" = "$before" ] || fail "second upload changed the remote"
out="$("$ZR" upload --cdn cdn --to local --dry-run)" || fail "dry run failed: $out"
grep -qF "nothing to upload" <<<"$out" || fail "dry run of an unchanged CDN: $out"
! grep -q "would upload app_game" <<<"$out" || fail "dry run of an unchanged CDN lists files: $out"

# ---- webdav remote behind the recording proxy
rclone serve webdav --addr 127.0.0.1:0 dav >serve.log 2>&1 &
PIDS+=($!)
wait_for serve.log 'started on http://127\.0\.0\.1:[0-9]+'
DAV_PORT="$(grep -oE '127\.0\.0\.1:[0-9]+' serve.log | head -1 | cut -d: -f2)"
python3 "$LIB/header_proxy.py" "$DAV_PORT" proxy.port headers.log &
PIDS+=($!)
wait_for proxy.port '^[0-9]+$'
PROXY=":webdav,url='http://127.0.0.1:$(cat proxy.port)':"
expect 0 "headers: Cache-Control sent with every upload; the webdav backend" -- \
  "$ZR" upload --cdn cdn --to "$PROXY"
same_tree cdn dav "webdav, 1.0"
out="$("$ZR" upload --cdn cdn --to "$PROXY")" || fail "second webdav upload failed: $out"
grep -qF "nothing to upload" <<<"$out" || fail "second webdav upload: $out"
# every PUT carried its step's Cache-Control
python3 - headers.log <<'PY' || fail "headers: see above"
import sys
puts = [l.split(" ", 2) for l in open(sys.argv[1]).read().splitlines() if l.startswith("PUT ")]
assert puts, "no PUT recorded"
for _, path, cache in puts:
    want = "public, max-age=31536000, immutable" if "/linux/1." in path else "no-cache"
    assert cache == want, (path, cache, want)
assert any("manifest.json.sig" in p for _, p, _ in puts), puts
PY

# ---- version 1.1 while a reader polls each remote; slowed to overlap
"$ZR" publish --component app_game --version 1.1 --new-dir g2 --from 1.0=g1 --cdn cdn \
  --key release.key --zip-level 0 >/dev/null 2>&1 || fail "publish 1.1"
# upload_watched NAME REMOTE READER_BASE: the upload at 12 MB/s with a reader
upload_watched() {
  local name="$1" remote="$2" base="$3"
  mkfifo "$name.ready"
  python3 "$LIB/upload_reader.py" "$base" "$name.ready" "$name.stop" >"$name.reader" &
  local reader=$!
  read -r -t 60 _ <"$name.ready" || fail "$name: reader never started"
  ZIB_RELEASE_PROGRESS_INTERVAL=0.5 "$ZR" upload --cdn cdn --to "$remote" --bwlimit 12M \
    >"$name.out" 2>&1 || fail "$name: upload failed: $(cat "$name.out")"
  : >"$name.stop"
  wait "$reader" || fail "$name: reader failed: $(cat "$name.reader")"
  python3 - "$name" "$(cat "$name.reader")" <<'PY' || fail "$name: reader: see above"
import json, sys
name, summary = sys.argv[1], json.loads(sys.argv[2])
assert not summary["violations"], summary
# the reader saw the old release during the upload and the new one after it
assert "1.0" in summary["seen"] and "1.1" in summary["seen"], summary
assert summary["polls"] >= 20, summary
print("%s: %d polls, saw %s, %d torn manifest read(s)" %
      (name, summary["polls"], summary["seen"], summary["torn"]))
PY
  # off a terminal: progress lines with bytes and files while step 1 runs
  grep -qE '^step 1: [0-9.]+ [KMG]?i?B of [0-9.]+ [KMG]?i?B, [0-9]+ of [0-9]+ file' "$name.out" ||
    fail "$name: no progress lines: $(cat "$name.out")"
  grep -qE '^uploaded 5 file\(s\)' "$name.out" || fail "$name: $(cat "$name.out")"
}
upload_watched local-1.1 local "$WORK/local"
same_tree cdn local "local, 1.1"
upload_watched dav-1.1 "$PROXY" "http://127.0.0.1:$DAV_PORT"
same_tree cdn dav "webdav, 1.1"
# files the new manifest no longer names stay on the remote (never deleted)
rm cdn/robots.txt
expect 0 "nothing to upload" -- "$ZR" upload --cdn cdn --to local
[ -f local/robots.txt ] || fail "an upload deleted a file on the remote"

finish zib_release_upload
