#!/usr/bin/env python3
"""Small tools for the end-to-end scripts (see lib.sh).

  collector PORT_FILE RECORDS_FILE   a telemetry collector on a free loopback
                                     port: every POST body is appended to
                                     RECORDS_FILE as one line; the port is
                                     written to PORT_FILE once it listens
  free-port                          prints a free loopback TCP port
  records RECORDS_FILE               one line per received record:
                                     "<LogClass> <LogName> key=value ..."
  wait-kill PID PATH MIN_SIZE SIGNAL TIMEOUT
                                     waits until PATH exists with at least
                                     MIN_SIZE bytes, then sends SIGNAL to PID;
                                     exit 1 when PID ended or time ran out first
  make-tree DIR COUNT SIZE           writes COUNT files of SIZE bytes under DIR
  random-file PATH SIZE              writes SIZE pseudo-random (incompressible)
                                     bytes to PATH
  lag-server PORT ROOT DELAY_MS REGEX
                                     a slow stand-in for the API and the CDN
                                     (behind nginx's /api-lag/ and /cdn-lag/):
                                     answers like lib.sh's nginx from ROOT
                                     (api/, cdn/), after DELAY_MS for every
                                     path that REGEX matches
  hostile-zip PATH ENTRY...          writes a ZIP whose entries are given as
                                     "file:NAME" (a small text file) or
                                     "link:NAME=TARGET" (a symbolic link), names
                                     taken as they are (no clean-up)
  offer-item MANIFEST KEY FILE TYPE  puts FILE (beside the manifest's version
                                     folder, size read from disk) into the
                                     manifest as its "full" item (KEY "full")
                                     or as the item "from" version KEY
  corrupt-last-entry ZIP             flips one byte in the middle of the data
                                     of the archive's last entry (sizes stay:
                                     its CRC no longer matches)
  huge-zip PATH NAME SIZE            writes a ZIP64 archive of one small
                                     deflated entry NAME that declares SIZE
                                     bytes once unpacked
"""

import http.server
import json
import os
import signal
import socket
import sys
import threading
import time


def _collector(port_file, records_file):
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length)
            line = body.decode("utf-8", "replace").replace("\n", " ")
            with lock:
                with open(records_file, "a", encoding="utf-8") as out:
                    out.write(line + "\n")
                    out.flush()
            answer = b"{}"
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    tmp = port_file + ".tmp"
    with open(tmp, "w") as out:
        out.write(str(server.server_address[1]))
    os.rename(tmp, port_file)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    server.serve_forever()


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        print(s.getsockname()[1])


def _records(records_file):
    if not os.path.exists(records_file):
        return
    with open(records_file, encoding="utf-8") as lines:
        for line in lines:
            line = line.strip()
            if not line:
                continue
            try:
                batch = json.loads(line)
            except ValueError:
                print("UNPARSABLE " + line)
                continue
            if isinstance(batch, dict):
                batch = [batch]
            for record in batch:
                payload = record.get("~") or {}
                fields = " ".join(
                    "%s=%s" % (k.split("@", 1)[-1], v) for k, v in sorted(payload.items()))
                print("%s %s %s" % (record.get("LogClass"), record.get("LogName"), fields))


def _alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def _wait_kill(pid, path, min_size, signame, timeout):
    deadline = time.monotonic() + timeout
    sig = getattr(signal, "SIG" + signame)
    while time.monotonic() < deadline:
        if not _alive(pid):
            return 1
        try:
            if os.stat(path).st_size >= min_size:
                os.kill(pid, sig)
                return 0
        except OSError:
            pass
        time.sleep(0.001)
    return 1


def _make_tree(root, count, size):
    per_dir = 1000
    blob = b"k" * size
    for i in range(count):
        folder = os.path.join(root, "d%03d" % (i // per_dir))
        if i % per_dir == 0:
            os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "f%05d" % i), "wb") as out:
            out.write(blob)


def _random_file(path, size):
    # a fast generator is enough: the bytes only have to defeat deflate
    chunk = os.urandom(1 << 20)
    with open(path, "wb") as out:
        left = size
        n = 0
        while left > 0:
            piece = chunk[n % 251:] + chunk[:n % 251] if n else chunk
            piece = piece[:left]
            out.write(piece)
            left -= len(piece)
            n += 1


def _lag_server(port, root, delay_ms, pattern):
    import email.utils
    import re
    matcher = re.compile(pattern)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def _file(self, path):
            if re.match(r"^/api[^/]*/v1\.3/zib/launcher$", path):
                return os.path.join(root, "api", "url_config.json")
            if re.match(r"^/api[^/]*/v1\.4/routes/tarn$", path):
                return os.path.join(root, "api", "routes.json")
            m = re.match(r"^/cdn[^/]*/(.*)$", path)
            if m and ".." not in m.group(1).split("/"):
                return os.path.join(root, "cdn", m.group(1))
            return None

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            if matcher.search(path):
                time.sleep(delay_ms / 1000.0)
            name = self._file(path)
            if name is None or not os.path.isfile(name):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            stamp = int(os.stat(name).st_mtime)
            since = self.headers.get("If-Modified-Since")
            if since:
                try:
                    if int(email.utils.parsedate_to_datetime(since).timestamp()) >= stamp:
                        self.send_response(304)
                        self.send_header("Content-Length", "0")
                        self.end_headers()
                        return
                except (TypeError, ValueError):
                    pass
            with open(name, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Last-Modified", email.utils.formatdate(stamp, usegmt=True))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    server.serve_forever()


def _hostile_zip(path, entries):
    import zipfile
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as out:
        for entry in entries:
            kind, _, rest = entry.partition(":")
            if kind == "file":
                info = zipfile.ZipInfo(rest)
                info.create_system = 3
                info.external_attr = 0o100644 << 16
                out.writestr(info, "written by a hostile package\n")
            elif kind == "link":
                name, _, target = rest.partition("=")
                info = zipfile.ZipInfo(name)
                info.create_system = 3
                info.external_attr = 0o120777 << 16
                out.writestr(info, target)
            else:
                raise SystemExit("unknown entry kind: " + entry)


def _offer_item(manifest, key, path, kind):
    with open(manifest) as f:
        doc = json.load(f)
    update = doc["update"]
    item = {"file": os.path.basename(path), "size": os.path.getsize(path), "type": kind}
    if key == "full":
        update["full"] = item
    else:
        update.setdefault("from", {})[key] = item
    with open(manifest + ".new", "w") as f:
        json.dump(doc, f, indent=2)
    os.replace(manifest + ".new", manifest)


def _corrupt_last_entry(path):
    import struct
    import zipfile
    with zipfile.ZipFile(path) as archive:
        last = max(archive.infolist(), key=lambda i: i.header_offset)
    with open(path, "r+b") as f:
        f.seek(last.header_offset + 26)
        name_length, extra_length = struct.unpack("<HH", f.read(4))
        data = last.header_offset + 30 + name_length + extra_length
        if last.compress_size < 2:
            raise SystemExit("the last entry holds no data to corrupt")
        f.seek(data + last.compress_size // 2)
        byte = f.read(1)[0]
        f.seek(data + last.compress_size // 2)
        f.write(bytes([byte ^ 0x5A]))


def _huge_zip(path, name, declared):
    import struct
    import zlib
    content = b"declared much larger than it is\n"
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    data = packer.compress(content) + packer.flush()
    crc = zlib.crc32(content)
    raw_name = name.encode()
    local_extra = struct.pack("<HHQQ", 1, 16, declared, len(data))
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 8, 0, 0x21, crc, 0xFFFFFFFF,
                        0xFFFFFFFF, len(raw_name), len(local_extra)) + raw_name + local_extra
    central_extra = struct.pack("<HHQQQ", 1, 24, declared, len(data), 0)
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 45, 45, 0, 8, 0, 0x21,
                          crc, 0xFFFFFFFF, 0xFFFFFFFF, len(raw_name), len(central_extra), 0, 0,
                          0, 0o100644 << 16, 0xFFFFFFFF) + raw_name + central_extra
    start = len(local) + len(data)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), start, 0)
    with open(path, "wb") as f:
        f.write(local + data + central + end)


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    cmd, args = argv[1], argv[2:]
    if cmd == "collector" and len(args) == 2:
        _collector(args[0], args[1])
        return 0
    if cmd == "free-port" and not args:
        _free_port()
        return 0
    if cmd == "records" and len(args) == 1:
        _records(args[0])
        return 0
    if cmd == "wait-kill" and len(args) == 5:
        return _wait_kill(int(args[0]), args[1], int(args[2]), args[3], float(args[4]))
    if cmd == "make-tree" and len(args) == 3:
        _make_tree(args[0], int(args[1]), int(args[2]))
        return 0
    if cmd == "random-file" and len(args) == 2:
        _random_file(args[0], int(args[1]))
        return 0
    if cmd == "lag-server" and len(args) == 4:
        _lag_server(int(args[0]), args[1], float(args[2]), args[3])
        return 0
    if cmd == "offer-item" and len(args) == 4:
        return _offer_item(*args) or 0
    if cmd == "corrupt-last-entry" and len(args) == 1:
        return _corrupt_last_entry(args[0]) or 0
    if cmd == "huge-zip" and len(args) == 3:
        return _huge_zip(args[0], args[1], int(args[2])) or 0
    if cmd == "hostile-zip" and len(args) >= 2:
        _hostile_zip(args[0], args[1:])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
