#!/usr/bin/env python3
"""An HTTPS proxy in front of pebble that counts the new orders and answers
chosen ones with a rate limit.

Usage: acme_order_proxy.py LISTEN_PORT PEBBLE_PORT CERT KEY CA LIMIT RETRY_AFTER

Serves on 127.0.0.1:LISTEN_PORT with CERT/KEY and passes every request on
to pebble at 127.0.0.1:PEBBLE_PORT (trusted through CA) with its Host kept,
so that pebble's URLs name the proxy. The first LIMIT new orders are
answered "429" with "Retry-After: RETRY_AFTER" and a rateLimited problem
instead of being passed on. Each new order prints one line,
"order <unix time> passed|limited", flushed at once.
"""
import http.client
import http.server
import ssl
import sys
import threading
import time

listen, upstream = int(sys.argv[1]), int(sys.argv[2])
cert, key, ca = sys.argv[3], sys.argv[4], sys.argv[5]
limit, retry_after = int(sys.argv[6]), sys.argv[7]
lock = threading.Lock()
limited = [0]
client_ctx = ssl.create_default_context(cafile=ca)


class Proxy(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def relay(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        if self.command == "POST" and self.path.endswith("/order-plz"):
            with lock:
                refuse = limited[0] < limit
                if refuse:
                    limited[0] += 1
            print("order %.3f %s" % (time.time(), "limited" if refuse else "passed"), flush=True)
            if refuse:
                problem = (b'{"type":"urn:ietf:params:acme:error:rateLimited",'
                           b'"detail":"too many new orders for this name"}')
                self.send_response(429)
                self.send_header("Content-Type", "application/problem+json")
                self.send_header("Retry-After", retry_after)
                self.send_header("Content-Length", str(len(problem)))
                self.end_headers()
                self.wfile.write(problem)
                return
        conn = http.client.HTTPSConnection("127.0.0.1", upstream, context=client_ctx, timeout=30)
        headers = {k: v for k, v in self.headers.items() if k.lower() != "connection"}
        conn.request(self.command, self.path, body=body, headers=headers)
        resp = conn.getresponse()
        data = resp.read()
        self.send_response(resp.status)
        for k, v in resp.getheaders():
            if k.lower() in ("transfer-encoding", "connection", "content-length"):
                continue
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        conn.close()

    do_GET = relay
    do_POST = relay
    do_HEAD = relay


server = http.server.ThreadingHTTPServer(("127.0.0.1", listen), Proxy)
server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
server_ctx.load_cert_chain(cert, key)
server.socket = server_ctx.wrap_socket(server.socket, server_side=True)
print("listening", flush=True)
server.serve_forever()
