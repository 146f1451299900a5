#!/usr/bin/env python3
"""A launcher's view of a CDN during an upload: polls the app_game manifest of
a remote (a local folder or an http:// base URL) until STOP_FILE exists, and
checks on every read that each file the manifest names is there with its
size. Writes "ready" to READY_FIFO after the first poll; prints a JSON summary
(polls, versions seen, torn manifest reads, violations) at the end."""
import http.client, json, os, sys, time, urllib.request, urllib.error

base, ready_fifo, stop_file = sys.argv[1:4]
MANIFEST = "app_game/linux/manifest.json"


def fetch(rel):
    """The file's bytes, None when missing, b"" when the server cut it short
    (it was being replaced: a torn read)."""
    if base.startswith("http://"):
        try:
            with urllib.request.urlopen(base.rstrip("/") + "/" + rel, timeout=10) as r:
                return r.read()
        except http.client.IncompleteRead:
            return b""
        except urllib.error.HTTPError as e:
            if e.code == 404:
                return None
            raise
    try:
        with open(os.path.join(base, rel), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def size_of(rel):
    if base.startswith("http://"):
        req = urllib.request.Request(base.rstrip("/") + "/" + rel, method="HEAD")
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return int(r.headers.get("Content-Length", "-1"))
        except urllib.error.HTTPError as e:
            if e.code == 404:
                return None
            raise
    try:
        return os.path.getsize(os.path.join(base, rel))
    except FileNotFoundError:
        return None


polls, torn, seen, violations = 0, 0, set(), []


def poll():
    global polls, torn
    polls += 1
    text = fetch(MANIFEST)
    if text is None:
        seen.add("none")
        return
    try:
        update = json.loads(text)["update"]
    except (ValueError, KeyError):
        torn += 1  # read while the backend was still writing it
        return
    version = update["version"]
    seen.add(version)
    folder = update["path"].replace("{{currentPath}}", "app_game/linux")
    folder = folder.replace("{{version}}", version).strip("/")
    items = [update["full"]] + list(update.get("from", {}).values())
    for item in items:
        rel = folder + "/" + item["file"]
        got = size_of(rel)
        if got != item["size"]:
            violations.append("manifest %s names %s (%d bytes): %s" %
                              (version, rel, item["size"], "missing" if got is None else "%d bytes" % got))
    if "serial" in update and size_of(MANIFEST + ".sig") is None:
        violations.append("signed manifest %s without its signature" % version)


poll()
with open(ready_fifo, "w") as f:
    f.write("ready\n")
while not os.path.exists(stop_file):
    poll()
    time.sleep(0.003)
poll()
print(json.dumps({"polls": polls, "torn": torn, "seen": sorted(seen), "violations": violations[:20]}))
