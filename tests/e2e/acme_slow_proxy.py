#!/usr/bin/env python3
"""A TLS proxy in front of pebble that answers like a CA under load: each
new-account answer is held 1.5 s, and refused orders are held 0.3 s more
than the one before. The Host header passes unchanged, so pebble's URLs
name the proxy. Prints its port, then serves until killed.

Usage: acme_slow_proxy.py CERT KEY UPSTREAM_PORT UPSTREAM_CA
"""
import http.client
import http.server
import socketserver
import ssl
import sys
import threading
import time

CERT, KEY, UPSTREAM, CA = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
lock = threading.Lock()
refusals = 0
HOP = {"connection", "keep-alive", "transfer-encoding", "content-length"}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("proxy: " + (fmt % args) + "\n")

    def forward(self):
        global refusals
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else None
        ctx = ssl.create_default_context(cafile=CA)
        up = http.client.HTTPSConnection("127.0.0.1", UPSTREAM, context=ctx, timeout=30)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP}
        up.request(self.command, self.path, body=body, headers=headers)
        resp = up.getresponse()
        data = resp.read()
        up.close()
        if self.command == "POST" and self.path.endswith("/sign-me-up"):
            time.sleep(1.5)
        elif self.command == "POST" and self.path.endswith("/order-plz") and resp.status >= 400:
            with lock:
                k = refusals
                refusals += 1
            time.sleep(0.3 * k)
        self.send_response(resp.status)
        for k, v in resp.getheaders():
            if k.lower() not in HOP:
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_POST = do_HEAD = forward


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


srv = Server(("127.0.0.1", 0), Handler)
sctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
sctx.load_cert_chain(CERT, KEY)
srv.socket = sctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
