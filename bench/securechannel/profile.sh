#!/usr/bin/env bash
# The secure channel's server under one benchmark run: its context switches per round trip (or
# per MiB of the stream), and with a tool its system calls (strace -c -f) or where its time
# goes (perf, by thread, by library and by symbol).
#
#   bench/securechannel/profile.sh BUILD (echo DEPTH | stream MIB) [strace | perf]
#
# BUILD is a Release build with VARNIC_BENCH=ON (`make bench`), as for run.py.
set -euo pipefail
build=$(cd "$1" && pwd)
mode=$2
arg=$3
tool=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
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
switches() { cat /proc/$server/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s}'; }
watcher=
case "$tool" in
  strace) strace -c -f -p "$server" -o "$work/strace" & watcher=$! ;;
  perf) perf record -g -o "$work/perf.data" -p "$server" 2>/dev/null & watcher=$! ;;
esac
[ -n "$watcher" ] && sleep 1
before=$(switches)
out=$("$build/bench/securechannel/securechannel-bench" secure "ws://127.0.0.1:$port/" "$key" user-1 "$work/user.pem" \
  "$mode" "$arg")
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
