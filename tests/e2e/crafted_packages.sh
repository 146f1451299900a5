#!/usr/bin/env bash
# Damaged full packages never cost the installed game. Each package below is
# made by Info-ZIP zip or python3's zipfile and then patched byte by byte; it
# is offered as the game's full package and refused with the unpacker's code,
# the installed game and the player's saves left byte-identical and no staging
# folder or journal left beside them: a bad CRC in the local or in the central
# header, a local name that differs from the central one (same length), a
# deflate bomb with and without a data descriptor, method 99, the encrypted
# flag, a link and then a file written through it. A partial download of
# another build continued with a Range request is refused and fetched again
# from the first byte, never installed as a mixture. A ZIP64 package of 70,000
# files streams like any other and is unpacked once.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1
e2e_setup crafted_packages
trees=$E2E_DIR/trees
game_cdn=$E2E_CDN/app_game/linux
log=$E2E_DIR/logs/Output.launcher.log

e2e_install_with_save
runs=1
exits=1

# Every entry of the game folder but the telemetry queue: path, kind, mode,
# link target, size and content.
game_sum() {
  (cd "$E2E_GAME" && { find . -path ./.rum -prune -o -printf '%p %y %m %l %s\n' | sort
    find . -path ./.rum -prune -o -type f -exec sha256sum {} + | sort; } | sha256sum)
}

# offer FILE VERSION: FILE (in $game_cdn/VERSION/) is the full package of game VERSION
offer() {
  printf '{"update": {"name": "app_game", "version": "%s", "path": "{{currentPath}}/{{version}}", "full": {"file": "%s", "size": %s, "type": "zip"}, "from": {}}}\n' \
    "$2" "$1" "$(stat -c %s "$game_cdn/$2/$1")" >"$game_cdn/manifest.json"
}

# The launcher's log lines written since mark_log.
mark_log() { log_mark=$(wc -l <"$log"); }
log_since() { tail -n +"$((log_mark + 1))" "$log"; }

# craft NAME COMMAND: the full package of game 2.0.0 (its tree packed by
# Info-ZIP zip) changed by `crafted.py COMMAND`, offered as 2.0.0/NAME.zip
e2e_game_content "$trees/game-2.0.0" 2.0.0
cat >"$E2E_DIR/crafted.py" <<'PY'
import struct, sys, zipfile, zlib

path, command = sys.argv[1], sys.argv[2]


def headers(data, signature):
    at, found = 0, []
    while (at := data.find(signature, at)) >= 0:
        found.append(at)
        at += 4
    return found


def entry(data, name):
    """Offsets of the local and central header of `name`."""
    raw = name.encode()
    local = next(i for i in headers(data, b"PK\x03\x04") if data[i + 30:i + 30 + len(raw)] == raw)
    central = next(i for i in headers(data, b"PK\x01\x02") if data[i + 46:i + 46 + len(raw)] == raw)
    return local, central


class Pipe:
    """A file zipfile cannot seek in: every entry gets a data descriptor."""

    def __init__(self, f):
        self.f = f

    def write(self, b):
        return self.f.write(b)

    def flush(self):
        self.f.flush()


def bomb(descriptor):
    """The package again, with 16 MiB of zeros that declare 4096 bytes."""
    with zipfile.ZipFile(path) as source:
        items = [(info, source.read(info)) for info in source.infolist()]
    with open(path, "wb") as f:
        with zipfile.ZipFile(Pipe(f) if descriptor else f, "w", zipfile.ZIP_DEFLATED) as z:
            for info, content in items:
                z.writestr(info, content)
            z.writestr("data/bomb.bin", bytes(16 << 20))
    data = bytearray(open(path, "rb").read())
    local, central = entry(data, "data/bomb.bin")
    declared = struct.pack("<I", 4096)
    data[central + 24:central + 28] = declared
    if descriptor:
        assert data[local + 6] & 8, "no data descriptor"
        compressed = struct.unpack("<I", data[central + 20:central + 24])[0]
        name_size, extra_size = struct.unpack("<HH", data[local + 26:local + 30])
        tail = local + 30 + name_size + extra_size + compressed
        if data[tail:tail + 4] == b"PK\x07\x08":
            tail += 4
        data[tail + 8:tail + 12] = declared
    else:
        data[local + 22:local + 26] = declared
    return data


data = bytearray(open(path, "rb").read())
local, central = entry(data, "data/big.dat")
if command == "crc-local":
    data[local + 14] ^= 0xFF
elif command == "crc-central":
    data[central + 16] ^= 0xFF
elif command == "name-mismatch":
    data[local + 30 + len("data/b")] = ord("u")  # data/bug.dat, the same length
elif command == "method-99":
    data[local + 8:local + 10] = struct.pack("<H", 99)
    data[central + 10:central + 12] = struct.pack("<H", 99)
elif command == "encrypted":
    data[local + 6] |= 1
    data[central + 8] |= 1
elif command == "bomb":
    data = bomb(False)
elif command == "bomb-descriptor":
    data = bomb(True)
elif command == "link-then-file":
    with zipfile.ZipFile(path, "a", zipfile.ZIP_DEFLATED) as z:
        link = zipfile.ZipInfo("shortcut")
        link.create_system = 3
        link.external_attr = 0o120777 << 16
        z.writestr(link, "data")
        through = zipfile.ZipInfo("shortcut/level.dat")
        through.create_system = 3
        through.external_attr = 0o100644 << 16
        z.writestr(through, "written through a link\n")
    data = bytearray(open(path, "rb").read())
else:
    raise SystemExit("unknown command " + command)
open(path, "wb").write(bytes(data))
PY
craft() {
  local zip=$game_cdn/2.0.0/$1.zip
  mkdir -p "$game_cdn/2.0.0"
  rm -f "$zip"
  (cd "$trees/game-2.0.0" && zip -qry --symlinks "$zip" .)
  e2e_helper_py "$E2E_DIR/crafted.py" "$zip" "$2"
  offer "$1.zip" 2.0.0
}
e2e_helper_py() { "$E2E_PYTHON" "$@" || e2e_fail "python3 $*"; }

# refused NAME CODE: the start ends with CODE and changes nothing
refused() {
  local before
  before=$(game_sum)
  e2e_run "$1"
  exits=$((exits + 1))
  e2e_wait_records launcher.exit "$exits"
  e2e_expect_eq "$(e2e_exit_results | tail -n 1)" "$2" "result of $1"
  e2e_expect_eq "$E2E_RC" "$(e2e_result_number "$2")" "exit status of $1"
  e2e_expect_grep "^Code: $2" "$E2E_RUN" "message for $1"
  e2e_expect_eq "$(e2e_game_run_count)" "$runs" "game starts after $1"
  e2e_expect_eq "$(game_sum)" "$before" "the installed game after $1"
  e2e_expect_eq "$(cat "$E2E_GAME/KD.Storage/slot1.sav")" saved "saves after $1"
  e2e_expect_eq "$(e2e_record_version app_game)" 1.0.0 "game record after $1"
  e2e_expect_no_path "${E2E_GAME%/}.zip-staging"
  e2e_expect_no_path "${E2E_GAME%/}.zip-journal"
}

while read -r name code; do
  craft "$name" "$name"
  refused "$name" "$code"
done <<'CASES'
crc-local FAIL_TO_OPEN_ZIP_ITEM
crc-central FAIL_TO_OPEN_ZIP_ITEM
name-mismatch FAIL_TO_OPEN_ZIP_ITEM
bomb FAIL_TO_READ_ZIP_ITEM
bomb-descriptor FAIL_TO_READ_ZIP_ITEM
method-99 FAIL_TO_OPEN_ZIP_ITEM
encrypted FAIL_TO_OPEN_ZIP_ITEM
link-then-file FAIL_TO_UNZIP
CASES

# --- a partial download of another build, continued with a Range request
e2e_game_content "$trees/game-2.1.0" 2.1.0
e2e_helper random-file "$trees/game-2.1.0/data/movie.bin" $((3 * 1024 * 1024))
cp -a "$trees/game-2.1.0" "$trees/other-2.1.0"
e2e_helper random-file "$trees/other-2.1.0/data/movie.bin" $((3 * 1024 * 1024))
mkdir -p "$game_cdn/2.1.0"
(cd "$trees/game-2.1.0" && zip -qry --symlinks "$game_cdn/2.1.0/full-2.1.0.zip" .)
(cd "$trees/other-2.1.0" && zip -qry --symlinks "$E2E_DIR/other-2.1.0.zip" .)
offer full-2.1.0.zip 2.1.0
held=$((2 * 1024 * 1024))
mkdir -p "$E2E_TMP"
head -c "$held" "$E2E_DIR/other-2.1.0.zip" >"$E2E_TMP/full-2.1.0.zip.part"
e2e_mark_access
mark_log
e2e_run resumed-other-build
runs=$((runs + 1))
exits=$((exits + 1))
e2e_expect_eq "$E2E_RC" 0 "exit status after the other build's bytes"
e2e_wait_game_run "$runs" >/dev/null
e2e_expect_same_tree "$trees/game-2.1.0" "$E2E_GAME" app_game_version.json windows KD.Storage .rum
e2e_expect_eq "$(cat "$E2E_GAME/KD.Storage/slot1.sav")" saved "saves after the other build's bytes"
e2e_access_since | grep ' /cdn/app_game/linux/2.1.0/full-2.1.0.zip ' >"$E2E_DIR/resumed.log" ||
  e2e_fail "the package was not requested"
e2e_expect_eq "$(wc -l <"$E2E_DIR/resumed.log")" 2 "requests of the package"
read -r _ _ status _ range _ <"$E2E_DIR/resumed.log"
e2e_expect_eq "$status $range" "206 \"bytes=$held-\"" "the first request continues the held bytes"
read -r _ _ status _ range _ < <(tail -n 1 "$E2E_DIR/resumed.log")
e2e_expect_eq "$status $range" "200 \"-\"" "the second request starts from byte 0"

# --- a ZIP64 package of 70,000 files: streamed, unpacked once
e2e_game_content "$trees/game-3.0.0" 3.0.0
"$E2E_PYTHON" - "$trees/game-3.0.0/data/many" <<'PY'
import os, sys
for d in range(70):
    folder = os.path.join(sys.argv[1], "d%02d" % d)
    os.makedirs(folder)
    for f in range(1000):
        with open(os.path.join(folder, "f%04d.txt" % f), "w") as out:
            out.write("file %d of folder %d\n" % (f, d))
PY
mkdir -p "$game_cdn/3.0.0"
(cd "$trees/game-3.0.0" && zip -qry --symlinks "$game_cdn/3.0.0/full-3.0.0.zip" .)
entries=$(unzip -Z1 "$game_cdn/3.0.0/full-3.0.0.zip" | wc -l)
[ "$entries" -gt 70000 ] || e2e_fail "the ZIP64 package holds $entries entries"
"$E2E_PYTHON" -c 'import sys; d = open(sys.argv[1], "rb").read(); sys.exit(0 if d.rfind(b"PK\x06\x06") > 0 and d.rfind(b"PK\x06\x07") > 0 else 1)' \
  "$game_cdn/3.0.0/full-3.0.0.zip" || e2e_fail "the package has no ZIP64 end record"
offer full-3.0.0.zip 3.0.0
mark_log
started=$(date +%s.%N)
e2e_run zip64
ended=$(date +%s.%N)
runs=$((runs + 1))
e2e_expect_eq "$E2E_RC" 0 "exit status of the ZIP64 install"
e2e_wait_game_run "$runs" >/dev/null
e2e_expect_same_tree "$trees/game-3.0.0" "$E2E_GAME" app_game_version.json windows KD.Storage .rum
e2e_expect_eq "$(e2e_record_version app_game)" 3.0.0 "game record after the ZIP64 package"
e2e_expect_eq "$(cat "$E2E_GAME/KD.Storage/slot1.sav")" saved "saves after the ZIP64 package"
log_since >"$E2E_DIR/zip64.log"
e2e_expect_grep "streaming install: $entries entries unpacked during the download" \
  "$E2E_DIR/zip64.log" "every entry streamed"
e2e_expect_no_grep 'streaming install (refused|of .* not used)' "$E2E_DIR/zip64.log" \
  "the streaming install of the ZIP64 package"
e2e_expect_no_grep 'into the staging folder of' "$E2E_DIR/zip64.log" "a second unpack"
echo "crafted_packages: the ZIP64 package of $entries entries installed in" \
  "$(awk "BEGIN { printf \"%.1f\", $ended - $started }") s"
echo "crafted_packages: ok"
