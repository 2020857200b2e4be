#!/usr/bin/env bash
# Compares the throughput of our encrypted-chunk wrappers with OpenSSL's own AES-256-CBC, as
# measured by `openssl speed`, for 1 MiB and 8 MiB buffers. "encrypt" and "decrypt" make a new
# buffer per chunk; the "-into" rows write into a buffer kept across calls, as openssl speed does. Builds nothing: pass the benchmark
# binary, or let the script pick the newest build/*/bench/crypto/crypto_bench.
#
#   bench/crypto/compare.sh [path/to/crypto_bench]
#
# Both sides are timed in the same run, one after the other for each case, so that they see
# the same machine load. Throughput is printed in MB/s (10^6 bytes per second).
set -euo pipefail

bench="${1:-}"
if [[ -z "$bench" ]]; then
  root="$(cd "$(dirname "$0")/../.." && pwd)"
  bench="$(ls -t "$root"/build/*/bench/crypto/crypto_bench 2>/dev/null | head -n 1 || true)"
fi
if [[ -z "$bench" || ! -x "$bench" ]]; then
  echo "crypto_bench not found; build it with -DVARNIC_BENCH=ON and pass its path" >&2
  exit 1
fi
command -v openssl >/dev/null || { echo "openssl command not found" >&2; exit 1; }

repetitions="${REPETITIONS:-5}"
seconds="${SECONDS_PER_CASE:-3}"

# Median bytes per second of one benchmark case.
ours() {
  "$bench" --benchmark_filter="^$1/$2/" --benchmark_repetitions="$repetitions" \
    --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
    awk -F, -v want="\"$1/$2/real_time_median\"" '
      NR == 1 { for (i = 1; i <= NF; i++) if ($i == "bytes_per_second") col = i; next }
      $1 == want { print $col }'
}

# Bytes per second of `openssl speed` for one buffer size; $2 is "" or "-decrypt".
theirs() {
  openssl speed $2 -evp aes-256-cbc -bytes "$1" -seconds "$seconds" -mr 2>/dev/null |
    awk -F: '$1 == "+F" { print $4 }'
}

printf '%-8s %-13s %14s %14s %8s\n' "size" "op" "ours MB/s" "openssl MB/s" "ratio"
for size in 1048576 8388608; do
  for op in encrypt encrypt-into decrypt decrypt-into; do
    case $op in
      encrypt) a="$(ours BM_EncryptChunk "$size")"; b="$(theirs "$size" "")" ;;
      encrypt-into) a="$(ours BM_EncryptInto "$size")" ;;  # against the same openssl figure
      decrypt) a="$(ours BM_DecryptChunk "$size")"; b="$(theirs "$size" -decrypt)" ;;
      decrypt-into) a="$(ours BM_DecryptChunkInto "$size")" ;;
    esac
    awk -v s="$size" -v op="$op" -v a="$a" -v b="$b" 'BEGIN {
      if (a == "" || b == "") { printf "%-8s %-13s %14s %14s %8s\n", s / 1048576 " MiB", op, a, b, "n/a"; exit }
      printf "%-8s %-13s %14.1f %14.1f %7.1f%%\n", s / 1048576 " MiB", op, a / 1e6, b / 1e6, 100 * a / b }'
  done
done
