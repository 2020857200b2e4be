#!/usr/bin/env bash
# Compares the throughput of our encrypted-chunk wrappers with OpenSSL's own AES-256-CBC, as
# measured by `openssl speed`, for 1 MiB and 8 MiB buffers. "encrypt" and "decrypt" make a new
# buffer per chunk; the "-into" rows write into a buffer kept across calls, as openssl speed does. Builds nothing: pass the benchmark
# binary, or let the script pick the newest build/*/bench/crypto/crypto_bench.
#
#   bench/crypto/compare.sh [path/to/crypto_bench]
#
# Both sides run in alternated rounds (ROUNDS, 5 by default: ours then openssl, then the other
# way round), so that they see the same machine load; each figure is the median and range of
# its rounds, with the same-round ratios and the machine's load. Throughput is printed in MB/s
# (10^6 bytes per second).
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

rounds="${ROUNDS:-5}"
seconds="${SECONDS_PER_CASE:-3}"

# Bytes per second of one benchmark case, one repetition.
ours() {
  "$bench" --benchmark_filter="^$1/$2/" --benchmark_min_time="$seconds" --benchmark_format=csv 2>/dev/null |
    awk -F, -v want="\"$1/$2/" '
      NR == 1 { for (i = 1; i <= NF; i++) if ($i == "bytes_per_second") col = i; next }
      index($1, want) == 1 { print $col }' | head -n 1
}

# Bytes per second of `openssl speed` for one buffer size; $2 is "" or "-decrypt".
theirs() {
  openssl speed $2 -evp aes-256-cbc -bytes "$1" -seconds "$seconds" -mr 2>/dev/null |
    awk -F: '$1 == "+F" { print $4 }'
}

# "median (min–max)" of the numbers on standard input, divided by $1.
spread() {
  sort -g | awk -v d="$1" '{ v[NR] = $1 / d } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.1f (%.1f-%.1f)", m, v[1], v[NR] }'
}

echo "$rounds alternated rounds; load $(cut -d' ' -f1-3 /proc/loadavg) (1 / 5 / 15 min) on $(nproc) cores"
printf '%-8s %-13s %24s %24s %24s\n' "size" "op" "ours MB/s" "openssl MB/s" "ratio %"
for size in 1048576 8388608; do
  for op in encrypt encrypt-into decrypt decrypt-into; do
    case $op in
      encrypt) name=BM_EncryptChunk; flag="" ;;
      encrypt-into) name=BM_EncryptInto; flag="" ;;  # against the same openssl figure
      decrypt) name=BM_DecryptChunk; flag=-decrypt ;;
      decrypt-into) name=BM_DecryptChunkInto; flag=-decrypt ;;
    esac
    a_list=() b_list=() r_list=()
    for ((r = 0; r < rounds; r++)); do
      if ((r % 2 == 0)); then a="$(ours $name $size)"; b="$(theirs $size "$flag")"
      else b="$(theirs $size "$flag")"; a="$(ours $name $size)"; fi
      [[ -n "$a" && -n "$b" ]] || { echo "no figure for $op at $size" >&2; exit 1; }
      a_list+=("$a") b_list+=("$b") r_list+=("$(awk -v a="$a" -v b="$b" 'BEGIN { print 100 * a / b }')")
    done
    printf '%-8s %-13s %24s %24s %24s\n' "$((size / 1048576)) MiB" "$op" \
      "$(printf '%s\n' "${a_list[@]}" | spread 1e6)" "$(printf '%s\n' "${b_list[@]}" | spread 1e6)" \
      "$(printf '%s\n' "${r_list[@]}" | spread 1)"
  done
done
echo "load now $(cut -d' ' -f1-3 /proc/loadavg)"
