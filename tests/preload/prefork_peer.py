#!/usr/bin/env python3
"""The peer's clients of prefork_helper: connections numbered FIRST on, COUNT of them,
one after another (turn) or all at once (once). Each sends its number and checks the
body that comes back (prefork_helper.cpp makes it the same way). With `probe` one
connect says whether anything listens: refused, connected, or no answer (a listener
that takes SYNs and answers none).
Usage: prefork_peer.py ADDR PORT FIRST COUNT turn|once|probe"""
import socket
import sys
import threading

BODY_BYTES = 65536


def body_for(n):
    head = f"{n}\n"
    return (head + "".join(chr(ord("a") + (n + i) % 26)
                           for i in range(len(head), BODY_BYTES))).encode()


def fetch(addr, port, n):
    try:
        with socket.create_connection((addr, port), timeout=60) as s:
            s.sendall(f"{n}\n".encode())
            got = bytearray()
            while chunk := s.recv(65536):
                got += chunk
            return bytes(got) == body_for(n)
    except OSError:
        return False


def probe(addr, port):
    try:
        with socket.create_connection((addr, port), timeout=10):
            return "connected"
    except ConnectionRefusedError:
        return "refused"
    except OSError:
        return "no answer"


def main():
    addr, port, first, count, how = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), \
        int(sys.argv[4]), sys.argv[5]
    if how == "probe":
        print(f"a connect once every holder closed the listener: {probe(addr, port)}")
        return
    numbers = range(first, first + count)
    intact = [False] * count
    if how == "turn":
        for i, n in enumerate(numbers):
            intact[i] = fetch(addr, port, n)
    else:
        def one(i, n):
            intact[i] = fetch(addr, port, n)
        threads = [threading.Thread(target=one, args=(i, n)) for i, n in enumerate(numbers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    label = "in turn" if how == "turn" else "at once"
    print(f"{label}: {sum(intact)} of {count} answers intact")


main()
