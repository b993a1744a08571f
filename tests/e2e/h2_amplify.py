#!/usr/bin/python3
"""HTTP/2 requests to one host of a server on loopback whose header lists
decode to far more than they take on the wire, from the raw client of the
HTTP tests (frames as written, nothing corrected).

usage: h2_amplify.py PORT AUTHORITY REFS COUNT
  REFS > 0: one request puts a 4,000-byte field into the server's decoder
  table, then COUNT requests, one after the other, reference it REFS times
  each (a byte per reference). REFS = 0: COUNT requests, each with a literal
  fields of 35,000 bytes each (the decoder takes no field over 64 KiB).
Prints "sent BYTES answers STATUS:N,... goaway (LAST, CODE)|None": BYTES
counts every byte of the client's frames (the preface included).
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "internal", "platform", "http", "testdata"))
from h2raw import Conn, answer, block, literal  # noqa: E402
from hyperframe.frame import Frame  # noqa: E402


class Counting(Conn):
    sent = 0

    def send(self, data):
        if isinstance(data, Frame):
            data = data.serialize()
        Counting.sent += len(data)
        super().send(data)


def main():
    port, authority, refs, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    fields = [(":method", "GET"), (":scheme", "https"), (":path", "/"), (":authority", authority)]
    c = Counting(port, sni=authority)
    answers = {}
    goaway = None
    sid = 1
    if refs > 0:
        c.headers(sid, [], raw=block(fields) + literal("x-big", "b" * 4000, indexing=True))
        out, goaway = c.responses([sid])
        a = answer(out.get(sid, ("none", b"")))
        answers[a] = answers.get(a, 0) + 1
        sid += 2
    for _ in range(count):
        if goaway:
            break
        pad = literal("x-pad-a", "p" * 35000) + literal("x-pad-b", "p" * 35000)
        raw = block(fields) + (b"\xbe" * refs if refs > 0 else pad)
        c.headers(sid, [], raw=raw)
        out, goaway = c.responses([sid])
        a = answer(out.get(sid, ("none", b"")))
        answers[a] = answers.get(a, 0) + 1
        if a == "none":
            break
        sid += 2
    print("sent", Counting.sent, "answers",
          ",".join("%s:%d" % (k, v) for k, v in sorted(answers.items())), "goaway", goaway)


if __name__ == "__main__":
    main()
