#!/usr/bin/python3
# Full TLS 1.3 handshakes with one server name (SNI), one after another, for
# a number of seconds: a client in its own process for bench/tls/certs.sh
# (openssl s_time sends no server name). No session is resumed: each
# connection is a new context-free handshake, closed once it completes.
#   handshakes.py PORT NAME SECONDS  ->  "count seconds p99_ms failures"
import socket
import ssl
import sys
import time

port, name, secs = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.minimum_version = ssl.TLSVersion.TLSv1_3
ctx.set_alpn_protocols(["http/1.1"])
lat, failures = [], 0
start = time.monotonic()
end = start + secs
while time.monotonic() < end:
    t0 = time.perf_counter()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=40) as s:
            with ctx.wrap_socket(s, server_hostname=name):
                pass
        lat.append(time.perf_counter() - t0)
    except OSError:
        failures += 1
elapsed = time.monotonic() - start
lat.sort()
p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))] * 1000 if lat else 0
print(f"{len(lat)} {elapsed:.3f} {p99:.2f} {failures}")
