#!/usr/bin/python3
"""The multiplexer beside the reference library, in one run.

Pairs over a WebSocket on loopback, every byte echoed and compared:
  server role   the reference client (yamux_peer) against our server (mux_bench serve)
  reference     the same reference client process against the reference server,
                its transfers alternating with the server role's
  client role   our client (mux_bench client) against the reference server,
                beside a reference client process against it (the order turned
                round each round)
  ours          our client against our server: the rate without the reference
                client, which bounds the server role's 1,000-stream row
Each round takes the median of its transfers per pair; the ratios printed
are the medians over the rounds of each round's ratio (ours over the
reference pair's rate), with every round's ratio. Beside them: each serving
process's CPU per GiB echoed, the client's, and raw loopback TCP through one
connection (mux_bench's echo), the ceiling of the one-stream row. For the
reference client, the TCP segments per MiB echoed that its connection sent
(data) and received, as the kernel counts them, and the share of the time
its connection had data to send that it waited for the server's receive
window (a sender held back so gathers its writes into larger segments):
on loopback the receiving
side's TCP work for each segment runs in the sending thread, so a client
whose 4 KiB WebSocket frames leave as a segment each pays for every one of
them in its one send loop, which bounds the 1,000-stream row (see the
closing lines).

Run by bench/mux/yamux.sh (which builds what is missing); the environment:
  BUILD_DIR    the Release build (default build/bench)
  ROUNDS       rounds (default 5)
  SERVER_CPUS  cores of both servers (default 0-3)
  CLIENT_CPUS  cores of the clients (default 4-7); the same list as
               SERVER_CPUS puts every process on the same cores
  LOOPS        loops of every process: our runtimes' loops, GOMAXPROCS (default 4)
  ONLY         a subset of tcp,1000x64k,1x1g,64x16m (default all)
  REPS         transfers per pair and round of the 1,000-stream row (default 5)
  YAMUX_PEER_CLIENT=endpoint  the reference client with the server's settings
               (backlog 512, 1 MiB windows) instead of its library's defaults
               (backlog 256, 256 KiB windows), as an agent that sets nothing has
"""
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.path.join(ROOT, os.environ.get("BUILD_DIR", "build/bench"))
OURS = os.path.join(BUILD, "bench/mux/mux_bench")
REF = os.path.join(BUILD, "bench/mux/yamux_peer")
ROUNDS = int(os.environ.get("ROUNDS", "5"))
SERVER_CPUS = os.environ.get("SERVER_CPUS", "0-3")
CLIENT_CPUS = os.environ.get("CLIENT_CPUS", "4-7")
LOOPS = os.environ.get("LOOPS", "4")
ONLY = os.environ.get("ONLY", "tcp,1000x64k,1x1g,64x16m").split(",")
REPS = int(os.environ.get("REPS", "5"))
REF_CLIENT = os.environ.get("YAMUX_PEER_CLIENT", "defaults")
TICK = os.sysconf("SC_CLK_TCK")

# name, title, sessions, streams, bytes each, transfers per pair and round
# (REPS for the short one; the long ones take seconds each already).
WORKLOADS = [
    ("1000x64k", "1 session x 1000 streams x 64 KiB", 1, 1000, 64 << 10, REPS),
    ("1x1g", "1 session x 1 stream x 1 GiB", 1, 1, 1 << 30, 1),
    ("64x16m", "1 session x 64 streams x 16 MiB", 1, 64, 16 << 20, 1),
]


def env_for(loops):
    e = dict(os.environ)
    # Our processes: loops and pinning of each loop to a core of the set.
    e["QV_BENCH_PEER_LOOPS"] = loops
    e["QV_BENCH_PIN_LOOPS"] = "1"
    e.pop("QV_BENCH_CPUS", None)
    e.pop("QV_BENCH_PEER_CPUS", None)
    e["GOMAXPROCS"] = loops
    return e


def cpu_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        rest = f.read().rsplit(")", 1)[1].split()
    return (int(rest[11]) + int(rest[12])) / TICK  # utime, stime


class Server:
    def __init__(self, name, argv):
        self.name = name
        self.p = subprocess.Popen(["taskset", "-c", SERVER_CPUS] + argv, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, env=env_for(LOOPS), text=True)
        line = self.p.stdout.readline().split()
        if not line or line[0] != "READY":
            sys.exit(f"{name}: did not start")
        self.url = line[1]
        self.raw = line[2] if len(line) > 2 else None

    def stop(self):
        self.p.stdin.close()  # both serve until their standard input ends
        self.p.wait(timeout=10)


def run_client(argv, servers):
    """Runs one client process; returns its transfers as (server index, figures)."""
    c0 = [cpu_of(s.p.pid) for s in servers]
    out = subprocess.run(["taskset", "-c", CLIENT_CPUS] + argv, capture_output=True,
                         env=env_for(LOOPS), text=True, timeout=900)
    c1 = [cpu_of(s.p.pid) for s in servers]
    res = [l.split() for l in out.stdout.splitlines() if l.startswith("RESULT")]
    if out.returncode != 0 or not res:
        sys.exit(f"client {argv[0]} failed ({out.returncode}): {out.stderr[-2000:]}")
    got = []
    for f in res:
        nbytes, secs, ccpu, failed = int(f[1]), float(f[2]), float(f[3]), int(f[5])
        if failed:
            sys.exit(f"client {argv[0]}: {failed} streams failed: {out.stderr[-2000:]}")
        segs = (int(f[10]), int(f[11]), int(f[12]), int(f[13])) if len(f) > 13 else (-1,) * 4
        got.append((int(f[9]) if len(f) > 9 else 0, nbytes, secs, ccpu, segs))
    figs = []
    for k, nbytes, secs, ccpu, segs in got:
        gib = nbytes / (1 << 30)
        mib = nbytes / (1 << 20)
        # A server works only during its own transfers: its CPU over the
        # process goes to them, in proportion to their bytes.
        mine = sum(b for kk, b, _, _, _ in got if kk == k) / (1 << 30)
        figs.append((k, {"rate": gib / secs, "srv_cpu": (c1[k] - c0[k]) / mine,
                         "cli_cpu": ccpu / gib,
                         "segs_out": segs[0] / mib if segs[0] >= 0 else -1,
                         "segs_in": segs[1] / mib if segs[1] >= 0 else -1,
                         "rwnd": 100 * segs[3] / segs[2] if segs[2] > 0 else -1}))
    return figs


def med(rs, key):
    return statistics.median(r[key] for r in rs)


def main():
    for b in (OURS, REF):
        if not os.access(b, os.X_OK):
            sys.exit(f"missing {b} (bench/mux/yamux.sh builds it)")
    with open("/proc/loadavg") as f:
        load0 = f.read().split()[0]
    print(f"mux beside the reference library over WebSocket: servers on cores {SERVER_CPUS}, "
          f"clients on {CLIENT_CPUS}, {LOOPS} loops (GOMAXPROCS) each; {ROUNDS} rounds of "
          f"{REPS} transfers per pair (1 of the long ones), alternating; medians of the "
          f"rounds' medians; the "
          f"reference client with {'the endpoint settings' if REF_CLIENT == 'endpoint' else 'its library defaults'}, "
          f"both servers with the agent endpoint's; load average {load0} at the start")
    ours = Server("mux_bench serve", [OURS, "serve"])
    ref = Server("yamux_peer serve", [REF, "serve"])
    order = ["server", "reference", "client", "reference2", "ours"]
    results = {w[0]: {k: [] for k in order} for w in WORKLOADS}
    tcp = []

    def rnd_median(figs):
        return {key: statistics.median(f[key] for f in figs) for key in figs[0]}

    try:
        for rnd in range(ROUNDS):
            if "tcp" in ONLY:
                tcp.append(run_client([OURS, "client-tcp", ours.raw, str(1 << 30)], [ours])[0][1])
            for w in WORKLOADS:
                if w[0] not in ONLY:
                    continue
                args = [str(x) for x in w[2:]]
                r = results[w[0]]
                # The server role: one reference client, its transfers to our
                # server and the reference server in turn.
                figs = run_client([REF, "client", f"{ours.url},{ref.url}"] + args, [ours, ref])
                r["server"].append(rnd_median([f for k, f in figs if k == 0]))
                r["reference"].append(rnd_median([f for k, f in figs if k == 1]))
                # The client role: our client and the reference client against
                # the reference server, one after the other, the order turned
                # round each round.
                pair = [("client", [OURS, "client", ref.url] + args),
                        ("reference2", [REF, "client", ref.url] + args)]
                if rnd % 2:
                    pair.reverse()
                for name, argv in pair:
                    r[name].append(rnd_median([f for _, f in run_client(argv, [ref])]))
                # Both sides ours: what the same workload reaches where the
                # reference client is not the one that writes.
                r["ours"].append(rnd_median(
                    [f for _, f in run_client([OURS, "client", ours.url] + args, [ours])]))
            print(f"  round {rnd + 1} of {ROUNDS} done", file=sys.stderr, flush=True)
    finally:
        ours.stop()
        ref.stop()
    with open("/proc/loadavg") as f:
        load1 = f.read().split()[0]
    print(f"{'workload':34} {'pair':42} {'GiB/s':>7} {'server CPU s/GiB':>17} "
          f"{'client CPU s/GiB':>17} {'client segs/MiB out, in':>24} {'rwnd-limited':>12}")
    names = {"server": "reference client -> our server",
             "reference": "reference client -> reference server",
             "client": "our client -> reference server",
             "reference2": "reference client -> reference server (2)",
             "ours": "our client -> our server"}
    for w in WORKLOADS:
        rs = results[w[0]]
        if not rs["reference"]:
            continue
        for k in order:
            segs = (f"{med(rs[k], 'segs_out'):12.0f} {med(rs[k], 'segs_in'):11.0f} "
                    f"{med(rs[k], 'rwnd'):11.0f}%"
                    if k not in ("client", "ours") else f"{'':24}")
            print(f"{w[1]:34} {names[k]:42} {med(rs[k], 'rate'):7.3f} "
                  f"{med(rs[k], 'srv_cpu'):17.3f} {med(rs[k], 'cli_cpu'):17.3f} {segs}")
        for role, ref_key in (("server", "reference"), ("client", "reference2")):
            per_round = [a["rate"] / b["rate"] for a, b in zip(rs[role], rs[ref_key])]
            print(f"{'':34} {role + ' role / reference pair':42} "
                  f"{statistics.median(per_round):7.2f}x  "
                  f"(rounds: {' '.join(f'{x:.2f}' for x in per_round)})")
    if tcp:
        print(f"{'ceiling: raw loopback TCP, 1 conn':34} {'mux_bench client-tcp -> echo, 1 GiB':42} "
              f"{med(tcp, 'rate'):7.3f} {med(tcp, 'srv_cpu'):17.3f} {med(tcp, 'cli_cpu'):17.3f}")
    print("The reference client's multiplexer writes through one send loop (a goroutine) and")
    print("its WebSocket library writes each 4 KiB frame with a system call of its own; on")
    print("loopback each TCP segment's receive path runs in that sending thread. Its segments")
    print("per MiB and CPU per GiB above are its cost beside each server (a server that reads")
    print("at once leaves its client no window wait, so each frame leaves alone); 'our client -> our")
    print("server' is the rate of the same workload without it.")
    print(f"load average {load1} at the end")


if __name__ == "__main__":
    main()
