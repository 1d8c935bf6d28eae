#!/usr/bin/python3
"""The Linux end of the connections of exit_helper: reads each connection to its end and
says how it ended, checking the stream's pattern (byte i is i % 251).

  exit_peer.py serve ADDR PORT N [PAUSE]  accept N connections, read them once all are in;
                                          with PAUSE, after PAUSE seconds more and with a
                                          receive buffer so small that the sender soon
                                          meets a shut window
  exit_peer.py connect ADDR PORT          connect to a server and read it

It prints one line per connection in the order they were accepted,
"read BYTES intact|corrupt eof|reset", then "done".
"""
import selectors
import socket
import sys
import time

PATTERN = bytes(range(251))


class Reader:
    def __init__(self, conn):
        self.conn, self.total, self.intact, self.end = conn, 0, True, None
        conn.setblocking(False)

    def take(self):
        try:
            chunk = self.conn.recv(1 << 16)
        except BlockingIOError:
            return
        except ConnectionResetError:
            self.end = "reset"
            return
        if not chunk:
            self.end = "eof"
            return
        start = self.total % 251
        want = (PATTERN[start:] + PATTERN * (len(chunk) // 251 + 1))[: len(chunk)]
        self.intact = self.intact and chunk == want
        self.total += len(chunk)

    def line(self):
        return "read %d %s %s" % (self.total, "intact" if self.intact else "corrupt", self.end)


def read_all(readers, limit_s=120):
    sel = selectors.DefaultSelector()
    for r in readers:
        sel.register(r.conn, selectors.EVENT_READ, r)
    left, until = len(readers), time.monotonic() + limit_s
    while left and time.monotonic() < until:
        for key, _ in sel.select(1):
            r = key.data
            r.take()
            if r.end:
                sel.unregister(r.conn)
                r.conn.close()
                left -= 1


def main():
    mode, addr, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode == "connect":
        readers = [Reader(socket.create_connection((addr, port), timeout=60))]
    else:
        n = int(sys.argv[4])
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        pause = float(sys.argv[5]) if len(sys.argv) > 5 else 0
        if pause:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.bind((addr, port))
        s.listen(n)
        print("listening", flush=True)
        readers = [Reader(s.accept()[0]) for _ in range(n)]
        time.sleep(pause)
    read_all(readers)
    for r in readers:
        print(r.line())
    print("done", flush=True)


main()
