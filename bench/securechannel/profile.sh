#!/usr/bin/env bash
# The secure channel's server under one benchmark run: its context switches per round trip (or
# per MiB of the stream), and with a tool its system calls (strace -c -f) or where its time
# goes (perf, by thread, by library and by symbol), or what each end of the echo costs per
# round trip (cost: CPU time, system calls by kind and context switches of the server and of
# the bench client, counted by `perf stat` over the same 2 s while the echoes run, beside the
# same counts for the batched minimal echo's two ends).
#
#   bench/securechannel/profile.sh BUILD (echo DEPTH | stream MIB) [strace | perf | cost]
#
# BUILD is a Release build with VARNIC_BENCH=ON (`make bench`), as for run.py. CLIENT=OTHER-BUILD
# runs another build's bench client against BUILD's server (an older build's own client may
# not batch).
set -euo pipefail
build=$(cd "$1" && pwd)
mode=$2
arg=$3
tool=${4:-}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
for k in server user; do
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -quiet -out "$work/$k.pem"
  openssl pkey -in "$work/$k.pem" -pubout -out "$work/$k.pub.pem"
done
mkfifo "$work/in"
"$build/tests/tools/secure_channel_server/secure_channel_server" --port 0 --key "$work/server.pem" \
  --owner "user-1=$work/user.pub.pem" <"$work/in" >"$work/out" 2>/dev/null &
server=$!
exec 7>"$work/in"
until [ -s "$work/out" ]; do sleep 0.1; done
read -r port key <"$work/out"
client_build=$(cd "${CLIENT:-$build}" && pwd)
client=("$client_build/bench/securechannel/securechannel-bench" secure "ws://127.0.0.1:$port/" "$key" user-1 "$work/user.pem")

# cost: `perf stat` of one process (by pid) for `window` seconds into $work/stat.NAME.
window=2
events=task-clock,context-switches,raw_syscalls:sys_enter,syscalls:sys_enter_sendmsg,syscalls:sys_enter_sendto,syscalls:sys_enter_recvfrom,syscalls:sys_enter_futex,syscalls:sys_enter_poll
count() { perf stat -x, -e "$events" -p "$1" -o "$work/stat.$2" -- sleep "$window" >/dev/null 2>&1; }
# One line per end: CPU µs, system calls (all, then by kind) and context switches per round trip.
per_trip() {
  awk -F, -v name="$1" -v r="$2" -v w="$window" '
    { v[$3] = $1 }
    END {
      n = r * w
      printf "%-15s %5.2f us CPU, %5.2f system calls (sendmsg %.2f, sendto %.2f, recvfrom %.2f, futex %.2f, poll %.2f), %5.3f context switches per round trip\n",
        name, v["task-clock"] * 1000 / n, v["raw_syscalls:sys_enter"] / n, v["syscalls:sys_enter_sendmsg"] / n,
        v["syscalls:sys_enter_sendto"] / n, v["syscalls:sys_enter_recvfrom"] / n, v["syscalls:sys_enter_futex"] / n,
        v["syscalls:sys_enter_poll"] / n, v["context-switches"] / n
    }' "$work/stat.$3"
}

if [ "$tool" = cost ]; then
  [ "$mode" = echo ] || { echo "cost measures the echo only" >&2; exit 2; }
  echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
  "${client[@]}" echo "$arg" >"$work/secure.out" 2>"$work/secure.err" &
  cpid=$!
  pids+=("$cpid")
  until grep -q "under way" "$work/secure.err" 2>/dev/null; do sleep 0.02; done
  sleep 0.3
  count "$server" server & a=$!
  count "$cpid" client & b=$!
  wait "$a" "$b"
  wait "$cpid"
  rate=$(awk '{print $2}' "$work/secure.out")
  echo "secure echo, $arg in flight: $rate round trips/s"
  per_trip "secure server" "$rate" server
  per_trip "secure client" "$rate" client
  # The yardstick's two ends, counted the same way.
  coproc echo_server { exec 7>&- "$build/bench/securechannel/minimal-echo" serve; }
  pids+=("$echo_server_PID")
  read -r _ eport <&"${echo_server[0]}"
  "$build/bench/securechannel/minimal-echo" client "$eport" "$arg" 3 >"$work/minimal.out" &
  mpid=$!
  sleep 0.3
  count "$echo_server_PID" mserver & a=$!
  count "$mpid" mclient & b=$!
  wait "$a" "$b"
  wait "$mpid"
  mrate=$(awk '{print $2}' "$work/minimal.out")
  echo "minimal echo, $arg in flight: $mrate round trips/s"
  per_trip "minimal server" "$mrate" mserver
  per_trip "minimal client" "$mrate" mclient
  echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
  exec {echo_server[1]}>&-
  wait "$echo_server_PID" || true
  exec 7>&-
  wait "$server" || true
  exit 0
fi

# A thread that ends between the listing and the read is left out (and fails nothing: under
# pipefail its missing file would end the script right after a run, when the server's threads end).
switches() { { cat /proc/$server/task/*/status 2>/dev/null || true; } | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s}'; }
watcher=
case "$tool" in
  strace) strace -c -f -p "$server" -o "$work/strace" & watcher=$! ;;
  perf) perf record -g -o "$work/perf.data" -p "$server" 2>/dev/null & watcher=$! ;;
esac
[ -n "$watcher" ] && sleep 1
before=$(switches)
out=$("${client[@]}" "$mode" "$arg" 2>/dev/null)
after=$(switches)
echo "$out"
rate=$(echo "$out" | awk '{print $2}')
if [ "$mode" = echo ]; then
  awk -v n=$((after - before)) -v r="$rate" 'BEGIN {printf "server: %d context switches, %.2f per round trip\n", n, n / (r * 3)}'
else
  echo "server: $((after - before)) context switches for $arg MiB"
fi
if [ -n "$watcher" ]; then
  kill -INT "$watcher"
  wait "$watcher" || true
fi
exec 7>&-
wait "$server" || true
case "$tool" in
  strace) head -12 "$work/strace" ;;
  perf)
    perf report -i "$work/perf.data" --no-children --sort pid -g none 2>/dev/null | grep '%' | grep -v '^#' | head -4
    perf report -i "$work/perf.data" --no-children --sort dso -g none 2>/dev/null | grep '%' | grep -v '^#' | head -6
    perf report -i "$work/perf.data" --no-children --sort sym -g none 2>/dev/null | grep '%' | grep -v '^#' | head -20
    ;;
esac
