#!/usr/bin/env bash
# Black-box test of zib-release: arguments in; exit status, messages, packages,
# manifests and URL configurations out. Packages are read back with Info-ZIP
# unzip and zib-patch, the manifest with python3.
set -euo pipefail
. "$(dirname "$0")/lib/cli_checks.sh"

BUILD="${ZIB_BUILD_DIR:?ZIB_BUILD_DIR must point at the build folder}"
ZR="$BUILD/bin/zib-release"
ZP="$BUILD/bin/zib-patch"
[ -x "$ZR" ] || { echo "FAIL: $ZR not built"; exit 1; }
[ -x "$ZP" ] || { echo "FAIL: $ZP not built"; exit 1; }

WORK="$(mktemp -d /tmp/zib-release-cli-XXXXXX)"
trap 'chmod -R u+w "$WORK" 2>/dev/null; rm -rf "$WORK"' EXIT
cd "$WORK"

# Everything a player's copy must match: paths, types, modes, link targets,
# contents, and (when asked) the modification times of files and folders.
tree_sum() {
  (
    cd "$1"
    find . -mindepth 1 -printf '%p %y %m %l\n' | sort
    find . -type f -print0 | sort -z | xargs -0 -r sha256sum
    if [ "${2:-}" = times ]; then
      find . -mindepth 1 ! -type l -print0 | sort -z | xargs -0 -r stat -c '%n %Y'
    fi
  )
}

same_tree() { # same_tree WANT GOT [times] -- what
  local a b
  a="$(tree_sum "$1" "${3:-}")"
  b="$(tree_sum "$2" "${3:-}")"
  [ "$a" = "$b" ] || fail "$4: '$2' differs from '$1': $(diff <(echo "$a") <(echo "$b") | head -20)"
}

unpack() { rm -rf "$2" && mkdir "$2" && unzip -q "$1" -d "$2"; }

# manifest_check FILE COMPONENT VERSION CDN [FROM...]: the manifest parses, has
# the fields the launcher reads, and every item resolves (the launcher's path
# rule, with the request path of the URL configuration) to a file of its size.
manifest_check() {
  python3 - "$@" <<'PY' || fail "manifest $1: see above"
import json, os, sys
path, component, version, cdn = sys.argv[1:5]
wanted_from = sys.argv[5:]
doc = json.load(open(path))
u = doc["update"]
assert u["name"] == component, u["name"]
assert u["version"] == version, u["version"]
request = "/%s/{{os}}/manifest.json" % component
current = os.path.dirname(request.replace("{{os}}", "linux")).rstrip("/")
resolved = u["path"].replace("{{currentPath}}", current).replace("{{version}}", u["version"])
resolved = resolved.rstrip("/") + "/" if resolved.rstrip("/") else ""
assert os.path.realpath(cdn + request.replace("{{os}}", "linux")) == os.path.realpath(path)
def check(item, want_type):
    assert isinstance(item["size"], int) and item["size"] > 0, item
    assert item["type"] == want_type, item
    local = cdn + resolved + item["file"]
    assert os.path.getsize(local) == item["size"], (local, item)
    assert os.path.dirname(local).endswith("/linux/" + version), local
check(u["full"], "zip")
assert sorted(u.get("from", {})) == sorted(w.split(":")[0] for w in wanted_from), u.get("from")
for w in wanted_from:
    v, t = w.split(":")
    check(u["from"][v], t)
PY
}

# ---- version folders
mkdir -p g1/data/sub g1/bin g1/ro g1/empty.d
head -c 3000000 /dev/urandom > g1/data/big.bin
seq 1 200000 > g1/data/text.txt
echo 'echo hi' > g1/bin/run.sh && chmod 755 g1/bin/run.sh
echo old > g1/data/sub/gone.txt
echo keep > g1/ro/f && chmod 444 g1/ro/f && chmod 555 g1/ro
chmod 700 g1/empty.d
: > g1/empty.txt
echo x > "g1/ünï code.txt"
ln -s ../data/big.bin g1/bin/big
ln -s data g1/data.link
touch -d '2021-03-04 05:06:07' g1/data/text.txt
cp -a g1 g2
chmod 755 g2/ro
printf 'patched' | dd of=g2/data/big.bin bs=1 seek=4096 conv=notrunc status=none
rm g2/data/sub/gone.txt
echo new > g2/data/sub/new.txt
chmod 600 g2/empty.txt
ln -sfn text.txt g2/bin/big
chmod 555 g2/ro
cp -a g1 g3 # no removals since g1: a ZIP item can carry it
echo changed >> g3/data/text.txt
echo added > g3/added.txt
chmod 750 g3/bin/run.sh
ln -sfn data/text.txt g3/data.link

# ---- usage and bad command lines: status 2, nothing written
expect 0 "usage:" -- "$ZR" --help
expect 0 "^zib-release [0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$" -- "$ZR" --version
# a usage error is the error and a hint at the right help, two lines
expect 2 "^Try 'zib-release --help' for usage\.$" -- "$ZR" frobnicate
expect 2 "^Try 'zib-release publish --help' for usage\.$" -- "$ZR" publish --bogus
expect 2 "^Try 'zib-release url-config --help' for usage\.$" -- "$ZR" url-config --bogus
[ "$("$ZR" publish --bogus 2>&1 | wc -l)" = 2 ] || fail "a usage error printed more than two lines"
expect 0 "Contents/MacOS/Korrin" -- "$ZR" publish --help
expect 0 "v1.3/zib/launcher" -- "$ZR" url-config --help
expect 2 "no command" -- "$ZR"
expect 2 "unknown command" -- "$ZR" frobnicate
P=(publish --component app_game --new-dir g1 --cdn cdn)
expect 2 "--version is required" -- "$ZR" "${P[@]}"
expect 2 "--cdn is required" -- "$ZR" publish --component app_game --version 1.0.0 --new-dir g1
expect 2 "must be launcher, app_loader or app_game" -- "$ZR" publish --component game \
  --version 1 --new-dir g1 --cdn cdn
expect 2 "not a valid version" -- "$ZR" "${P[@]}" --version ../1.0
expect 2 "not a valid version" -- "$ZR" "${P[@]}" --version 1.0 --from a/b=g1
expect 2 "OLDVER=OLDDIR" -- "$ZR" "${P[@]}" --version 1.1 --from 1.0
expect 2 "twice" -- "$ZR" "${P[@]}" --version 1.1 --from 1.0=g1 --from 1.0=g2
expect 2 "the version being published" -- "$ZR" "${P[@]}" --version 1.0 --from 1.0=g1
expect 2 "--level must be" -- "$ZR" "${P[@]}" --version 1.0 --level 99
expect 2 "--zip-level must be" -- "$ZR" "${P[@]}" --version 1.0 --zip-level x
expect 2 "patch or zip" -- "$ZR" "${P[@]}" --version 1.0 --incremental bsdiff
expect 2 "unknown option" -- "$ZR" "${P[@]}" --version 1.0 --fast
expect 2 "given twice" -- "$ZR" "${P[@]}" --version 1.0 --version 1.1
[ ! -e cdn ] || fail "a refused command line wrote the CDN folder"

# ---- bad version folders: status 1, the CDN folder keeps what it had
expect 1 "is not a folder" -- "$ZR" publish --component app_game --version 1.0 \
  --new-dir missing --cdn cdn
mkdir -p esc && ln -s /etc/passwd esc/passwd
expect 1 "leaves the version folder" -- "$ZR" publish --component app_game --version 1.0 \
  --new-dir esc --cdn cdn
mkdir -p esc2/a && ln -s ../../x esc2/a/up
expect 1 "leaves the version folder" -- "$ZR" publish --component app_game --version 1.0 \
  --new-dir esc2 --cdn cdn
mkdir -p esc3/data && ln -s data/../data esc3/again
expect 1 "climbs after a name" -- "$ZR" publish --component app_game --version 1.0 \
  --new-dir esc3 --cdn cdn
mkdir -p fifo && mkfifo fifo/pipe
expect 1 "neither a file" -- "$ZR" publish --component app_game --version 1.0 \
  --new-dir fifo --cdn cdn
mkdir -p reserved && echo '{}' > reserved/app_game_version.json
expect 1 "keeps for itself" -- "$ZR" publish --component app_game --version 1.0 \
  --new-dir reserved --cdn cdn
mkdir -p emptydir
expect 1 "is empty" -- "$ZR" publish --component app_game --version 1.0 \
  --new-dir emptydir --cdn cdn

# ---- full package of the game: unzips to the version folder (modes, links, times)
expect 0 "published app_game 1.0.0" -- "$ZR" publish --component app_game --version 1.0.0 \
  --new-dir g1 --cdn cdn
M=cdn/app_game/linux/manifest.json
[ -f "$M" ] || fail "no manifest at $M"
manifest_check "$M" app_game 1.0.0 "$WORK/cdn"
unpack cdn/app_game/linux/1.0.0/app_game-1.0.0.zip u1
same_tree g1 u1 times "full package 1.0.0"
origins="$(zipinfo -v cdn/app_game/linux/1.0.0/app_game-1.0.0.zip |
  sed -n 's/.*file system or operating system of origin: *//p' | sort -u)"
[ "$origins" = "Unix" ] || fail "entries are not all marked as made on Unix: $origins"

expect 1 "published before" -- "$ZR" publish --component app_game --version 1.0.0 \
  --new-dir g2 --cdn cdn
manifest_check "$M" app_game 1.0.0 "$WORK/cdn"

# ---- 2.0.0 with a binary patch from 1.0.0 (files removed, links changed)
expect 0 "from 1.0.0" -- "$ZR" publish --component app_game --version 2.0.0 --new-dir g2 \
  --from 1.0.0=g1 --cdn cdn --level 3
manifest_check "$M" app_game 2.0.0 "$WORK/cdn" 1.0.0:rtp
unpack cdn/app_game/linux/2.0.0/app_game-2.0.0.zip u2
same_tree g2 u2 times "full package 2.0.0"
rm -rf p2 && cp -a g1 p2
expect 0 "now holds the new version" -- "$ZP" apply \
  cdn/app_game/linux/2.0.0/app_game-1.0.0-to-2.0.0.rtp p2
same_tree g2 p2 "" "patch 1.0.0 -> 2.0.0"

# ---- ZIP items: refused when something was removed; otherwise they carry the changes
before="$(cat "$M")"
expect 1 "cannot delete.*data/sub/gone.txt" -- "$ZR" publish --component app_game \
  --version 2.0.1 --new-dir g2 --from 1.0.0=g1 --cdn cdn --incremental zip
[ "$(cat "$M")" = "$before" ] || fail "a refused publish changed the manifest"
[ ! -e cdn/app_game/linux/2.0.1 ] || fail "a refused publish left a version folder"
expect 0 "from 1.0.0" -- "$ZR" publish --component app_game --version 3.0.0 --new-dir g3 \
  --from 1.0.0=g1 --cdn cdn --incremental zip --zip-level 1
manifest_check "$M" app_game 3.0.0 "$WORK/cdn" 1.0.0:zip
Z=cdn/app_game/linux/3.0.0/app_game-1.0.0-to-3.0.0.zip
listed="$(zipinfo -1 "$Z" | sort | tr '\n' ' ')"
[ "$listed" = "added.txt bin/run.sh data.link data/text.txt " ] ||
  fail "the ZIP item holds more or less than the changes: $listed"
rm -rf z3 && cp -a g1 z3 && unzip -q -o "$Z" -d z3
same_tree g3 z3 "" "ZIP item 1.0.0 -> 3.0.0"

# ---- --force replaces a published version in one step
expect 0 "published app_game 3.0.0" -- "$ZR" publish --component app_game --version 3.0.0 \
  --new-dir g3 --cdn cdn --force
manifest_check "$M" app_game 3.0.0 "$WORK/cdn"
[ "$(ls cdn/app_game/linux/3.0.0 | tr '\n' ' ')" = "app_game-3.0.0.index.json app_game-3.0.0.zip " ] ||
  fail "--force kept old items"

# ---- a failure while writing leaves no trace: the file size limit stops the full package
before="$(cat "$M")"
status=0
(trap '' XFSZ && ulimit -f 1024 && "$ZR" publish --component app_game --version 4.0.0 \
  --new-dir g1 --cdn cdn) >out.txt 2>&1 || status=$?
[ "$status" = 1 ] || fail "a failed write exited $status: $(cat out.txt)"
grep -q "cannot" out.txt || fail "a failed write gave no reason: $(cat out.txt)"
[ "$(cat "$M")" = "$before" ] || fail "a failed publish changed the manifest"
leftovers="$(find cdn -name '*staging*' -o -name '*.tmp-*' -o -name 4.0.0)"
[ -z "$leftovers" ] || fail "a failed publish left files behind: $leftovers"

# ---- ZIP64: 70000 entries outgrow the 16-bit entry count of a plain ZIP
mkdir -p many
(cd many && for d in $(seq 1 70); do mkdir "d$d" && (cd "d$d" && seq 1 1000 | xargs touch); done)
echo '#!/bin/sh' > many/d1/1 && chmod 755 many/d1/1
expect 0 "published app_game 1" -- "$ZR" publish --component app_game --version 1 \
  --new-dir many --cdn cdn-many
MZ=cdn-many/app_game/linux/1/app_game-1.zip
expect 0 "No errors" -- unzip -tq "$MZ"
python3 - "$MZ" <<'PY' || fail "ZIP64 package: see above"
import sys, zipfile
entries = zipfile.ZipFile(sys.argv[1]).infolist()
assert len(entries) == 70070, len(entries)
assert all(e.create_system == 3 for e in entries), "an entry is not marked as made on Unix"
mode = {e.filename: e.external_attr >> 16 for e in entries}
assert mode["d1/1"] == 0o100755 and mode["d1/"] == 0o40755, (oct(mode["d1/1"]), oct(mode["d1/"]))
PY

# ---- ZIP64: an entry over 4 GiB (a sparse file of zeros, deflated to a few MiB)
mkdir -p big
truncate -s 4300000000 big/zeros.bin && chmod 755 big/zeros.bin
echo small > big/z.txt
expect 0 "published app_game 1" -- "$ZR" publish --component app_game --version 1 \
  --new-dir big --cdn cdn-big --zip-level 1
python3 - cdn-big/app_game/linux/1/app_game-1.zip <<'PY' || fail "ZIP64 entry: see above"
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
info = {e.filename: e for e in z.infolist()}
big = info["zeros.bin"]
assert big.file_size == 4300000000, big.file_size
assert big.create_system == 3 and big.external_attr >> 16 == 0o100755, (
    big.create_system, oct(big.external_attr >> 16))
assert z.read("z.txt") == b"small\n"
with z.open("zeros.bin") as f:
    assert f.read(1 << 20) == bytes(1 << 20)
PY

# ---- the launcher: a bundle whose package root holds Contents/
mkdir -p L1/Contents/MacOS L1/Contents/Resources/configs
printf '#!/bin/sh\necho launcher\n' > L1/Contents/MacOS/ZIB.launcher
chmod 755 L1/Contents/MacOS/ZIB.launcher
cp L1/Contents/MacOS/ZIB.launcher L1/Contents/Resources/respawner
printf '<plist version="1.0"><dict><key>CFBundleExecutable</key><string>ZIB.launcher</string></dict></plist>\n' \
  > L1/Contents/Info.plist
echo 'patch library' > L1/Contents/MacOS/libexpapply.so
echo '{"config": {"brandId": "zib"}}' > L1/Contents/Resources/launcher_config.json
echo '{}' > L1/Contents/Resources/url_config.json
echo '{"update": {"name": "launcher", "version": "0.9.0"}}' \
  > L1/Contents/Resources/launcher_version.json
cp -a L1 L2
echo '{"update": {"name": "launcher", "version": "1.0.0"}}' \
  > L2/Contents/Resources/launcher_version.json
echo more >> L2/Contents/MacOS/ZIB.launcher
expect 1 "names version '0.9.0', not '1.0.0'" -- "$ZR" publish --component launcher \
  --version 1.0.0 --new-dir L1 --cdn cdn
mkdir -p L3 && cp -a L2/Contents L3/ && mkdir L3/storage
expect 1 "beside Contents" -- "$ZR" publish --component launcher --version 1.0.0 \
  --new-dir L3 --cdn cdn
expect 1 "names version" -- "$ZR" publish --component launcher --version 1.0.0 \
  --new-dir L2 --from 0.8.0=L1 --cdn cdn
# a file the launcher reads, loads or starts that is missing or no regular file:
# refused, the file named, nothing published
bad_launcher() { # bad_launcher PATTERN -- shell commands run in a copy of L2
  local pattern="$1"
  shift 2
  rm -rf LB && cp -a L2 LB
  (cd LB && eval "$*") || fail "cannot spoil the launcher tree: $*"
  expect 1 "$pattern" -- "$ZR" publish --component launcher --version 1.0.0 --new-dir LB --cdn cdn
  [ -z "$(find cdn/launcher ! -type d 2>/dev/null)" ] ||
    fail "a refused launcher tree ($*) was published: $(find cdn/launcher ! -type d)"
}
bad_launcher "'LB/Contents/Resources/release_keys.json' is a folder, not a regular file" -- \
  mkdir -p Contents/Resources/release_keys.json
bad_launcher "'LB/Contents/Info.plist' is a folder, not a regular file" -- \
  'rm Contents/Info.plist && mkdir Contents/Info.plist'
bad_launcher "'LB/Contents/MacOS/libexpapply.so' is a symbolic link, not a regular file" -- \
  'mv Contents/MacOS/libexpapply.so Contents/lib.so && ln -s ../lib.so Contents/MacOS/libexpapply.so'
bad_launcher "'LB/Contents/MacOS/ZIB.launcher' is a symbolic link" -- \
  'mv Contents/MacOS/ZIB.launcher Contents/MacOS/real && ln -s real Contents/MacOS/ZIB.launcher'
bad_launcher "'LB/Contents/Resources' is a symbolic link, not a folder" -- \
  'mv Contents/Resources Contents/Res && ln -s Res Contents/Resources'
bad_launcher "'LB/Contents/Resources/url_config.json' is missing" -- \
  rm Contents/Resources/url_config.json
bad_launcher "names no executable" -- "echo '<plist/>' > Contents/Info.plist"
rm -rf LB
expect 0 "published launcher 1.0.0" -- "$ZR" publish --component launcher --version 1.0.0 \
  --new-dir L2 --from 0.9.0=L1 --cdn cdn
manifest_check cdn/launcher/linux/manifest.json launcher 1.0.0 "$WORK/cdn" 0.9.0:rtp
roots="$(zipinfo -1 cdn/launcher/linux/1.0.0/launcher-1.0.0.zip | cut -d/ -f1 | sort -u)"
[ "$roots" = "Contents" ] || fail "the launcher package root holds '$roots', not Contents"
unpack cdn/launcher/linux/1.0.0/launcher-1.0.0.zip uL
same_tree L2 uL times "launcher package"

# ---- the app loader: the game client bundle's content
mkdir -p K1/Contents/MacOS K1/Contents/Resources
echo 'not executable' > K1/Contents/MacOS/Korrin
expect 1 "Contents/MacOS/Korrin" -- "$ZR" publish --component app_loader --version 1 \
  --new-dir K1 --cdn cdn
chmod 755 K1/Contents/MacOS/Korrin
expect 1 "CFBundleExecutable" -- "$ZR" publish --component app_loader --version 1 \
  --new-dir K1 --cdn cdn
printf '<plist version="1.0"><dict><key>CFBundleExecutable</key><string>Game</string></dict></plist>\n' \
  > K1/Contents/Info.plist
expect 1 "CFBundleExecutable" -- "$ZR" publish --component app_loader --version 1 \
  --new-dir K1 --cdn cdn
printf '<plist version="1.0"><dict><key>CFBundleExecutable</key><string>Korrin</string></dict></plist>\n' \
  > K1/Contents/Info.plist
ln -s MacOS/Korrin K1/Contents/current
expect 0 "published app_loader 1" -- "$ZR" publish --component app_loader --version 1 \
  --new-dir K1 --cdn cdn
manifest_check cdn/app_loader/linux/manifest.json app_loader 1 "$WORK/cdn"
unpack cdn/app_loader/linux/1/app_loader-1.zip uK
same_tree K1 uK times "app loader package"

# ---- url_config.json
U=(url-config --api http://127.0.0.1:8080/api/ --cdn http://127.0.0.1:8080/cdn)
expect 2 "--out is required" -- "$ZR" "${U[@]}"
expect 2 "--api is required" -- "$ZR" url-config --cdn http://h/cdn --out u.json
expect 2 "not an http" -- "$ZR" url-config --api ftp://h/api --cdn http://h/cdn --out u.json
expect 2 "names no host" -- "$ZR" url-config --api http:/// --cdn http://h/cdn --out u.json
expect 2 "query or fragment" -- "$ZR" url-config --api 'http://h/a?x=1' --cdn http://h/c \
  --out u.json
expect 2 "needs --rum-url" -- "$ZR" "${U[@]}" --rum-key secret --out u.json
expect 1 "cannot" -- "$ZR" "${U[@]}" --out missing-dir/u.json
[ ! -e u.json ] || fail "a refused url-config wrote u.json"
printf 'k3y-from-file\n' > key.txt
expect 0 "wrote u.json" -- "$ZR" "${U[@]}" --cdn https://backup.example/cdn/ \
  --rum-url http://127.0.0.1:9/collect --rum-key-file key.txt --out u.json
out="$("$ZR" "${U[@]}" --rum-url http://127.0.0.1:9/collect --rum-key-file key.txt \
  --out u2.json 2>&1)"
! grep -q k3y <<<"$out" || fail "url-config showed the telemetry key: $out"
python3 - u.json <<'PY' || fail "url_config.json: see above"
import json, sys
c = json.load(open(sys.argv[1]))
assert c["urls"]["vesko"] == ["http://127.0.0.1:8080/api"], c["urls"]
assert c["urls"]["cdn"] == ["http://127.0.0.1:8080/cdn", "https://backup.example/cdn"], c["urls"]
assert c["rum"] == {"is_enable": True, "url": "http://127.0.0.1:9/collect", "key": "k3y-from-file",
                    "allow_plain_fallback": False}
for name in ("launcher", "app_loader", "app_game"):
    assert c["updates"][name] == "/%s/{{os}}/manifest.json" % name, c["updates"]
PY
expect 0 "telemetry off" -- "$ZR" "${U[@]}" --out u3.json
python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); assert c["rum"]["is_enable"] is False' \
  u3.json || fail "telemetry is on without --rum-url"

finish "zib-release CLI"
