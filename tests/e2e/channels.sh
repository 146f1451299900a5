#!/usr/bin/env bash
# Publishing day against nginx with a launcher that checks signatures (every
# manifest signed, the bundle holding the release key):
# `zib-release release` of all three components installs; a release of game
# 1.1.0 on the beta channel leaves live players alone; beta's signed manifest
# copied to the live path is refused for naming another channel (nothing
# installed, the accepted serial unchanged); promoting 1.1.0 to live
# patches them; rolling live back to 1.0.0 installs 1.0.0's full package at
# 1.1.0 (never a backwards patch) and does nothing at 1.0.0; a tester pointed
# at beta through the API's URL configuration gets beta; prune leaves every
# file a manifest names; and a reader polling the manifests through nginx while
# `release` writes never sees one whose signature or files are missing.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1
e2e_setup channels
trees=$E2E_DIR/trees
keys=$E2E_DIR/keys
mkdir -p "$keys"
"$E2E_RELEASE" keygen --out "$keys/release.key" >/dev/null
"$E2E_RELEASE" keys --public "$keys/release.key" --out "$keys/release_keys.json" >/dev/null
openssl pkey -in "$keys/release.key" -pubout -out "$keys/release.pub" 2>/dev/null
cp "$keys/release_keys.json" "$E2E_APP/Contents/Resources/release_keys.json"

# release NAME CHANNEL GAME_VERSION [extra component JSON]: writes and runs a
# release description: the launcher and app loader as published (taken as
# they are after the first release), the game with items from every
# published version.
release() {
  local name=$1 channel=$2 game=$3
  cat >"$E2E_DIR/$name.json" <<JSON
{ "cdn": "$E2E_CDN", "key": "$keys/release.key", "channel": "$channel", "zip_level": 1,
  "level": 3,
  "components": [
    {"component": "launcher", "version": "$E2E_LAUNCHER_VERSION",
     "dir": "$trees/launcher-$E2E_LAUNCHER_VERSION"},
    {"component": "app_loader", "version": "1.0.0", "dir": "$trees/loader-1.0.0"},
    {"component": "app_game", "version": "$game", "dir": "$trees/game-$game",
     "from": "all published"} ] }
JSON
  "$E2E_RELEASE" release "$E2E_DIR/$name.json" >"$E2E_DIR/$name.out" 2>&1 ||
    { cat "$E2E_DIR/$name.out" >&2; e2e_fail "zib-release release $name"; }
}
promote() {  # version channel
  "$E2E_RELEASE" promote --cdn "$E2E_CDN" --component app_game --version "$1" --channel "$2" \
    --key "$keys/release.key" >"$E2E_DIR/promote.out" 2>&1 ||
    { cat "$E2E_DIR/promote.out" >&2; e2e_fail "zib-release promote $1 $2"; }
}
new_game() {  # version from-version
  cp -a "$trees/game-$2" "$trees/game-$1"
  printf 'game %s\n' "$1" >"$trees/game-$1/version.txt"
  printf 'level for %s\n' "$1" >"$trees/game-$1/data/level.dat"
}

# --- one release of the three components, live: installs --------------------------------
e2e_launcher_tree "$trees/launcher-$E2E_LAUNCHER_VERSION" "$E2E_LAUNCHER_VERSION"
e2e_game_client "$trees/loader-1.0.0" 1.0.0
e2e_game_content "$trees/game-1.0.0" 1.0.0
release live-1 live 1.0.0
e2e_run_ok install 1.0.0
e2e_expect_same_tree "$trees/loader-1.0.0" "$E2E_LOADER"
for c in launcher app_loader app_game; do
  e2e_expect_grep "^GET /cdn/$c/linux/manifest.json.sig$" "$E2E_DIR/install.paths" "$c signature"
done

# --- game 1.1.0 on beta: live players see nothing new ---------------------------------------
new_game 1.1.0 1.0.0
release beta-1 beta 1.1.0
e2e_expect_file "$E2E_CDN/app_game/linux/beta/manifest.json"
e2e_run_ok live-unchanged 1.0.0
e2e_expect_no_grep '/1\.1\.0/' "$E2E_DIR/live-unchanged.paths" "1.1.0 files fetched by a live player"

# --- beta's manifest and signature at the live path: a valid signature, the wrong channel ------
refused="reason=channel 'beta', asked for 'live' update_type=app_game"
live=$E2E_CDN/app_game/linux/manifest.json
cp "$live" "$E2E_DIR/live.json" && cp "$live.sig" "$E2E_DIR/live.json.sig"
cp "$E2E_CDN/app_game/linux/beta/manifest.json" "$live"
cp "$E2E_CDN/app_game/linux/beta/manifest.json.sig" "$live.sig"
serial=$(e2e_json_get "$E2E_APP/storage/release_serials.json" app_game)
[ "$(e2e_json_get "$live" update.serial)" -gt "$serial" ] || e2e_fail "beta's serial is not higher"
find "$E2E_GAME" -type f ! -path '*/windows/*' -print0 | sort -z | xargs -0 sha256sum >"$E2E_DIR/game.before"
e2e_mark_access
e2e_run beta-at-live
e2e_expect_eq "$E2E_GAME_RUNS" "$(e2e_game_run_count)" "no game start with beta's manifest at live"
e2e_wait_records launcher.exit "$((E2E_GAME_RUNS + 1))"
e2e_expect_eq "$(e2e_exit_results | tail -n 1)" FAIL_TO_LOAD_REMOTE_VERSION "result with beta at live"
e2e_records | awk '$2 == "loadRemote.untrusted"' | e2e_stdin_has "$refused" ||
  e2e_fail "no loadRemote.untrusted record: $refused"
grep -rqF "manifest of app_game refused (channel 'beta', asked for 'live')" "$E2E_DIR/logs" ||
  e2e_fail "no log line naming the channel in $E2E_DIR/logs"
e2e_access_since | e2e_request_paths | e2e_stdin_has '/1\.1\.0/' &&
  e2e_fail "1.1.0 files fetched for beta's manifest at live"
find "$E2E_GAME" -type f ! -path '*/windows/*' -print0 | sort -z | xargs -0 sha256sum |
  diff "$E2E_DIR/game.before" - >&2 || e2e_fail "the game changed"
e2e_expect_eq "$(e2e_json_get "$E2E_APP/storage/release_serials.json" app_game)" "$serial" \
  "accepted serial after beta at live"
# the real live manifest is no rollback: it still installs
cp "$E2E_DIR/live.json" "$live" && cp "$E2E_DIR/live.json.sig" "$live.sig"
e2e_run_ok live-restored 1.0.0

# --- promote beta's 1.1.0 to live: patched from 1.0.0 ------------------------------------------
promote 1.1.0 live
e2e_run_ok promoted 1.1.0
e2e_expect_grep '^GET /cdn/app_game/linux/1.1.0/app_game-1.0.0-to-1.1.0.rtp$' \
  "$E2E_DIR/promoted.paths" "patch after the promotion"

# --- roll live back to 1.0.0: the full package at 1.1.0, nothing at 1.0.0 ----------------------
promote 1.0.0 live
e2e_expect_grep 'rolled back channel live of app_game: 1.1.0 -> 1.0.0' "$E2E_DIR/promote.out" "promote says"
e2e_run_ok rollback 1.0.0
e2e_expect_grep '^GET /cdn/app_game/linux/1.0.0/app_game-1.0.0.zip$' "$E2E_DIR/rollback.paths" \
  "full package of the rollback"
e2e_expect_no_grep '\.rtp$' "$E2E_DIR/rollback.paths" "a patch during the rollback"
e2e_run_ok after-rollback 1.0.0
e2e_expect_no_grep '\.(zip|rtp)$' "$E2E_DIR/after-rollback.paths" "downloads at the rolled-back version"

# --- a tester: the API answers the beta channel's URL configuration -----------------------------
# beta is re-pointed first: its serial must be above the live one this machine accepted
promote 1.1.0 beta
e2e_set_api_config "$E2E_URL/api" "$E2E_URL/cdn" --channel beta
e2e_run_ok tester 1.1.0
e2e_expect_grep '^GET /cdn/app_game/linux/beta/manifest.json$' "$E2E_DIR/tester.paths" "beta manifest"
e2e_expect_grep '^GET /cdn/launcher/linux/beta/manifest.json.sig$' "$E2E_DIR/tester.paths" \
  "beta launcher signature"
e2e_expect_grep '^GET /cdn/app_game/linux/1.1.0/app_game-1.0.0-to-1.1.0.rtp$' \
  "$E2E_DIR/tester.paths" "tester's patch"

# --- a reader polling beta while a release writes it ------------------------------------------
new_game 1.2.0 1.1.0
head -c 16777216 /dev/urandom >"$trees/game-1.2.0/data/noise.bin"
new_game 1.3.0 1.2.0  # the same noise as 1.2.0: only a patch from 1.2.0 is worth it
release beta-2 beta 1.2.0
"$E2E_PYTHON" - "$E2E_URL/cdn" "$keys/release.pub" "$E2E_DIR/poll" <<'PY' >"$E2E_DIR/poll.out" 2>&1 &
# Reads each beta manifest as a launcher does (manifest, then its .sig), checks
# the signature with openssl and asks nginx for every item it names, until the
# stop file appears. Writes the versions seen and every fault.
import base64, json, os, subprocess, sys, tempfile, urllib.request, urllib.error
base, pub, out = sys.argv[1:4]
seen, faults = set(), []
def get(url, method="GET"):
    req = urllib.request.Request(url, method=method)
    with urllib.request.urlopen(req, timeout=30) as r:
        return r.read(), r.headers
polls = 0
while True:
    stop = os.path.exists(out + ".stop")
    for comp in ("launcher", "app_loader", "app_game"):
        path = "/%s/linux/beta/manifest.json" % comp
        try:
            body, _ = get(base + path)
            sig, _ = get(base + path + ".sig")
        except urllib.error.HTTPError as e:
            faults.append("%s: HTTP %d" % (path, e.code)); continue
        with tempfile.NamedTemporaryFile() as m, tempfile.NamedTemporaryFile() as s:
            m.write(body); m.flush()
            ok = False
            for entry in json.loads(sig)["signatures"]:
                s.seek(0); s.truncate(); s.write(base64.b64decode(entry["sig"])); s.flush()
                ok = ok or subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub,
                                           "-rawin", "-in", m.name, "-sigfile", s.name],
                                          capture_output=True).returncode == 0
        if not ok:
            faults.append("%s: no matching signature" % path)
        u = json.loads(body)["update"]
        seen.add("%s %s" % (comp, u["version"]))
        folder = u["path"].replace("{{version}}", u["version"]).strip("/")
        for item in [u["full"]] + list(u.get("from", {}).values()):
            try:
                _, h = get("%s/%s/%s" % (base, folder, item["file"]), "HEAD")
                if int(h["Content-Length"]) != item["size"]:
                    faults.append("%s: %s has another size" % (path, item["file"]))
            except urllib.error.HTTPError as e:
                faults.append("%s: %s HTTP %d" % (path, item["file"], e.code))
    polls += 1
    if stop:
        break
with open(out, "w") as f:
    f.write("polls %d\n" % polls)
    for s in sorted(seen): f.write("seen %s\n" % s)
    for x in faults: f.write("FAULT %s\n" % x)
PY
poller=$!
E2E_PIDS+=("$poller")
release beta-3 beta 1.3.0
touch "$E2E_DIR/poll.stop"
wait "$poller" || { cat "$E2E_DIR/poll.out" >&2; e2e_fail "the poller failed"; }
cat "$E2E_DIR/poll" >&2
e2e_expect_no_grep '^FAULT' "$E2E_DIR/poll" "what the poller saw"
e2e_expect_grep '^seen app_game 1.3.0$' "$E2E_DIR/poll" "the poller saw the new release"
[ "$(awk '/^polls/ {print $2}' "$E2E_DIR/poll")" -ge 2 ] || e2e_fail "the poller polled less than twice"

# --- prune: 1.1.0 and 1.2.0 are named by no manifest; everything named stays and installs ---------------
"$E2E_RELEASE" prune --cdn "$E2E_CDN" --keep 0 >"$E2E_DIR/prune.out" 2>&1 ||
  { cat "$E2E_DIR/prune.out" >&2; e2e_fail "zib-release prune"; }
# live serves 1.0.0, beta 1.3.0 (with the item from 1.1.0 in 1.3.0's folder)
e2e_expect_grep "^removed $E2E_CDN/app_game/linux/1.1.0 " "$E2E_DIR/prune.out" "prune of 1.1.0"
e2e_expect_grep "^removed $E2E_CDN/app_game/linux/1.2.0 " "$E2E_DIR/prune.out" "prune of 1.2.0"
e2e_expect_no_grep "app_game/linux/1\.(0|3)\.0 |app_loader|launcher/" "$E2E_DIR/prune.out" \
  "prune of a named version"
"$E2E_RELEASE" verify --cdn "$E2E_CDN" --keys "$keys/release_keys.json" >"$E2E_DIR/verify.out" 2>&1 ||
  { cat "$E2E_DIR/verify.out" >&2; e2e_fail "verify after prune"; }
e2e_run_ok tester-1.3.0 1.3.0
# from 1.1.0 the patch would carry all the noise: left out, the full package installs
e2e_expect_grep '^skipped the incremental item from 1.1.0: ' "$E2E_DIR/beta-3.out" "skip message"
e2e_expect_no_path "$E2E_CDN/app_game/linux/1.3.0/app_game-1.1.0-to-1.3.0.rtp"
e2e_expect_file "$E2E_CDN/app_game/linux/1.3.0/app_game-1.2.0-to-1.3.0.rtp"
e2e_expect_grep '^GET /cdn/app_game/linux/1.3.0/app_game-1.3.0.zip$' \
  "$E2E_DIR/tester-1.3.0.paths" "tester's full package of 1.3.0"
# back to live: the whole channel is re-pointed first (a release of the versions
# it serves), so its serials are above the beta ones this machine accepted
e2e_set_api_config "$E2E_URL/api" "$E2E_URL/cdn"
release live-2 live 1.0.0
e2e_expect_grep 'published before, not rebuilt' "$E2E_DIR/live-2.out" "re-pointing release"
e2e_run_ok live-again 1.0.0
for c in launcher app_loader app_game; do
  e2e_expect_eq "$(e2e_json_get "$E2E_APP/storage/release_serials.json" "$c")" \
    "$(e2e_json_get "$E2E_CDN/$c/linux/manifest.json" update.serial)" "accepted serial of $c"
done

e2e_wait_records launcher.exit "$((E2E_GAME_RUNS + 1))"
# none but the planted beta manifest at the live path
e2e_records | awk '$2 == "loadRemote.untrusted"' | grep -v -F "$refused" | e2e_stdin_has . &&
  e2e_fail "a manifest was refused: $(e2e_records | awk '$2 == "loadRemote.untrusted"')"
echo "channels: ok"
