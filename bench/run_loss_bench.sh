#!/usr/bin/env bash
# run_loss_bench.sh [BUILD_DIR [ROUNDS [BENCHMARK ARGS...]]]
#
# Runs bench/tcp_loss_bench inside the test launcher: a 16 MiB echo through the card and
# by kernel TCP (SACK and timestamps switched off on both sides, as our TCP offers
# neither) over the same simulated port, with 2 and 5 % of the frames lost on the peer's
# side alone or both ways. A single run of a cell varies by a factor of two to four, so
# each cell runs ROUNDS times (default 5), round after round, the card and the kernels
# taking turns. Prints the machine, the benchmark's output and a table of the median
# time of each cell with the spread of its rounds; a run that did not finish within
# 120 s counts as 120 s (shown with ">"), and the rounds list what it had echoed by
# then (and the error of the call that failed, if one did).
#
# Neither kernel keeps what a connection learnt of the path (cwnd, round trip) for the
# next: every connection, ours or the kernels', starts from the same state, whatever the
# round before it met.
#
# With ZT_LOSS_CAPTURE=FILE (outside /tmp, which the launcher makes private) the peer's
# side of the wire is captured into FILE for bench/loss_stalls.py.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
(($# == 0)) || shift
rounds=${1:-5}
(($# == 0)) || shift
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "run_loss_bench.sh: ROUNDS is a whole number from 1" >&2; exit 2; }
bench=$build/bench/tcp_loss_bench
sim=$build/sim/zorvnic_sim
[[ -x $bench && -x $sim ]] || { echo "run_loss_bench.sh: build $bench and $sim first" >&2; exit 1; }

inside='
bench=$1
shift
for side in "" zorv_peer; do
  $side sysctl -q -w net.ipv4.tcp_sack=0 net.ipv4.tcp_timestamps=0 net.ipv4.tcp_no_metrics_save=1
done
echo "machine: $(nproc) CPUs, $(grep -m1 "model name" /proc/cpuinfo | cut -d: -f2 | sed "s/^ *//")"
echo "rounds: $ZT_LOSS_ROUNDS; load average at the start: $(cut -d" " -f1-3 /proc/loadavg)"
if [[ -n ${ZT_LOSS_CAPTURE:-} ]]; then
  zorv_peer tshark -q -i any -s 96 -f tcp -w "$ZT_LOSS_CAPTURE" 2>/dev/null &
  capture=$!
  sleep 2
fi
"$bench" --benchmark_out=/tmp/tcp_loss_bench.json --benchmark_out_format=json "$@"
if [[ -n ${capture:-} ]]; then
  sleep 1
  kill -INT $capture
  wait $capture || true
fi
echo "load average at the end: $(cut -d" " -f1-3 /proc/loadavg)"
python3 - <<PY
import json
import statistics

CAP = 120.0
runs = {}
for b in json.load(open("/tmp/tcp_loss_bench.json"))["benchmarks"]:
    kind, loss, both = b["name"].split("/")[:3]
    runs.setdefault((kind, loss.split(":")[1], both.split(":")[1]), []).append(b)


def seconds(b):
    return b["seconds"] if b.get("finished") else CAP


def one(b):
    if b.get("error_occurred"):
        return "skipped: " + b.get("error_message", "")
    if b["finished"]:
        return "%.1f" % b["seconds"]
    # Past the cap, a send still running ends when the echo server gives up.
    if b["error"] and b["seconds"] < CAP:
        return "failed, %d after %.1f s (%.1f MiB echoed)" % (b["error"], b["seconds"], b["echoed_MiB"])
    return "> 120 (%.1f MiB echoed)" % b["echoed_MiB"]


def usable(bs):
    return [b for b in bs or [] if not b.get("error_occurred")]


def median(bs):
    m = statistics.median(seconds(b) for b in bs)
    return ("> %.1f s" if m >= CAP else "%.1f s") % m, m


def cell(bs):
    ok = usable(bs)
    if not ok:
        return "-" if not bs else one(bs[0])
    text, _ = median(ok)
    if len(ok) > 1:
        text += " (%.1f to %.1f)" % (min(seconds(b) for b in ok), max(seconds(b) for b in ok))
    return text


print()
print("| loss | card, median (fastest to slowest round) | Linux, no SACK, no timestamps | card / Linux |")
print("|---|---|---|---|")
for loss in ("20", "50"):
    for both in ("0", "1"):
        own, kernel = usable(runs.get(("card_echo", loss, both))), usable(runs.get(("kernel_echo", loss, both)))
        ratio = "-"
        if own and kernel:
            ratio = "%.2f" % (median(own)[1] / median(kernel)[1])
        where = "both ways" if both == "1" else "from the peer"
        print("| %d %% %s | %s | %s | %s |" % (int(loss) // 10, where,
              cell(runs.get(("card_echo", loss, both))), cell(runs.get(("kernel_echo", loss, both))), ratio))
print()
print("each round, in seconds (card / Linux):")
for loss in ("20", "50"):
    for both in ("0", "1"):
        pairs = zip(runs.get(("card_echo", loss, both), []), runs.get(("kernel_echo", loss, both), []))
        print("  %d %% %s: %s" % (int(loss) // 10, "both ways" if both == "1" else "from the peer",
              ", ".join("%s / %s" % (one(c), one(k)) for c, k in pairs)))
PY
'
export ZT_LOSS_ROUNDS=$rounds
exec "$root/tests/launcher/zorv_launch" --sim "$sim" -- bash -c "$inside" tcp_loss_bench "$bench" "$@"
