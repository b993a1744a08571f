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
                client
  least work    the same reference client process against a reflector (a
                third process, mux_bench serve's "/reflect": no multiplexer,
                each frame answered in place as it is read, the least work a
                server can do per frame), its transfers alternating with the
                other two, on the 1,000-stream row: what that client reaches
                against a server whose own work is next to nothing. Measured,
                it is no ceiling: a server that reads at once leaves the
                client's send loop a TCP segment per 4 KiB frame (its
                segments per MiB), which costs that loop more than the
                server's work saves, and a server that drains late (the
                reference server, held at its receive window) lets the
                client gather its frames into fewer, larger segments
Each round takes the median of its transfers per pair; the ratios printed
are the medians over the rounds of each round's ratio (ours over the
reference pair's rate), with every round's ratio. Beside them: each serving
process's CPU per GiB echoed, the client's, and raw loopback TCP through one
connection (mux_bench's echo), the ceiling of the one-stream row. For the
reference client, the TCP segments per MiB echoed that its connection sent
(data) and received, as the kernel counts them, and the share of the time
its connection had data to send that it waited for the server's receive
window (a sender held back so gathers its writes into larger segments),
and each process's CPU as a share of its cores over the transfer (which
side was busy: the bound); for the server role of the 1,000-stream row the
trace of stream opening (YAMUX_PEER_TRACE: when each stream's open returned,
which waits for the client's one send loop to write its SYN, behind the
data frames queued before it, and for the server's acknowledgements once
256 are unanswered; its first echoed byte; its last; medians over the
rounds of each percentile), so that where a new stream waits is seen
beside each server:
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
  LAYOUTS      the layouts run one after the other (default "pinned,shared"):
               pinned puts the servers on SERVER_CPUS and the clients on
               CLIENT_CPUS, shared every process on both lists together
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
PINNED_SERVER_CPUS = os.environ.get("SERVER_CPUS", "0-3")
PINNED_CLIENT_CPUS = os.environ.get("CLIENT_CPUS", "4-7")
LAYOUTS = os.environ.get("LAYOUTS", "pinned,shared").split(",")
# The cores of the layout being run (set by main for each layout).
SERVER_CPUS = PINNED_SERVER_CPUS
CLIENT_CPUS = PINNED_CLIENT_CPUS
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


def cpu_count(cpus):
    n = 0
    for part in cpus.split(","):
        a, _, b = part.partition("-")
        n += int(b) - int(a) + 1 if b else 1
    return n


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


def run_client(argv, servers, traces=None):
    """Runs one client process; returns its transfers as (server index, figures).
    With traces (a dict), the reference client traces its stream opening and
    each server index's percentiles are appended to traces[index]."""
    c0 = [cpu_of(s.p.pid) for s in servers]
    env = env_for(LOOPS)
    if traces is not None:
        env["YAMUX_PEER_TRACE"] = "1"
    out = subprocess.run(["taskset", "-c", CLIENT_CPUS] + argv, capture_output=True,
                         env=env, text=True, timeout=900)
    c1 = [cpu_of(s.p.pid) for s in servers]
    if traces is not None:
        parse_trace(out.stderr, traces)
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
        # Busy shares: each side's CPU over its cores and the transfers'
        # time (the server's only while its own transfers ran).
        mine_secs = sum(sec for kk, _, sec, _, _ in got if kk == k)
        srv_busy = 100 * (c1[k] - c0[k]) / (cpu_count(SERVER_CPUS) * mine_secs)
        cli_busy = 100 * ccpu / (cpu_count(CLIENT_CPUS) * secs)
        figs.append((k, {"rate": gib / secs, "srv_cpu": (c1[k] - c0[k]) / mine,
                         "srv_busy": srv_busy, "cli_busy": cli_busy,
                         "cli_cpu": ccpu / gib,
                         "segs_out": segs[0] / mib if segs[0] >= 0 else -1,
                         "segs_in": segs[1] / mib if segs[1] >= 0 else -1,
                         "rwnd": 100 * segs[3] / segs[2] if segs[2] > 0 else -1}))
    return figs


TRACE_NAMES = ("opened", "first", "last", "open->first")


def parse_trace(text, traces):
    """The reference client's TRACE lines: "TRACE server K: ..." then a line
    per measure with its percentiles."""
    k = None
    for line in text.splitlines():
        f = line.split()
        if len(f) >= 3 and f[0] == "TRACE" and f[1] == "server":
            k = int(f[2].rstrip(":"))
            traces.setdefault(k, [])
            traces[k].append({})
        elif len(f) >= 13 and f[0] == "TRACE" and f[1] in TRACE_NAMES and k is not None:
            traces[k][-1][f[1]] = [float(x) for x in f[4:13:2]]


def med(rs, key):
    return statistics.median(r[key] for r in rs)


def main():
    global SERVER_CPUS, CLIENT_CPUS
    for b in (OURS, REF):
        if not os.access(b, os.X_OK):
            sys.exit(f"missing {b} (bench/mux/yamux.sh builds it)")
    for layout in LAYOUTS:
        if layout == "pinned":
            SERVER_CPUS, CLIENT_CPUS = PINNED_SERVER_CPUS, PINNED_CLIENT_CPUS
        elif layout == "shared":
            SERVER_CPUS = CLIENT_CPUS = f"{PINNED_SERVER_CPUS},{PINNED_CLIENT_CPUS}"
        else:
            sys.exit(f"unknown layout {layout} (pinned or shared)")
        print(f"== layout {layout}")
        run_layout()


def run_layout():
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
    # The reflector: a process of its own, so that its CPU is its own.
    reflector = Server("mux_bench serve (reflect)", [OURS, "serve"])
    reflect_url = reflector.url.rsplit("/_quorvane/tunnel", 1)[0] + "/reflect"
    order = ["server", "reference", "bound", "client", "reference2", "ours"]
    results = {w[0]: {k: [] for k in order} for w in WORKLOADS}
    traces = {}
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
                # On the 1,000-stream row (streams within the client's
                # window) also the reflector, and the trace of opening.
                short = w[0] == "1000x64k"
                urls = [ours.url, ref.url] + ([reflect_url] if short else [])
                figs = run_client([REF, "client", ",".join(urls)] + args,
                                  [ours, ref] + ([reflector] if short else []),
                                  traces if short else None)
                r["server"].append(rnd_median([f for k, f in figs if k == 0]))
                r["reference"].append(rnd_median([f for k, f in figs if k == 1]))
                if short:
                    r["bound"].append(rnd_median([f for k, f in figs if k == 2]))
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
        reflector.stop()
    with open("/proc/loadavg") as f:
        load1 = f.read().split()[0]
    print(f"{'workload':34} {'pair':42} {'GiB/s':>7} {'server CPU s/GiB':>17} "
          f"{'client CPU s/GiB':>17} {'client segs/MiB out, in':>24} {'rwnd-limited':>12} "
          f"{'busy: server, client %':>23}")
    names = {"server": "reference client -> our server",
             "reference": "reference client -> reference server",
             "bound": "reference client -> reflector (least work)",
             "client": "our client -> reference server",
             "reference2": "reference client -> reference server (2)",
             "ours": "our client -> our server"}
    for w in WORKLOADS:
        rs = results[w[0]]
        if not rs["reference"]:
            continue
        for k in order:
            if not rs[k]:
                continue
            segs = (f"{med(rs[k], 'segs_out'):12.0f} {med(rs[k], 'segs_in'):11.0f} "
                    f"{med(rs[k], 'rwnd'):11.0f}%"
                    if k not in ("client", "ours") else f"{'':37}")
            print(f"{w[1]:34} {names[k]:42} {med(rs[k], 'rate'):7.3f} "
                  f"{med(rs[k], 'srv_cpu'):17.3f} {med(rs[k], 'cli_cpu'):17.3f} {segs} "
                  f"{med(rs[k], 'srv_busy'):11.0f} {med(rs[k], 'cli_busy'):11.0f}")
        pairs = [("server", "reference"), ("client", "reference2")]
        if rs["bound"]:
            pairs.append(("bound", "reference"))
        for role, ref_key in pairs:
            per_round = [a["rate"] / b["rate"] for a, b in zip(rs[role], rs[ref_key])]
            label = "least-work server / reference pair" if role == "bound" else role + " role / reference pair"
            print(f"{'':34} {label:42} "
                  f"{statistics.median(per_round):7.2f}x  "
                  f"(rounds: {' '.join(f'{x:.2f}' for x in per_round)})")
    if "1000x64k" in ONLY and results["1000x64k"]["bound"]:
        rs = results["1000x64k"]
        per_round = [a["rate"] / b["rate"] for a, b in zip(rs["server"], rs["bound"])]
        print(f"{'':34} {'server role / least-work server':42} "
              f"{statistics.median(per_round):7.2f}x  "
              f"(rounds: {' '.join(f'{x:.2f}' for x in per_round)})")
    if traces:
        print("stream opening, 1,000 x 64 KiB, reference client (ms from the transfer's start; "
              f"medians over {ROUNDS} rounds x {REPS} transfers of each percentile):")
        print(f"  {'server':22} {'measure':12} {'p0':>8} {'p10':>8} {'p50':>8} {'p90':>8} {'p100':>8}")
        tnames = {0: "our server", 1: "reference server", 2: "reflector"}
        for k in sorted(traces):
            for m in TRACE_NAMES:
                vals = [t[m] for t in traces[k] if m in t]
                if not vals:
                    continue
                cols = [statistics.median(v[i] for v in vals) for i in range(5)]
                print(f"  {tnames.get(k, k):22} {m:12} " + " ".join(f"{c:8.2f}" for c in cols))
        print("  (opened: the open returned: its SYN written by the client's send loop, behind the")
        print("   data queued before it, and with 256 unanswered, a server's ACK of an earlier one;")
        print("   first: the first echoed byte came; open->first: the wait between, per stream)")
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
