#!/usr/bin/python3
"""A scripted HTTP peer on 127.0.0.1 for tests.

http_peer.py DIR ACTION...  serves on a free port, writes the port to DIR/port,
records every request as one JSON line in DIR/requests.jsonl (before
answering) and answers the n-th request with the n-th action (the last one
repeats): a status code ("204", "500", "302"), "reset" (the connection is
reset without an answer), "silence" (no answer, the connection stays open)
"big" (status 200 with a 100000-byte body) or "dir:PATH" (the file of
that folder the request's path names: status 200 with its bytes, or 404).
"""
import http.server
import json
import os
import socket
import struct
import sys
import threading
import time

directory = sys.argv[1]
actions = sys.argv[2:] or ["204"]
lock = threading.Lock()
count = 0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        global count
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with lock:
            action = actions[min(count, len(actions) - 1)]
            count += 1
            with open(os.path.join(directory, "requests.jsonl"), "a") as log:
                log.write(json.dumps({
                    "method": self.command,
                    "path": self.path,
                    "headers": {k.lower(): v for k, v in self.headers.items()},
                    "body": body.decode("utf-8", "replace"),
                }) + "\n")
        if action == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
            return
        if action == "silence":
            while True:
                time.sleep(3600)
        if action.startswith("dir:"):
            name = os.path.basename(self.path.split("?")[0])
            try:
                with open(os.path.join(action[len("dir:"):], name), "rb") as served:
                    payload, status = served.read(), 200
            except OSError:
                payload, status = b"", 404
        else:
            payload = b"x" * 100000 if action == "big" else b""
            status = 200 if action == "big" else int(action)
        self.send_response(status)
        if 300 <= status < 400:
            self.send_header("Location", "http://127.0.0.1:1/elsewhere")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
with open(os.path.join(directory, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(directory, "port.tmp"), os.path.join(directory, "port"))
server.serve_forever()
