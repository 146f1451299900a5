#!/usr/bin/env python3
"""Loopback servers for the host shell tests.

  stall   PORTFILE [LOG]  accepts connections, reads the request and never
                          answers; each request line is appended to LOG
  collect PORTFILE OUT    a telemetry collector: answers every POST with 200
                          and appends its body (one line) to OUT

Each listens on 127.0.0.1 on a port the kernel picks and writes that port to
PORTFILE once it accepts connections. Runs until killed.
"""
import http.server
import os
import socket
import sys
import threading


def _publish_port(path, port):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.rename(tmp, path)


def _append(path, data):
    if path:
        with open(path, "ab") as f:
            f.write(data + b"\n")


def stall(port_file, log=None):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    _publish_port(port_file, server.getsockname()[1])
    held = []

    def hold(conn):
        try:
            conn.settimeout(60)
            first = conn.recv(4096).split(b"\r\n", 1)[0]
            _append(log, first)
            while conn.recv(4096):  # never answer; wait until the client gives up
                pass
        except OSError:
            pass
        finally:
            conn.close()

    while True:
        conn, _ = server.accept()
        held.append(conn)
        threading.Thread(target=hold, args=(conn,), daemon=True).start()


def collect(port_file, out):
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            with lock:
                _append(out, body.replace(b"\n", b" "))
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    _publish_port(port_file, httpd.server_address[1])
    httpd.serve_forever()


def main(argv):
    if len(argv) >= 2 and argv[0] == "stall":
        stall(argv[1], argv[2] if len(argv) > 2 else None)
    elif len(argv) == 3 and argv[0] == "collect":
        open(argv[2], "ab").close()
        collect(argv[1], argv[2])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
