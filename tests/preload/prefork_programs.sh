#!/usr/bin/env bash
# Runs one scenario of a prefork server on our side (a listener that forked children
# accept on), started through $RUN ("env LD_PRELOAD=..." to put it on the card), against
# the Linux kernel and Debian's tools in the peer namespace. Each scenario checks what
# came back and prints lines that are the same on every good run.
# $PREFORK_HELPER is prefork_helper, $ZORV_DAEMON zorvnic_daemon.
# Usage: prefork_programs.sh SCENARIO PORT WORKDIR
set -uo pipefail
scenario=$1 port=$2 work=$3
RUN=${RUN:-env}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/program_steps.sh"

# clients FIRST COUNT turn|once: the peer's numbered connections to prefork_helper.
clients() { peer timeout 300 "$python" "$here/prefork_peer.py" "$ours" "$port" "$@"; }

# answer: prefork_helper's next line. Its errors, and the library's line naming its TX
# routine, go to helper.err.
answer() {
  local line
  read -r -t 120 line <&"$from_helper" && echo "$line"
}

# served_once LAST: whether the children's log holds every connection 1..LAST once.
served_once() {
  local once
  once=$(sort served.log | uniq -u | grep -c '^served ')
  echo "served once each: $once of $1, served twice: $(sort served.log | uniq -d | wc -l)"
}

# prefork MODE PHASES...: prefork_helper's four children under the clients of each phase
# (FIRST COUNT turn|once, or a command to the parent between them).
prefork() {
  local mode=$1 last=0
  shift
  coproc HELPER {
    $RUN timeout 300 "$PREFORK_HELPER" "$ours" "$port" 4 "$mode" served.log 2> helper.err
  }
  pids+=("$HELPER_PID")
  # Copies that outlive the coprocess's own, which go when it ends.
  exec {from_helper}<&"${HELPER[0]}" {to_helper}>&"${HELPER[1]}"
  answer
  for phase in "$@"; do
    case $phase in
      end-child|close) echo "$phase" >&"$to_helper"; answer ;;
      *) read -r from count how <<< "$phase"; clients "$from" "$count" "$how"; last=$((from + count - 1)) ;;
    esac
  done
  echo quit >&"$to_helper"
  answer
  wait "$HELPER_PID"
  echo "prefork_helper rc=$?"
  served_once "$last"
  clients 0 1 probe
}

# The peer's fetches of a page from our server; each body compared with the file.
fetch_each() {  # COUNT PATH FILE
  local intact=0
  for i in $(seq "$1"); do
    peer timeout 60 curl -sS -o got.bin "http://$ours:$port/$2" && cmp -s got.bin "$3" &&
      intact=$((intact + 1))
  done
  echo "curl: $intact of $1 bodies intact"
}

# ab COUNT CONCURRENCY PATH SERVER_LOG: the peer's load; what completed and what failed,
# and when ab failed, why, with the end of the server's log.
ab_load() {
  peer timeout 600 ab -q -n "$1" -c "$2" "http://$ours:$port/$3" > ab.txt 2>&1
  local rc=$?
  echo "ab rc=$rc $(grep -E '^(Complete|Failed) requests' ab.txt | tr -s ' ' | paste -sd,)"
  ((rc == 0)) || { tail -3 ab.txt; received "$4" | tail -20; }
}

case $scenario in
  prefork_blocking)  # children waiting in accept, poll, select and epoll on a blocking listener
    prefork blocking "1 40 turn" "41 40 once" end-child "81 40 turn" close "121 40 once"
    ;;
  prefork_nonblocking)  # the parent makes the listener non-blocking under its children
    prefork nonblocking "1 40 turn" "41 40 once"
    ;;
  nginx_workers)  # nginx as deployed: a master and its workers, which run as nobody
    # Workers that may not make packet sockets get them from zorvnic_daemon, which serves
    # their group.
    bg daemon.log "$ZORV_DAEMON" -g "$(getent group 65534 | cut -d: -f1)"
    wait_output daemon.log "kvel0 up" || exit 1
    chmod a+rx "$work" "$work/.."
    mkdir -p www tmp
    head -c 1048576 /dev/urandom > www/big.bin
    echo "a small page" > www/index.html
    chmod -R a+rX www
    cat > nginx.conf <<CONF
worker_processes 4;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  server { listen $ours:$port; root $work/www; }
}
CONF
    $RUN nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" > nginx.out 2>&1
    echo "nginx rc=$?"
    retry peer curl -sS -o index.html "http://$ours:$port/index.html" 2> /dev/null
    echo "workers: $(pgrep -c -P "$(cat nginx.pid)")"
    fetch_each 20 big.bin www/big.bin
    ab_load 2000 20 index.html error.log
    master=$(cat nginx.pid)
    kill -QUIT "$master"
    for _ in $(seq 200); do [[ -e nginx.pid ]] || break; sleep 0.1; done
    echo "nginx ended: $([[ -e nginx.pid ]] && echo no || echo yes)," \
      "alerts: $(grep -cE '\[(alert|emerg|crit)\]' error.log)"
    if [[ -e nginx.pid ]]; then kill -KILL $(pgrep -P "$master") "$master"; fi
    ;;
  gunicorn_workers)  # gunicorn's arbiter and three sync workers serving a WSGI app
    head -c 65536 /dev/urandom > body.bin
    cat > app.py <<PY
body = open("$work/body.bin", "rb").read()
def app(environ, start_response):
    start_response("200 OK", [("Content-Length", str(len(body)))])
    return [body]
PY
    bg gunicorn.out $RUN timeout 300 gunicorn -w 3 -b "$ours:$port" --chdir "$work" app:app
    pid=${pids[-1]}
    wait_output gunicorn.out "Booting worker" || exit 1
    retry peer curl -sS -o /dev/null "http://$ours:$port/" 2> /dev/null
    fetch_each 20 body body.bin
    ab_load 500 10 body gunicorn.out
    end_server "$pid" gunicorn
    echo "worker exceptions: $(grep -c 'Exception in worker' gunicorn.out)"
    ;;
  *)
    echo "unknown scenario $scenario" >&2
    exit 2
    ;;
esac
