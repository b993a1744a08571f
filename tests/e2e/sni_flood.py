#!/usr/bin/env python3
"""TLS handshakes with random server names, as a flood of unknown hosts.

Usage: sni_flood.py HOST PORT RATE [SECONDS [NAME]]

Opens handshakes at RATE per second (paced over several threads), each
with a server name never used before under example.org (or NAME for every
one when given), and closes each
once the handshake is done. Runs SECONDS (default: until SIGTERM), then
prints one line: "handshakes=N failed=M seconds=S".
"""
import os
import signal
import socket
import ssl
import sys
import threading
import time

THREADS = 4


def main():
    host, port, rate = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 0.0
    fixed = sys.argv[5] if len(sys.argv) > 5 else ""
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    counts = {"ok": 0, "failed": 0}
    lock = threading.Lock()
    began = time.monotonic()
    interval = THREADS / rate

    def run(n):
        next_at = began + n * interval / THREADS
        while not stop.is_set():
            if seconds and time.monotonic() - began >= seconds:
                return
            wait = next_at - time.monotonic()
            if wait > 0:
                if stop.wait(wait):
                    return
            next_at += interval
            name = fixed or "f" + os.urandom(6).hex() + ".example.org"
            ok = False
            try:
                with socket.create_connection((host, port), timeout=10) as raw:
                    with ctx.wrap_socket(raw, server_hostname=name):
                        ok = True
            except (OSError, ssl.SSLError):
                pass
            with lock:
                counts["ok" if ok else "failed"] += 1

    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        while t.is_alive():
            t.join(0.2)
            if stop.is_set():
                break
    stop.set()
    for t in threads:
        t.join(12)
    print("handshakes=%d failed=%d seconds=%.1f"
          % (counts["ok"], counts["failed"], time.monotonic() - began), flush=True)


if __name__ == "__main__":
    main()
