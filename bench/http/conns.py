#!/usr/bin/env python3
"""Holds many client connections to a server on loopback and reports the
server's resident memory per connection.

  conns.py idle PORT N PIDS [--tls | --h2 | --h2-indexed]
      opens N keep-alive connections, each makes one request and then stays
      idle; prints "before_kib after_kib per_conn_kib" of the processes PIDS
      (comma-separated; their RSS is summed). --h2: over TLS with ALPN "h2",
      one HTTP/2 request each (the client's SETTINGS acknowledged);
      --h2-indexed: the same with a field the server's decoder table keeps.
  conns.py trickle PORT N PIDS HEAD_BYTES
      N clients each trickle a request head of HEAD_BYTES (a long header
      line, sent in steps, never finished while measured); prints the RSS
      of PIDS in KiB before the clients connect and its peak while all of
      them are sending, then the counts of clients cut off and answered 431.
  conns.py first PORT N
      N TLS 1.3 connections in turn from a client that leaves Nagle on (as
      Python's and Java's do) and writes its request after the handshake, as
      such clients do; prints the median and the largest milliseconds from
      the handshake's end to the whole answer.
Everything stays on 127.0.0.1 and ends within a bounded time.
"""
import os
import socket
import ssl
import sys
import time


def rss_kib(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


def settle(pids, secs=1.0):
    time.sleep(secs)
    return rss_kib(pids)


# An HTTP/2 client's opening and one GET of "/" on stream 1: the preface,
# empty SETTINGS, and HEADERS (END_STREAM, END_HEADERS) of static-table
# :method GET, :scheme https, :path / and a literal :authority "bench".
H2_BLOCK = bytes([0x82, 0x87, 0x84, 0x01, 0x05]) + b"bench"
H2_REQ = (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes([0, 0, 0, 4, 0, 0, 0, 0, 0]) +
          len(H2_BLOCK).to_bytes(3, "big") + bytes([1, 5, 0, 0, 0, 1]) + H2_BLOCK)
H2_SETTINGS_ACK = bytes([0, 0, 0, 4, 1, 0, 0, 0, 0])
# The same request from a client that indexes a field, as browsers do: a
# literal "user-agent" with incremental indexing (static name 58), which
# the server's decoder table then keeps for the connection's life.
H2_BLOCK_INDEXED = H2_BLOCK + bytes([0x40 | 58, 10]) + b"bench/1.0x"
H2_REQ_INDEXED = (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes([0, 0, 0, 4, 0, 0, 0, 0, 0]) +
                  len(H2_BLOCK_INDEXED).to_bytes(3, "big") + bytes([1, 5, 0, 0, 0, 1]) +
                  H2_BLOCK_INDEXED)


def idle(port, n, pids, use_tls, h2=False, indexed=False):
    ctx = None
    if use_tls or h2:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        if h2:
            ctx.set_alpn_protocols(["h2"])
    req = (H2_REQ_INDEXED if indexed else H2_REQ) if h2 else b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n"
    before = settle(pids)
    socks = []
    deadline = time.time() + 300
    for i in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        if ctx:
            s = ctx.wrap_socket(s, server_hostname="bench")
        s.sendall(req)
        got = b""
        while b"Hello, World!" not in got:
            chunk = s.recv(4096)
            if not chunk or time.time() > deadline:
                raise SystemExit(f"connection {i}: no answer")
            got += chunk
        if h2:
            if s.selected_alpn_protocol() != "h2":
                raise SystemExit(f"connection {i}: no h2")
            s.sendall(H2_SETTINGS_ACK)
        socks.append(s)
    after = settle(pids, 2.0)
    print(before, after, f"{(after - before) / n:.2f}")
    for s in socks:
        s.close()


def first(port, n):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    times = []
    for i in range(n):
        s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="bench")
        start = time.monotonic()
        s.sendall(b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n")
        got = b""
        while b"Hello, World!" not in got:
            chunk = s.recv(4096)
            if not chunk:
                raise SystemExit(f"connection {i}: no answer")
            got += chunk
        times.append((time.monotonic() - start) * 1000)
        s.close()
    times.sort()
    print(f"{times[len(times) // 2]:.2f} {times[-1]:.2f}")


def trickle(port, n, pids, head_bytes):
    before = settle(pids)
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.setblocking(False)
        s.send(b"GET / HTTP/1.1\r\nHost: bench\r\nX-Long: ")
        socks.append([s, 0, True])
    step = 16 << 10
    chunk = b"a" * step
    peak = rss_kib(pids)
    refused = 0
    deadline = time.time() + 120
    # Every client sends a step in turn until each has sent head_bytes (or
    # was refused); the head never ends, so all stay in progress.
    while time.time() < deadline:
        active = 0
        for c in socks:
            s, sent, alive = c
            if not alive or sent >= head_bytes:
                continue
            active += 1
            try:
                c[1] += s.send(chunk)
            except BlockingIOError:
                pass
            except OSError:
                c[2] = False
                refused += 1
        peak = max(peak, rss_kib(pids))
        if active == 0:
            break
        time.sleep(0.05)
    for _ in range(20):
        peak = max(peak, rss_kib(pids))
        time.sleep(0.05)
    answered = 0
    for s, _, _ in socks:
        try:
            if s.recv(64).startswith(b"HTTP/1.1 431"):
                answered += 1
        except OSError:
            pass
        s.close()
    print(before, peak, refused, answered)


def main():
    mode, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    if mode == "first":
        return first(port, n)
    pids = [int(p) for p in sys.argv[4].split(",") if p]
    if mode == "idle":
        opts = sys.argv[5:]
        idle(port, n, pids, "--tls" in opts, "--h2" in opts or "--h2-indexed" in opts,
             "--h2-indexed" in opts)
    elif mode == "trickle":
        trickle(port, n, pids, int(sys.argv[5]))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
