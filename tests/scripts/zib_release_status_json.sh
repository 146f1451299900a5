#!/usr/bin/env bash
# Black-box test of 'zib-release status --json': one JSON document on
# standard output carrying the facts 'status' prints (channels, versions,
# serials, expiries, items and whether they are there, unnamed version
# folders, leftovers) and the very warnings it prints.
set -euo pipefail
. "$(dirname "$0")/lib/cli_checks.sh"

BUILD="${ZIB_BUILD_DIR:?ZIB_BUILD_DIR must point at the build folder}"
ZR="$BUILD/bin/zib-release"
[ -x "$ZR" ] || { echo "FAIL: $ZR not built"; exit 1; }

WORK="$(mktemp -d /tmp/zib-release-status-json-XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

# ---- failure paths: no JSON, the reason on standard error
status=0
"$ZR" status --cdn nothing-here --json >out.json 2>err.txt || status=$?
[ "$status" = 1 ] || fail "status of a missing folder exited $status"
[ ! -s out.json ] || fail "a failed status printed on standard output: $(cat out.json)"
grep -q "is not a folder" err.txt || fail "no reason: $(cat err.txt)"
expect 2 "takes no value" -- "$ZR" status --cdn x --json=yes

# ---- a CDN folder with something of every kind to report
mkdir g1 && head -c 50000 /dev/urandom >g1/a.bin && echo one >g1/t.txt
cp -r g1 g2 && echo two >g2/t.txt
"$ZR" keygen --out release.key >/dev/null
"$ZR" publish --component app_game --version 1.0 --new-dir g1 --cdn cdn >/dev/null 2>&1
"$ZR" publish --component app_game --version 1.1 --new-dir g2 --from 1.0=g1 --cdn cdn \
  --key release.key --expires-days 5 >/dev/null 2>&1
mkdir -p cdn/app_game/linux/0.9 && echo x >cdn/app_game/linux/0.9/f  # named by no manifest
rm cdn/app_game/linux/1.1/app_game-1.0-to-1.1.rtp                    # a missing item
mkdir -p cdn/launcher/linux && echo '{' >cdn/launcher/linux/manifest.json  # unreadable
mkdir cdn/app_game/linux/.1.2.staging-0123abcd                        # a leftover

# a manifest expiring within 14 days fails both forms (exit 1), facts printed all the same
rc=0; "$ZR" status --cdn cdn >text.txt 2>/dev/null || rc=$?
[ "$rc" = 1 ] || fail "status: exit $rc, want 1 (expiring manifest): $(cat text.txt)"
rc=0; "$ZR" status --cdn cdn --json >out.json 2>/dev/null || rc=$?
[ "$rc" = 1 ] || fail "status --json: exit $rc, want 1 (expiring manifest): $(cat out.json)"
python3 -m json.tool out.json >/dev/null || fail "status --json is not JSON: $(cat out.json)"
python3 - out.json text.txt <<'PY' || fail "status --json: see above"
import json, sys, time
doc = json.load(open(sys.argv[1]))
text = open(sys.argv[2]).read().splitlines()
assert doc["cdn"] == "cdn" and abs(doc["time"] - time.time()) < 600, doc
comps = {c["component"]: c for c in doc["components"]}
game = comps["app_game"]
live = {c["channel"]: c for c in game["channels"]}["live"]
assert live["version"] == "1.1" and live["signed"] is True and live["serial"] >= 0, live
assert live["expires"].endswith("Z"), live
items = {i["from"]: i for i in live["items"]}
assert items[None]["file"] == "app_game/linux/1.1/app_game-1.1.zip", items
assert items[None]["present"] and items[None]["size_matches"] and items[None]["size"] > 0, items
assert not items["1.0"]["present"] and not items["1.0"]["size_matches"], items
assert game["version_folders"] == ["0.9", "1.0", "1.1"], game
assert [f["version"] for f in game["unnamed_version_folders"]] == ["0.9", "1.0"], game
launcher = {c["channel"]: c for c in comps["launcher"]["channels"]}["live"]
assert "problem" in launcher and "version" not in launcher, launcher
assert [l["path"].endswith(".1.2.staging-0123abcd") for l in doc["leftovers"]] == [True], doc
assert doc["writer_running"] is False, doc
# the warnings are the lines status prints, in its order
printed = [l.split("warning: ", 1)[1] for l in text if "warning: " in l]
assert doc["warnings"] == printed, (doc["warnings"], printed)
assert text[-1] == "%d warning(s)" % len(printed), text[-1]
assert any("expires within 14 days" in w for w in printed), printed
assert any("is missing" in w for w in printed), printed
assert [e.startswith("cdn/app_game/linux/manifest.json: expires ") for e in doc["expiring"]] == [True], doc
PY

# ---- an empty folder: no components, no warnings
mkdir empty
"$ZR" status --cdn empty --json >empty.json || fail "status --json of an empty folder failed"
python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
assert d["components"] == [] and d["warnings"] == [] and d["leftovers"] == [], d
' empty.json || fail "empty folder: $(cat empty.json)"

finish zib_release_status_json
