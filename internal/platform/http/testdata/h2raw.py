#!/usr/bin/python3
"""A raw HTTP/2 client for the server's tests: frames from hyperframe and
header blocks encoded by hand (so nothing is checked or corrected on the
client side), answers decoded with hpack. Each scenario prints one line per
result, which the test compares.

usage: h2raw.py PORT SCENARIO
"""
import socket
import ssl
import sys
import time

from hpack import Decoder
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame,
                              PingFrame, RstStreamFrame, SettingsFrame, WindowUpdateFrame)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def integer(v, bits, first=0):
    mx = (1 << bits) - 1
    if v < mx:
        return bytes([first | v])
    out = [first | mx]
    v -= mx
    while v >= 128:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def literal(name, value, indexing=False):
    """A literal field with a new name, never corrected."""
    n = name.encode() if isinstance(name, str) else name
    v = value.encode() if isinstance(value, str) else value
    head = b"\x40" if indexing else b"\x00"
    return head + integer(len(n), 7) + n + integer(len(v), 7) + v


def block(fields):
    return b"".join(literal(n, v) for n, v in fields)


def base(path="/count", method="GET", authority="h2.test"):
    return [(":method", method), (":scheme", "https"), (":path", path),
            (":authority", authority)]


class Conn:
    def __init__(self, port, alpn=("h2",), settings=None, read_timeout=10, rcvbuf=None,
                 sni="h2.test"):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        if alpn:
            ctx.set_alpn_protocols(list(alpn))
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            # Before the connection: the window it advertises stays that small.
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        raw.connect(("127.0.0.1", port))
        self.sock = ctx.wrap_socket(raw, server_hostname=sni)
        self.sock.settimeout(read_timeout)
        self.buf = b""
        self.dec = Decoder()
        self.dec.max_allowed_table_size = 4096
        s = SettingsFrame(0)
        for k, v in (settings or {}).items():
            s.settings[k] = v
        self.send(PREFACE + s.serialize())

    def alpn(self):
        return self.sock.selected_alpn_protocol()

    def send(self, data):
        if isinstance(data, Frame):
            data = data.serialize()
        try:
            self.sock.sendall(data)
        except (OSError, ssl.SSLError):
            pass  # the server went; what it sent is still read

    def headers(self, sid, fields, end_stream=True, raw=None):
        """One HEADERS frame, or HEADERS and CONTINUATION frames of 16,384
        bytes each for a larger block."""
        data = raw if raw is not None else block(fields)
        f = HeadersFrame(sid)
        f.data = data[:16384]
        if end_stream:
            f.flags.add("END_STREAM")
        frames = [f]
        for at in range(16384, len(data), 16384):
            cf = ContinuationFrame(sid)
            cf.data = data[at:at + 16384]
            frames.append(cf)
        frames[-1].flags.add("END_HEADERS")
        self.send(b"".join(fr.serialize() for fr in frames))

    def data(self, sid, payload, end_stream=False):
        f = DataFrame(sid)
        f.data = payload
        if end_stream:
            f.flags.add("END_STREAM")
        self.send(f)

    def frame(self):
        """The next frame, or None at the end of the connection."""
        while True:
            if len(self.buf) >= 9:
                f, length = Frame.parse_frame_header(memoryview(self.buf[:9]))
                if len(self.buf) >= 9 + length:
                    f.parse_body(memoryview(self.buf[9:9 + length]))
                    self.buf = self.buf[9 + length:]
                    if isinstance(f, SettingsFrame) and "ACK" not in f.flags:
                        self.send(SettingsFrame(0, flags=["ACK"]))
                    return f
            try:
                got = self.sock.recv(65536)
            except (ConnectionError, ssl.SSLError, socket.timeout):
                return None
            if not got:
                return None
            self.buf += got

    def responses(self, want, open_windows=True):
        """Collects answers until every stream in want ended (or was reset) or
        the connection ended: {sid: (status or 'rst=N', body)}, goaway."""
        out = {}
        bodies = {}
        goaway = None
        while not all(s in out for s in want):
            f = self.frame()
            if f is None:
                break
            if isinstance(f, HeadersFrame):
                fields = self.dec.decode(f.data)
                status = dict(fields).get(":status")
                if status and not status.startswith("1"):
                    bodies.setdefault(f.stream_id, [status, b""])
                if "END_STREAM" in f.flags:
                    out[f.stream_id] = tuple(bodies.get(f.stream_id, [status, b""]))
            elif isinstance(f, DataFrame):
                bodies.setdefault(f.stream_id, ["?", b""])[1] += f.data
                if open_windows and len(f.data) > 0:
                    self.send(WindowUpdateFrame(0, len(f.data)))
                    self.send(WindowUpdateFrame(f.stream_id, len(f.data)))
                if "END_STREAM" in f.flags:
                    out[f.stream_id] = tuple(bodies[f.stream_id])
            elif isinstance(f, RstStreamFrame):
                out.setdefault(f.stream_id, ("rst=%d" % f.error_code, b""))
            elif isinstance(f, GoAwayFrame):
                goaway = (f.last_stream_id, f.error_code)
        return out, goaway

    def until_end(self, limit=20):
        """Reads until the server ends the connection: the GOAWAY seen, or None."""
        goaway = None
        deadline = time.time() + limit
        while time.time() < deadline:
            f = self.frame()
            if f is None:
                return goaway
            if isinstance(f, GoAwayFrame):
                goaway = (f.last_stream_id, f.error_code)
        return ("still open",)


def answer(res):
    status, body = res
    return status if isinstance(status, str) and status.startswith("rst") else "status=%s" % status


# Each malformed request, on a stream of its own. The handler of /count
# counts its calls; none of these may reach it.
MALFORMED = [
    ("upper-case-name", base() + [("X-Upper", "1")]),
    ("cr-in-value", base() + [("x-a", "a\rb")]),
    ("lf-in-value", base() + [("x-a", "a\nb")]),
    ("nul-in-value", base() + [("x-a", "a\x00b")]),
    ("lf-in-name", base() + [("x-a\nb", "1")]),
    ("leading-blank", base() + [("x-a", " a")]),
    ("trailing-blank", base() + [("x-a", "a\t")]),
    ("pseudo-after-regular", [(":method", "GET"), (":scheme", "https"), ("x-a", "1"),
                              (":path", "/count"), (":authority", "h2.test")]),
    ("pseudo-twice", [(":method", "GET"), (":method", "GET"), (":scheme", "https"),
                      (":path", "/count")]),
    ("two-authorities", [(":method", "GET"), (":scheme", "https"), (":path", "/count"),
                         (":authority", "a.test"), (":authority", "b.test")]),
    ("response-pseudo", base() + [(":status", "200")]),
    ("unknown-pseudo", base() + [(":protocol", "websocket")]),
    ("no-method", [(":scheme", "https"), (":path", "/count"), (":authority", "h2.test")]),
    ("no-scheme", [(":method", "GET"), (":path", "/count"), (":authority", "h2.test")]),
    ("no-path", [(":method", "GET"), (":scheme", "https"), (":authority", "h2.test")]),
    ("empty-path", base(path="")),
    ("relative-path", base(path="count")),
    ("path-with-space", base(path="/count x")),
    ("star-not-options", base(path="*")),
    ("connect", [(":method", "CONNECT"), (":authority", "h2.test:443")]),
    ("connection", base() + [("connection", "close")]),
    ("keep-alive", base() + [("keep-alive", "timeout=5")]),
    ("proxy-connection", base() + [("proxy-connection", "keep-alive")]),
    ("transfer-encoding", base(method="POST") + [("transfer-encoding", "chunked")]),
    ("upgrade", base() + [("upgrade", "websocket")]),
    ("te-gzip", base() + [("te", "gzip")]),
    ("bad-content-length", base(method="POST") + [("content-length", "1x")]),
    ("two-content-lengths", base(method="POST") + [("content-length", "1"),
                                                   ("content-length", "2")]),
    ("authority-with-userinfo", base(authority="u@h2.test")),
    ("authority-host-disagree", base() + [("host", "other.test")]),
    ("two-hosts", base() + [("host", "h2.test"), ("host", "h2.test")]),
    ("host-with-slash", [(":method", "GET"), (":scheme", "https"), (":path", "/count"),
                         ("host", "h2.test/x")]),
    ("space-in-name", base() + [("x a", "1")]),
    ("colon-in-name", base() + [("x:a", "1")]),
    ("bad-escape", base(path="/count%zz")),
]


def malformed(port):
    c = Conn(port)
    sid = 1
    sids = {}
    for name, fields in MALFORMED:
        c.headers(sid, fields)
        sids[sid] = name
        sid += 2
    # A content length that the body contradicts, both ways.
    c.headers(sid, base(path="/upload", method="POST") + [("content-length", "5")],
              end_stream=False)
    c.data(sid, b"123456789", end_stream=True)
    sids[sid] = "body-longer-than-length"
    sid += 2
    c.headers(sid, base(path="/upload", method="POST") + [("content-length", "5")],
              end_stream=False)
    c.data(sid, b"12", end_stream=True)
    sids[sid] = "body-shorter-than-length"
    sid += 2
    # Trailers with a pseudo-field.
    c.headers(sid, base(path="/upload", method="POST"), end_stream=False)
    c.data(sid, b"12")
    c.headers(sid, [(":path", "/x")], end_stream=True)
    sids[sid] = "pseudo-in-trailers"
    sid += 2
    out, goaway = c.responses(list(sids))
    for s in sorted(sids):
        print(sids[s], answer(out[s]) if s in out else "none")
    # The connection still serves a well-formed request afterwards.
    c.headers(sid, base(path="/hello") + [("cookie", "a=1"), ("cookie", "b=2")])
    out, _ = c.responses([sid])
    print("after", answer(out.get(sid, ("none", b""))), out.get(sid, ("", b""))[1].decode())


def concurrent(port):
    c = Conn(port)
    sids = list(range(1, 203, 2))  # 101 streams
    for s in sids:
        c.headers(s, base(path="/slow"))
    out, _ = c.responses(sids)
    counts = {}
    for s in sids:
        a = answer(out.get(s, ("none", b"")))
        counts[a] = counts.get(a, 0) + 1
    for k in sorted(counts):
        print(k, counts[k])
    c.headers(203, base(path="/slow"))
    out, _ = c.responses([203])
    print("retry", answer(out.get(203, ("none", b""))))


def streamed(port):
    c = Conn(port)
    c.headers(1, base(path="/stream"))
    times = []
    start = time.time()
    while True:
        f = c.frame()
        if f is None:
            break
        if isinstance(f, DataFrame) and f.data:
            times.append((round(time.time() - start, 2), f.data.decode().strip()))
        if "END_STREAM" in getattr(f, "flags", set()):
            break
    # Each piece arrives as its own frame, apart in time.
    print("pieces", len(times))
    print("spread", "yes" if times and times[-1][0] - times[0][0] >= 0.3 else "no")


def upload_window(port):
    """Sends an 8 MiB body as fast as the windows allow; the slow handler
    reads it. The client is held back: what is in flight never passes the
    windows the server opened."""
    c = Conn(port)
    total = 8 << 20
    c.headers(1, base(path="/upload", method="POST") + [("content-length", str(total))],
              end_stream=False)
    sent = 0
    conn_window = 65535
    stream_window = 65535
    most_ahead = 0
    chunk = b"x" * 16384
    while sent < total:
        while sent < total and min(conn_window, stream_window) >= 1:
            n = min(16384, conn_window, stream_window, total - sent)
            c.data(1, chunk[:n], end_stream=sent + n == total)
            sent += n
            conn_window -= n
            stream_window -= n
        if sent >= total:
            break
        f = c.frame()
        if f is None:
            print("ended early", sent)
            return
        if isinstance(f, WindowUpdateFrame):
            if f.stream_id == 0:
                conn_window += f.window_increment
            else:
                stream_window += f.window_increment
        most_ahead = max(most_ahead, stream_window)
    out, _ = c.responses([1])
    print("answer", answer(out[1]), out[1][1].decode())
    print("stream window at most", "65535" if most_ahead <= 65535 else most_ahead)


def rapid_reset(port):
    c = Conn(port)
    data = b""
    for i in range(10000):
        sid = 1 + 2 * i
        f = HeadersFrame(sid)
        f.data = block(base(path="/slow"))
        f.flags.add("END_HEADERS")
        data += f.serialize() + RstStreamFrame(sid, error_code=8).serialize()
        if len(data) > 1 << 16:
            try:
                c.send(data)
            except OSError:
                break
            data = b""
    try:
        c.send(data)
    except OSError:
        pass
    print("goaway", c.until_end())


def endless_continuation(port):
    c = Conn(port)
    f = HeadersFrame(1)
    f.data = block(base())
    c.send(f)
    piece = literal("x-pad", "a" * 16000)
    try:
        for _ in range(200):
            cf = ContinuationFrame(1)
            cf.data = piece
            c.send(cf)
    except OSError:
        pass
    print("goaway", c.until_end())


def hpack_bomb(port):
    c = Conn(port)
    # One 4,000-byte entry inserted into the client's table, then referenced
    # 400 times: a block of a few hundred bytes that decodes to 1.6 MB.
    first = block(base(path="/hello")) + literal("x-big", "b" * 4000, indexing=True)
    c.headers(1, [], raw=first)
    c.responses([1])
    c.headers(3, [], raw=block(base(path="/hello")) + b"\xbe" * 400)
    print("goaway", c.until_end())


# A block of about 250 bytes that decodes to just under the 1 MiB list limit:
# 250 references to the 4,000-byte entry that table() inserted.
def bomb(path):
    return block(base(path=path)) + b"\xbe" * 250


def table(c):
    """Inserts one 4,000-byte entry into the server's decoder table."""
    c.headers(1, [], raw=block(base(path="/hello")) + literal("x-big", "b" * 4000, indexing=True))
    c.responses([1])


def hpack_held(port, nconns):
    """nconns connections each open 3 streams whose lists decode to about
    1 MiB each and are held by a slow handler; then, one connection after the
    other, one more such stream once the first ones ended."""
    conns = [Conn(port) for _ in range(int(nconns))]
    for c in conns:
        table(c)
    sids = list(range(3, 9, 2))
    for c in conns:
        for s in sids:
            c.headers(s, [], raw=bomb("/held"))
    counts = {}
    for c in conns:
        out, goaway = c.responses(sids)
        for s in sids:
            a = answer(out.get(s, ("none", b"")))
            counts[a] = counts.get(a, 0) + 1
        if goaway:
            counts["goaway %d" % goaway[1]] = counts.get("goaway %d" % goaway[1], 0) + 1
    for k in sorted(counts):
        print(k, counts[k])
    # A stream's charge goes when the server has finished with the stream,
    # a moment after its answer is out: the retry on the next connection may
    # still find the budget taken and be refused (REFUSED_STREAM is safe to
    # retry), so a refused retry is asked again a little later.
    for i, c in enumerate(conns):
        sid, a = 43, "none"
        for _ in range(40):
            c.headers(sid, [], raw=bomb("/hello"))
            out, _ = c.responses([sid])
            a = answer(out.get(sid, ("none", b"")))
            if a != "rst=7":
                break
            sid += 2
            time.sleep(0.05)
        print("retry", i, a)


def amplified(port, refs):
    """After one 4,000-byte table entry, requests one at a time whose blocks
    are their fields and refs references to it (refs=15: about 80 bytes on
    the wire, 60 KB decoded): how many were answered before the server ended
    the connection, and its GOAWAY."""
    c = Conn(port)
    table(c)
    answered, sid = 0, 3
    for _ in range(40):
        c.headers(sid, [], raw=block(base(path="/hello")) + b"\xbe" * refs)
        out, goaway = c.responses([sid])
        if answer(out.get(sid, ("none", b""))) == "status=200":
            answered += 1
        if goaway:
            print("answered", answered, "goaway", goaway)
            return
        sid += 2
    print("answered", answered, "goaway", c.until_end(2))


def browser(port):
    """A browser's session: 300 requests with the header set of a real
    browser and a cookie of 1,500 bytes, encoded by a real HPACK encoder
    (which indexes everything it can), paths differing: all are answered."""
    from hpack import Encoder
    enc = Encoder()
    fields = [(":method", "GET"), (":scheme", "https"), (":authority", "h2.test"),
              ("user-agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, "
                             "like Gecko) Chrome/120.0.0.0 Safari/537.36"),
              ("accept", "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8"),
              ("accept-encoding", "gzip, deflate, br"), ("accept-language", "en-US,en;q=0.9"),
              ("cookie", "session=" + "s" * 1500)]
    c = Conn(port)
    answered = 0
    for i in range(300):
        sid = 1 + 2 * i
        c.headers(sid, [], raw=enc.encode([(":path", "/hello?n=%d" % i)] + fields))
        out, goaway = c.responses([sid])
        if answer(out.get(sid, ("none", b""))) == "status=200":
            answered += 1
        if goaway:
            break
    print("answered", answered, "goaway", goaway)


def held_refusals(port):
    """Lists of 25,000 literal bytes (no amplification) to a handler that
    holds them: two fit the connection's 64 KiB, the rest are refused, and
    after a few refusals the connection ends."""
    c = Conn(port)
    sids = list(range(1, 21, 2))
    for sid in sids:
        c.headers(sid, base(path="/held") + [("x-pad", "p" * 25000)])
    out, goaway = c.responses(sids)
    counts = {}
    for sid in sids:
        a = answer(out.get(sid, ("none", b"")))
        counts[a] = counts.get(a, 0) + 1
    for k in sorted(counts):
        print(k, counts[k])
    print("goaway", goaway or c.until_end(5))


def settings(port):
    """The server's first SETTINGS, as it sent them."""
    c = Conn(port)
    f = c.frame()
    for k, v in sorted(f.settings.items()):
        print(k, v)


def stalled(port):
    """Shuts every stream window and asks for 40 pages of 20,000 bytes: the
    heads arrive, no body byte may; the streams the connection cannot hold
    are reset at once, the others wait, then get their pages once the
    windows open."""
    c = Conn(port, settings={SettingsFrame.INITIAL_WINDOW_SIZE: 0})
    sids = list(range(1, 81, 2))
    for s in sids:
        c.headers(s, base(path="/page"))
    heads, resets, data = set(), {}, 0
    c.sock.settimeout(0.2)
    deadline = time.time() + 2.5
    while time.time() < deadline:
        f = c.frame()
        if f is None:
            continue
        if isinstance(f, HeadersFrame):
            heads.add(f.stream_id)
        elif isinstance(f, RstStreamFrame):
            resets[f.stream_id] = f.error_code
        elif isinstance(f, DataFrame):
            data += len(f.data)
    codes = sorted(set(resets.values()))
    waiting = [s for s in sids if s not in resets]
    print("heads", len(heads), "data", data, "reset", len(resets), "codes", codes,
          "waiting", len(waiting))
    sys.stdout.flush()
    c.sock.settimeout(10)
    c.send(SettingsFrame(0, settings={SettingsFrame.INITIAL_WINDOW_SIZE: 65535}))
    c.send(WindowUpdateFrame(0, 1 << 24))
    got, done = {}, set()
    while len(done) < len(waiting):
        f = c.frame()
        if f is None:
            break
        if isinstance(f, DataFrame):
            got[f.stream_id] = got.get(f.stream_id, 0) + len(f.data)
            if "END_STREAM" in f.flags:
                done.add(f.stream_id)
        elif isinstance(f, RstStreamFrame) and f.stream_id in waiting:
            done.add(f.stream_id)
    print("pages", sum(1 for s in waiting if got.get(s) == 20000))


def flood(port, kind, rcvbuf=None):
    c = Conn(port, rcvbuf=rcvbuf)
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf or 4096)
    data = b""
    for i in range(20000):
        if kind == "settings":
            data += SettingsFrame(0).serialize()
        elif kind == "ping":
            data += PingFrame(0, opaque_data=i.to_bytes(8, "big")).serialize()
        elif kind == "empty-data":
            if i == 0:
                f = HeadersFrame(1)
                f.data = block(base(path="/upload", method="POST"))
                f.flags.add("END_HEADERS")
                data += f.serialize()
            data += DataFrame(1).serialize()
    # Nothing is read while sending.
    try:
        c.sock.settimeout(5)
        c.send(data)
    except OSError:
        pass
    print("goaway", c.until_end())


def window_update(port, kind):
    c = Conn(port)
    c.responses([])  # the server's SETTINGS
    if kind == "zero":
        c.send(WindowUpdateFrame(0, 0))
    elif kind == "overflow":
        c.send(WindowUpdateFrame(0, 0x7FFFFFFF))
    elif kind == "stream-overflow":
        c.headers(1, base(path="/slow"))
        c.send(WindowUpdateFrame(1, 0x7FFFFFFF))
    print("goaway", c.until_end())


def zero_window(port):
    """Shuts every stream window (SETTINGS_INITIAL_WINDOW_SIZE 0) and asks
    for 20 answers of 1 MiB each, written by the handler in one piece: the
    heads arrive, no byte of a body may, and the server holds each answer
    back while the test reads how much it buffers."""
    c = Conn(port, settings={SettingsFrame.INITIAL_WINDOW_SIZE: 0})
    sids = list(range(1, 41, 2))
    for s in sids:
        c.headers(s, base(path="/huge"))
    heads, data = set(), 0
    while len(heads) < len(sids):
        f = c.frame()
        if f is None:
            break
        if isinstance(f, HeadersFrame):
            heads.add(f.stream_id)
        elif isinstance(f, DataFrame):
            data += len(f.data)
    print("heads", len(heads), "data", data)
    sys.stdout.flush()
    time.sleep(1.5)
    print("held")


def alpn(port, offer):
    c = Conn(port, alpn=offer)
    print("alpn", c.alpn())


def timeouts(port):
    """Stream 1's body stalls, stream 3's answer gets no window, stream 5 moves
    8 MiB steadily; then no stream is open and the idle time-out ends it."""
    c = Conn(port, settings={SettingsFrame.INITIAL_WINDOW_SIZE: 0})
    c.headers(1, base(path="/upload", method="POST") + [("content-length", "100")],
              end_stream=False)
    c.data(1, b"x" * 10)
    c.headers(3, base(path="/big"))
    c.headers(5, base(path="/big"))
    c.send(WindowUpdateFrame(0, 1 << 30))
    c.send(WindowUpdateFrame(5, 65535))
    out = {}
    size5 = 0
    goaway = None
    start = time.time()
    while not all(s in out for s in (1, 3, 5)):
        f = c.frame()
        if f is None:
            break
        if isinstance(f, RstStreamFrame):
            out[f.stream_id] = "rst=%d at %.1f" % (f.error_code, time.time() - start)
        elif isinstance(f, DataFrame) and f.stream_id == 5:
            size5 += len(f.data)
            if f.data:
                c.send(WindowUpdateFrame(5, len(f.data)))
            if "END_STREAM" in f.flags:
                out[5] = "done %d" % size5
        elif isinstance(f, GoAwayFrame):
            goaway = f.error_code
    for s in (1, 3, 5):
        print(s, out.get(s, "none").split(" at ")[0])
    print("goaway before", goaway)
    t = time.time()
    end = c.until_end()
    print("idle end", end, "after", "ok" if time.time() - t < 5 else "late")


def lowered_window(port):
    """A small answer is queued within the windows, then the client lowers
    its initial window to 0 in the frame that follows the request: the
    answer waits for a WINDOW_UPDATE (stream 1), or, when none comes, its
    stream is reset at the write time-out (stream 3)."""
    c = Conn(port)
    shut = SettingsFrame(0, settings={SettingsFrame.INITIAL_WINDOW_SIZE: 0}).serialize()
    f = HeadersFrame(1)
    f.data = block(base(path="/hello"))
    f.flags.add("END_HEADERS")
    f.flags.add("END_STREAM")
    c.send(f.serialize() + shut)
    heads, data = 0, 0
    c.sock.settimeout(0.3)
    while True:
        f = c.frame()
        if f is None:
            break
        if isinstance(f, HeadersFrame) and f.stream_id == 1:
            heads += 1
            c.dec.decode(f.data)
        elif isinstance(f, DataFrame):
            data += len(f.data)
    print("1 heads", heads, "data", data)
    c.sock.settimeout(10)
    c.send(WindowUpdateFrame(1, 65535))
    got = b""
    while True:
        f = c.frame()
        if f is None:
            break
        if isinstance(f, DataFrame) and f.stream_id == 1:
            got += f.data
            if "END_STREAM" in f.flags:
                break
    print("1", got.decode().strip())
    opened = SettingsFrame(0, settings={SettingsFrame.INITIAL_WINDOW_SIZE: 65535}).serialize()
    f = HeadersFrame(3)
    f.data = block(base(path="/hello"))
    f.flags.add("END_HEADERS")
    f.flags.add("END_STREAM")
    c.send(opened + f.serialize() + shut)
    out, _ = c.responses([3], open_windows=False)
    print("3", answer(out.get(3, ("none", b""))))


def shutdown(port):
    c = Conn(port)
    c.headers(1, base(path="/slow"))
    print("ready", flush=True)
    out, goaway = c.responses([1])
    print("answer", answer(out.get(1, ("none", b""))))
    end = c.until_end()
    print("goaway", goaway or end)


SCENARIOS = {
    "shutdown": shutdown,
    "lowered-window": lowered_window,
    "malformed": malformed,
    "concurrent": concurrent,
    "streamed": streamed,
    "upload-window": upload_window,
    "rapid-reset": rapid_reset,
    "endless-continuation": endless_continuation,
    "hpack-bomb": hpack_bomb,
    "settings-flood": lambda p: flood(p, "settings"),
    "ping-flood": lambda p: flood(p, "ping"),
    "empty-data-flood": lambda p: flood(p, "empty-data"),
    # From a client whose receive window is small from the start: the
    # answers to its flood fill it long before the GOAWAY would be sent.
    "settings-flood-small-window": lambda p: flood(p, "settings", 1024),
    "ping-flood-small-window": lambda p: flood(p, "ping", 1024),
    "window-zero": lambda p: window_update(p, "zero"),
    "zero-window": zero_window,
    "window-overflow": lambda p: window_update(p, "overflow"),
    "stream-window-overflow": lambda p: window_update(p, "stream-overflow"),
    "alpn-h2": lambda p: alpn(p, ["h2", "http/1.1"]),
    "alpn-http11": lambda p: alpn(p, ["http/1.1"]),
    "alpn-none": lambda p: alpn(p, []),
    "timeouts": timeouts,
    "hpack-held": lambda p: hpack_held(p, 1),
    "hpack-held-2": lambda p: hpack_held(p, 2),
    "stalled": stalled,
    "amplified": lambda p: amplified(p, 15),
    "browser": browser,
    "held-refusals": held_refusals,
    "settings": settings,
}

if __name__ == "__main__":
    SCENARIOS[sys.argv[2]](int(sys.argv[1]))
