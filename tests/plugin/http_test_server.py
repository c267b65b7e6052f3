#!/usr/bin/env python3
"""Local HTTP server for the background-request tests (127.0.0.1 only).

Prints its port on the first line of stdout. Paths:
  /v01/versioncheck.php            200 with a JSON reply
  /missing/...                     404
  /big/v01/versioncheck.php        200 with a 200 kB JSON reply
  /bad/v01/versioncheck.php        200 with a body that is not JSON
  /slow/v01/versioncheck.php       200 with the JSON reply, half a second late
  /mp/collect                      200, empty
  /_log                            the requests seen so far, as a JSON array
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

seen = []
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body, ctype="application/json"):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def record(self, body=""):
        with lock:
            seen.append({"method": self.command, "path": self.path,
                         "headers": {k: v for k, v in self.headers.items()}, "body": body})

    def do_GET(self):
        if self.path == "/_log":
            with lock:
                return self.reply(200, json.dumps(seen))
        self.record()
        if self.path.startswith("/missing/"):
            return self.reply(404, "not here", "text/plain")
        if self.path.startswith("/big/"):
            return self.reply(200, json.dumps({"status": "success", "pad": "x" * 200000}))
        if self.path.startswith("/slow/"):
            time.sleep(0.5)
            return self.reply(200, '{"status": "success", "data": {"version": "1.0.0.6", "timestamp": 1}}')
        if self.path.startswith("/bad/"):
            return self.reply(200, "<html>not json</html>", "text/html")
        if self.path.startswith("/v01/versioncheck.php"):
            return self.reply(200, '{"status": "success", "data": {"version": "1.0.0.6", "timestamp": 1}}')
        return self.reply(404, "unknown", "text/plain")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.record(self.rfile.read(length).decode("utf-8"))
        self.reply(200, "")


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
