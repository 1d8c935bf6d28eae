#!/usr/bin/env python3
"""loss_stalls.py CAPTURE [MIN_MS]

Reads a capture taken in the peer's namespace (tshark -w) and, for each TCP connection
in it, lists every stall of each direction: a stretch of at least MIN_MS (default 20) ms in
which data was outstanding and its acknowledgement did not move. For each it tells who
waited for what: the segment that was missing, how many duplicate ACKs the sender heard
before it resent it, whether that resend was a fast retransmit or a timeout (and after
how long), how many times the segment went before it got through, and how long the
acknowledgement took after the last resend. Then the stall time by cause, per direction.

The capture sits on the peer's side of the wire: the peer's frames are seen before the
wire loses them, ours after. "peer" is the Linux end (the echo server), "card" ours.
"""
import subprocess
import sys
from collections import defaultdict

FIELDS = ["frame.time_epoch", "ip.src", "tcp.srcport", "tcp.dstport", "tcp.seq_raw", "tcp.ack_raw",
          "tcp.len", "tcp.flags", "tcp.window_size_value"]
PEER_IP = "198.18.0.2"
FAST_SLACK_S = 0.010  # a resend this soon after the third duplicate ACK answers it


def read(path):
    # A capture still being written ends in a cut frame: tshark says so and fails, after
    # printing every whole one.
    out = subprocess.run(["tshark", "-r", path, "-T", "fields", "-Y", "tcp"] +
                         sum([["-e", f] for f in FIELDS], []),
                         capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        p = line.split("\t")
        if len(p) < len(FIELDS) or not p[4]:
            continue
        peer = p[1] == PEER_IP
        rows.append(dict(t=float(p[0]), src="peer" if peer else "card",
                         port=int(p[2] if peer else p[3]),
                         seq=int(p[4]), ack=int(p[5] or 0), len=int(p[6] or 0),
                         flags=int(p[7], 16), win=int(p[8] or 0)))
    return rows


def after(a, b):  # a after b in sequence space
    return 0 < ((a - b) & 0xffffffff) < 0x80000000


def stalls(rows, sender, min_s):
    """The stalls of the data that `sender` sends. A duplicate ACK is one as the sender
    counts it: a Linux sender drops an ACK whose sequence number lies before its window
    and counts one only when its sequence number and window are those of the ACK before
    it; the card counts every pure ACK of the same point with the window of the ACK
    before it."""
    linux = sender == "peer"
    receiver = "card" if linux else "peer"
    snd_max = snd_una = None
    last_move = None   # time snd_una last moved (or data first went out after an idle)
    sends = defaultdict(list)  # seq -> times it went out
    dups = []          # times of duplicate ACKs at snd_una
    last_win = last_seq = None
    rcv_wup = None     # the sender's last acknowledgement: where its receive window starts
    stale = []         # duplicate ACKs from before it, which a Linux sender drops unread
    found = []
    for r in rows:
        if r["src"] == sender and (r["flags"] & 0x10):
            rcv_wup = r["ack"]
        if r["src"] == sender and r["len"] > 0:
            end = (r["seq"] + r["len"]) & 0xffffffff
            if snd_max is None:
                snd_max = snd_una = r["seq"]
                last_move = r["t"]
            if snd_una == snd_max:
                last_move = r["t"]  # nothing was outstanding: no wait before this
            if after(end, snd_max):
                snd_max = end
            sends[r["seq"]].append(r["t"])
        elif r["src"] == receiver and (r["flags"] & 0x10) and snd_una is not None:
            a = r["ack"]
            if after(a, snd_una):
                waited = r["t"] - last_move
                if waited >= min_s:
                    found.append(describe(snd_una, last_move, r["t"], sends.get(snd_una, []),
                                          dups, stale))
                snd_una = a
                last_move = r["t"]
                dups, stale = [], []
                for s in [s for s in sends if not after(s, snd_una) and s != snd_una]:
                    del sends[s]
            elif linux and a == snd_una and r["len"] == 0 and snd_una != snd_max and \
                    rcv_wup is not None and after(rcv_wup, r["seq"]):
                stale.append(r["t"])
                continue  # dropped before the sender looks at its acknowledgement
            elif (a == snd_una and r["len"] == 0 and r["win"] == last_win and
                  (r["seq"] == last_seq or not linux) and not r["flags"] & 0x7 and
                  snd_una != snd_max):
                dups.append(r["t"])
        if r["src"] == receiver:
            last_win, last_seq = r["win"], r["seq"]
    return found


def describe(seq, t0, t1, send_times, dups, stale):
    resends = [t for t in send_times if t > t0]
    first_sent = send_times[0] if send_times else None
    d = dict(seq=seq, start=t0, wait=t1 - t0, resends=len(resends), dups=len(dups),
             stale=len(stale))
    if not resends:
        d["cause"] = "no resend seen (window or sender idle)"
        return d
    r0 = resends[0]
    dups_before = [t for t in dups if t < r0]
    d["dups_before"] = len(dups_before)
    if len(dups_before) >= 3 and r0 - dups_before[2] < FAST_SLACK_S:
        kind = "fast retransmit"
    else:
        prev = max([t for t in send_times if t < r0] or [t0])
        d["rto"] = r0 - max(prev, t0)
        kind = "timeout (%d dup ACKs before it)" % min(len(dups_before), 3)
    if len(resends) > 1:
        kind += ", resent %d times" % len(resends)
    d["cause"] = kind
    d["first_resend_after"] = r0 - t0
    d["ack_after_last_resend"] = t1 - resends[-1]
    d["first_dup_after"] = (dups[0] - t0) if dups else None
    if first_sent is not None and first_sent < t0:
        d["sent_before_stall"] = t0 - first_sent
    return d


def connection(rows, min_s):
    span = rows[-1]["t"] - rows[0]["t"]
    print("\n==== the peer's port %d: %d segments over %.2f s" % (rows[0]["port"], len(rows), span))
    for sender in ("peer", "card"):
        found = stalls(rows, sender, min_s)
        print("== data from the %s: %d stalls of %d ms or more, %.2f s in all" %
              (sender, len(found), min_s * 1000, sum(s["wait"] for s in found)))
        by = defaultdict(lambda: [0, 0.0])
        for s in found:
            extra = ""
            if "rto" in s:
                extra += " rto %.0f ms" % (s["rto"] * 1000)
            if s.get("first_dup_after") is not None:
                extra += " first dup %.1f ms" % (s["first_dup_after"] * 1000)
            if "ack_after_last_resend" in s:
                extra += " ack %.1f ms after last resend" % (s["ack_after_last_resend"] * 1000)
            print("  +%8.3f s %6.0f ms  dups %3d stale %3d  %s%s" %
                  (s["start"] - rows[0]["t"], s["wait"] * 1000, s["dups"], s["stale"],
                   s["cause"], extra))
            key = s["cause"].split(",")[0]
            by[key][0] += 1
            by[key][1] += s["wait"]
        for k, (n, w) in sorted(by.items(), key=lambda kv: -kv[1][1]):
            print("  %-45s %4d stalls %7.2f s" % (k, n, w))


def main():
    min_s = (float(sys.argv[2]) if len(sys.argv) > 2 else 20) / 1000
    by_port = defaultdict(list)
    for r in read(sys.argv[1]):
        by_port[r["port"]].append(r)
    for port in sorted(by_port):
        connection(by_port[port], min_s)


if __name__ == "__main__":
    main()
