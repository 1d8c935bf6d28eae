#!/usr/bin/env bash
# run_all.sh [BUILD_DIR [OUTPUT_FILE]]
#
# Runs every speed benchmark of the README's speed section one after another, in one
# run on this machine, and writes their output to OUTPUT_FILE (default
# speed-<date>.txt in the current directory) as well as to the terminal. Each benchmark
# is preceded by the machine's processor and its load average, so that the README's
# tables can say where and under what load they were measured. The loss benchmark
# takes many minutes and runs last; ZORV_SKIP_LOSS=1 leaves it out.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
out=${2:-speed-$(date -u +%Y%m%dT%H%M%SZ).txt}

benches=(udp tcp preload poll epoll sockperf redis)
[[ ${ZORV_SKIP_LOSS:-0} == 1 ]] || benches+=(loss)

{
  echo "machine: $(nproc) CPUs, $(grep -m1 "model name" /proc/cpuinfo | cut -d: -f2 | sed "s/^ *//")"
  echo "commit: $(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown)"
  failed=()
  for b in "${benches[@]}"; do
    echo "==== run_${b}_bench.sh at $(date -u +%H:%M:%S), load average $(cut -d' ' -f1-3 /proc/loadavg)"
    # The library announces its TX routine once per session: hundreds of the same line.
    bash "$root/bench/run_${b}_bench.sh" "$build" 2>&1 | grep -v '^Using CPU feat: ' || failed+=("$b")
  done
  echo "==== done at $(date -u +%H:%M:%S), load average $(cut -d' ' -f1-3 /proc/loadavg)"
  ((${#failed[@]} == 0)) || echo "run_all.sh: these benchmarks failed: ${failed[*]}"
} 2>&1 | tee "$out"
