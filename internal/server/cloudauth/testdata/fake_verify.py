"""A stand-in for the cloud service's verify endpoint, driven by the tests.

Started with the shared secret; prints "PORT <n>" once listening on an
ephemeral loopback port. Every verify request's signature is checked here
with Python's own hmac module. Answers are scripted per API key through
POST /_script {"key": k, "responses": [...]}: each response is used once
(the last one sticks) and may set status, headers, body (an object) or raw
(text), size (pad the body to exactly that many bytes), sign ("good",
"none", "no_ts", "wrong", "other_id"), delay (seconds), hang (wait for
POST /_release) and per_key (the body's external_id and email are made
from the key, one account per key). The key "*" scripts every key that has
no script of its own. GET /_stats reports calls, bad signatures and calls
per key.
"""
import hashlib
import hmac
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SECRET = sys.argv[1].encode()
LOCK = threading.Lock()
SCRIPTS = {}
STATS = {"calls": 0, "bad_sig": 0, "keys": {}, "last": {}}
RELEASE = threading.Event()


def sign(prefix, body):
    return "sha256=" + hmac.new(SECRET, prefix.encode() + b"." + body, hashlib.sha256).hexdigest()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/_stats":
            with LOCK:
                self.reply(200, json.dumps(STATS).encode())
        else:
            self.reply(404, b"{}")

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/_script":
            cmd = json.loads(raw)
            with LOCK:
                SCRIPTS[cmd["key"]] = list(cmd["responses"])
            self.reply(200, b"{}")
        elif self.path == "/_release":
            RELEASE.set()
            self.reply(200, b"{}")
        else:
            self.verify(raw)

    def verify(self, raw):
        ts = self.headers.get("X-Quorvane-Timestamp", "")
        got = self.headers.get("X-Quorvane-Signature", "")
        good = hmac.compare_digest(sign(ts, raw), got)
        req = json.loads(raw)
        key = req.get("api_key", "")
        with LOCK:
            STATS["calls"] += 1
            if not good:
                STATS["bad_sig"] += 1
            STATS["keys"][key] = STATS["keys"].get(key, 0) + 1
            STATS["last"] = {
                "request": req,
                "timestamp": ts,
                "user_agent": self.headers.get("User-Agent", ""),
                "content_type": self.headers.get("Content-Type", ""),
                "accept": self.headers.get("Accept", ""),
            }
            queue = SCRIPTS.get(key) or SCRIPTS.get("*") or [
                {"body": {"valid": False, "reason": "unknown_key"}}]
            resp = queue.pop(0) if len(queue) > 1 else queue[0]
        if resp.get("delay"):
            time.sleep(resp["delay"])
        if resp.get("hang"):
            RELEASE.wait(120)
        if "raw" in resp:
            body = resp["raw"].encode()
        else:
            obj = dict(resp.get("body", {}))
            if resp.get("per_key"):
                obj["external_id"] = "cust_" + hashlib.sha256(key.encode()).hexdigest()[:16]
                obj["email"] = obj["external_id"] + "@example.com"
            body = json.dumps(obj, separators=(",", ":")).encode()
            if "size" in resp:
                obj["pad"] = ""
                base = len(json.dumps(obj, separators=(",", ":")).encode())
                obj["pad"] = "x" * (resp["size"] - base)
                body = json.dumps(obj, separators=(",", ":")).encode()
        headers = dict(resp.get("headers", {}))
        mode = resp.get("sign", "good")
        rts = str(int(time.time()))
        rid = req.get("request_id", "")
        if mode == "good":
            headers["X-Quorvane-Timestamp"] = rts
            headers["X-Quorvane-Signature"] = sign(rid + "." + rts, body)
        elif mode == "no_ts":
            headers["X-Quorvane-Signature"] = sign(rid + ".", body)
        elif mode == "wrong":
            headers["X-Quorvane-Timestamp"] = rts
            headers["X-Quorvane-Signature"] = "sha256=" + "0" * 64
        elif mode == "other_id":
            headers["X-Quorvane-Timestamp"] = rts
            headers["X-Quorvane-Signature"] = sign("vk_aaaaaaaaaaaaaaaaaaaa." + rts, body)
        headers.setdefault("Content-Type", "application/json")
        try:
            self.reply(resp.get("status", 200), body, headers)
        except (BrokenPipeError, ConnectionResetError):
            pass


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that stop reading (answer too large, cancelled calls) are expected.
        pass


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


main()
