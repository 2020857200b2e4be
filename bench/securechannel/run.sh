#!/bin/sh
# One run of the secure-channel benchmark beside its references: openssl's AES-256-GCM speed
# and a plain WebSocket echo. Usage: bench/securechannel/run.sh BUILD-DIR [STREAM-MIB] (a Release
# build with VARNIC_BENCH=ON; the stream is 1024 MiB unless given).
set -eu
build=${1:-build/bench}
stream_mib=${2:-1024}
dir=$(mktemp -d)
trap 'kill $server 2>/dev/null || true; rm -rf "$dir"' EXIT
for k in server user; do
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -quiet -out "$dir/$k.pem"
  openssl pkey -in "$dir/$k.pem" -pubout -out "$dir/$k.pub.pem"
done
mkfifo "$dir/out" "$dir/in"
exec 3<>"$dir/in"  # the server's standard input, open until this script ends
"$build/tests/tools/secure_channel_server/secure_channel_server" --port 0 --key "$dir/server.pem" \
  --owner "user-1=$dir/user.pub.pem" < "$dir/in" > "$dir/out" 2>/dev/null &
server=$!
read -r port key < "$dir/out"
echo "== openssl speed -evp aes-256-gcm -bytes 65536 -seconds 3"
openssl speed -evp aes-256-gcm -bytes 65536 -seconds 3 2>/dev/null | tail -1
echo "== plain net/ws echo"
"$build/bench/securechannel/securechannel-bench" plain
echo "== secure channel"
"$build/bench/securechannel/securechannel-bench" secure "ws://127.0.0.1:$port/" "$key" user-1 "$dir/user.pem" "$stream_mib"
