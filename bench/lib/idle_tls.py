#!/usr/bin/python3
"""Holds N idle TLS connections to HOST:PORT (handshake done, nothing sent)
until SIGTERM or SIGINT: the reference for a server's memory per idle TLS
connection. Prints one JSON line when every connection is up or failed:
{"event": "ready", "open": ..., "failed": ..., "seconds": ...}.

  idle_tls.py HOST PORT N [CA_FILE]
"""
import asyncio
import json
import resource
import signal
import ssl
import sys
import time


async def main():
    host, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    ca = sys.argv[4] if len(sys.argv) > 4 else None
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    ctx = ssl.create_default_context(cafile=ca) if ca else ssl.create_default_context()
    ctx.check_hostname = False
    if not ca:
        ctx.verify_mode = ssl.CERT_NONE
    conns = []
    failed = 0
    sem = asyncio.Semaphore(256)  # handshakes in flight
    start = time.monotonic()

    async def one():
        nonlocal failed
        async with sem:
            try:
                _, w = await asyncio.wait_for(
                    asyncio.open_connection(host, port, ssl=ctx), timeout=30)
                conns.append(w)
            except (OSError, asyncio.TimeoutError, ssl.SSLError):
                failed += 1

    await asyncio.gather(*(one() for _ in range(n)))
    print(json.dumps({"event": "ready", "open": len(conns), "failed": failed,
                      "seconds": round(time.monotonic() - start, 3)}), flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    for w in conns:
        w.transport.abort()


asyncio.run(main())
