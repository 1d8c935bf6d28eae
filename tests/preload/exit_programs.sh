#!/usr/bin/env bash
# Programs that end with TCP connections open, started through $RUN ("env LD_PRELOAD=..."
# to put them on the card), against the Linux kernel in the peer namespace, which reads
# every connection to its end (exit_peer.py). Prints what each side saw, so that a run on
# the card can be compared with the same run on the kernel's sockets.
# Usage: exit_programs.sh SCENARIO PORT WORKDIR  (EXIT_HELPER: the helper program)
set -uo pipefail
scenario=$1 port=$2 work=$3
RUN=${RUN:-env}
here=$(dirname "${BASH_SOURCE[0]}")
peer_reader=$here/exit_peer.py
source "$here/program_steps.sh"
mib8=8192  # KiB

# serve N [PAUSE]: the peer reads N connections to their ends, in the background.
serve() {
  bg peer.txt peer timeout 120 "$python" "$peer_reader" serve "$theirs" "$port" "$@"
  wait_output peer.txt listening
}
# peer_saw: what the peer read, once it has read everything.
peer_saw() {
  wait_output peer.txt done && grep -v -e listening -e done peer.txt | sort | uniq -c
}
# ours NAME CMD...: our program, its exit status, and whether it ended within 15 s of
# saying that it had sent everything (one bound for all its connections is 3 s).
# BEFORE_END may add to what the helper runs then.
ours() {
  local name=$1
  shift
  BEFORE_END="date +%s%N > sent_at; ${BEFORE_END:-}" timeout 120 $RUN "$@" > ours.txt 2>&1
  local rc=$? ended
  ended=$(date +%s%N)
  ended "$name" "$rc"
  [[ -s sent_at ]] && echo "ended within 15 s: $(( (ended - $(cat sent_at)) < 15000000000 ))"
}
ended() { echo "$1 rc=$2 $(received ours.txt | grep -c '^sent') sent"; }
pattern() { "$python" -c "import sys; sys.stdout.buffer.write((bytes(range(251)) * 33421)[:$1])"; }

case $scenario in
  return|exit|close-exit|thread-exit|handler-exit|fork|_exit|kill)
    serve 1
    ours "$scenario" "$EXIT_HELPER" "$scenario" "$theirs" "$port" "$mib8"
    peer_saw
    ;;
  server)  # our server ends with the accepted connection and the listener open
    timeout 60 $RUN "$EXIT_HELPER" server "$ours" "$port" "$mib8" > ours.txt 2>&1 &
    pids+=($!)
    wait_output ours.txt listening
    retry peer timeout 60 "$python" "$peer_reader" connect "$ours" "$port" > peer.txt 2>&1
    wait "${pids[0]}"
    ended server $?
    peer_saw
    ;;
  many)  # 500 connections end together
    ulimit -n 8192
    serve 500
    ours many "$EXIT_HELPER" many "$theirs" "$port" 16 500
    peer_saw
    ;;
  shut-window)  # the peer reads nothing until after our end: its window is shut
    serve 1 2
    ours shut-window "$EXIT_HELPER" shut-window "$theirs" "$port" 0
    wait_output peer.txt done
    sent=$(received ours.txt | sed -n 's/^sent //p')
    echo "the peer read what we sent: $(grep -c "^read $sent intact eof" peer.txt)"
    ;;
  silent-peer)  # the peer's frames stop reaching us once we have sent everything
    serve 50
    BEFORE_END="$ZORV_SIM ctl impair 0 rx loss=100 >/dev/null" ours silent-peer "$EXIT_HELPER" many "$theirs" "$port" 16 50
    "$ZORV_SIM" ctl impair 0 rx off > /dev/null
    ;;
  python)  # python3 ends with the socket open
    serve 1
    ours python "$python" -c "import socket
s = socket.create_connection(('$theirs', $port))
s.sendall((bytes(range(251)) * 33421)[:8 << 20])
print('sent', flush=True)"
    peer_saw
    ;;
  socat)
    pattern $((8 << 20)) > data.bin
    serve 1
    ours socat socat -u FILE:data.bin TCP:"$theirs:$port"
    peer_saw
    ;;
  wget|curl)  # from an HTTP/1.1 server, which keeps the connection for a next request
    mkdir -p site && pattern $((8 << 20)) > site/file
    bg peer.txt peer "$python" -m http.server --protocol HTTP/1.1 --directory site \
      --bind "$theirs" "$port"
    wait_listen peer tcp "$port"
    if [[ $scenario == wget ]]; then
      ours wget wget -q -O got "http://$theirs:$port/file"
    else
      ours curl curl -s -o got "http://$theirs:$port/file"
    fi
    cmp -s got site/file && echo "fetched the file whole"
    ;;
  *)
    echo "unknown scenario $scenario" >&2
    exit 2
    ;;
esac
