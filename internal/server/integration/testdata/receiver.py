#!/usr/bin/python3
"""A webhook receiver for the dispatcher's tests.

Usage: receiver.py SECRET LOG. Prints its port, then serves POST requests:
/_control takes {"mode": "204"|"302"|"503"|"hold"|"hang"|"200big"} and
{"release": true}; any other path is a delivery, checked and appended to LOG
as one JSON line, then answered as the mode says ("hold" waits for a
release, "hang" never answers, "200big" is a 200 with a 1 MiB body).

"""
import base64
import hashlib
import hmac
import http.server
import json
import sys
import threading

SECRET = sys.argv[1].encode()
LOG = sys.argv[2]
lock = threading.Lock()
state = {"mode": "204", "release": threading.Event()}


def derived_id(text):
    digest = hashlib.sha256(text.encode()).digest()
    return "evt_" + base64.b32encode(digest).decode().lower().rstrip("=")[:20]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, extra=()):
        self.send_response(status)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        with lock:
            with open(LOG, "a") as f:
                f.write(json.dumps({"get": self.path}) + "\n")
        self.answer(404)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/_control":
            cmd = json.loads(body)
            with lock:
                if "mode" in cmd:
                    state["mode"] = cmd["mode"]
                    if cmd["mode"] == "hold":
                        state["release"] = threading.Event()
                if cmd.get("release"):
                    state["release"].set()
            self.answer(204)
            return
        ts = self.headers.get("X-Quorvane-Timestamp", "")
        sig = self.headers.get("X-Quorvane-Signature", "")
        want = "sha256=" + hmac.new(SECRET, ts.encode() + b"." + body, hashlib.sha256).hexdigest()
        entry = {
            "path": self.path,
            "sig_ok": hmac.compare_digest(sig, want),
            "ts_ok": ts.isdigit() and not ts.startswith("0"),
            "content_type": self.headers.get("Content-Type", ""),
            "user_agent": self.headers.get("User-Agent", ""),
            "event": self.headers.get("X-Quorvane-Event", ""),
            "delivery": self.headers.get("X-Quorvane-Delivery", ""),
            "body": body.decode("utf-8", "replace"),
        }
        try:
            doc = json.loads(body)
            entry["id_ok"] = (doc["id"] == entry["delivery"] and doc["type"] == entry["event"])
            if doc["type"].startswith("usage."):
                data = doc["data"]
                text = "%s|%s|%s" % (doc["type"], data["external_id"], data["month"])
                entry["derived_ok"] = doc["id"] == derived_id(text)
        except (ValueError, KeyError):
            entry["id_ok"] = False
        with lock:
            mode = state["mode"]
            release = state["release"]
            with open(LOG, "a") as f:
                f.write(json.dumps(entry) + "\n")
        if mode == "hang":
            threading.Event().wait()
        if mode == "hold":
            release.wait()
            mode = "204"
        if mode == "200big":
            big = b"x" * (1 << 20)
            self.send_response(200)
            self.send_header("Content-Length", str(len(big)))
            self.end_headers()
            try:
                self.wfile.write(big)
            except OSError:
                pass  # the dispatcher reads only the first 64 KiB
        elif mode == "302":
            self.answer(302, [("Location", "/elsewhere")])
        else:
            self.answer(int(mode))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


srv = Server(("127.0.0.1", 0), Handler)
print(srv.server_address[1], flush=True)
srv.serve_forever()
