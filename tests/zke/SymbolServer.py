#!/usr/bin/env python3
"""A symbol server for the tests, on 127.0.0.1 only, that ends by itself.

    SymbolServer.py ROOT PORT_FILE [LIFETIME_SECONDS]

Writes its port to PORT_FILE once it listens. The first part of a request's path picks how it
answers; the rest is the store key (name/id/name):
    /ok/KEY      the file ROOT/KEY, or 404        /other/KEY  the file ROOT/other/KEY, or 404
    /404/KEY     404            /500/KEY   500
    /loop/KEY    302 to itself, for ever
    /hop/KEY     302 to /ok/KEY
    /big/KEY     200 with a chunked body that never ends before the client gives up
    /stall/KEY   200, headers only, then nothing until the server ends
"""
import http.server
import os
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        mode, _, key = self.path.lstrip("/").partition("/")
        if mode in ("ok", "other"):
            parts = key.split("/") if mode == "ok" else ["other"] + key.split("/")
            path = os.path.join(self.server.root, *parts)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    body = f.read()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            else:
                self.answer(404)
        elif mode in ("404", "500"):
            self.answer(int(mode))
        elif mode == "loop":
            self.redirect(self.path)
        elif mode == "hop":
            self.redirect("/ok/" + key)
        elif mode == "big":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = b"Z" * 65536
            try:
                for _ in range(4096):  # 256 MiB at most
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            except OSError:
                pass
        elif mode == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            self.wfile.flush()
            self.server.stop.wait()
        else:
            self.answer(400)

    def answer(self, status):
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def redirect(self, where):
        self.send_response(302)
        self.send_header("Location", where)
        self.send_header("Content-Length", "0")
        self.end_headers()


def main():
    root, port_file = sys.argv[1], sys.argv[2]
    lifetime = float(sys.argv[3]) if len(sys.argv) > 3 else 120
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = root
    server.stop = threading.Event()
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".tmp", port_file)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    time.sleep(lifetime)
    server.stop.set()
    server.shutdown()


if __name__ == "__main__":
    main()
