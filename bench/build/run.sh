#!/usr/bin/env bash
# A clean sanitizer build plus every test, by `make build-test` and `make test`, in a fresh clone
# of this repository on a few cores (CORES, default "0,1": two; make takes its job counts from
# them), without ccache: the wall time of the configure and build, of the tests (the second
# target's own build step finds nothing to do), and of both; the slowest compile steps from
# ninja's log.
# scripts/install-deps runs in the clone first, untimed (on a machine with the packages it only
# fetches the clone's npm test peers). The clone is removed at the end whatever happened; its
# logs (deps.log, build.log, ctest.log and ninja's log) stay, in the folder printed, only when
# something failed.
set -euo pipefail
cores=${CORES:-0,1}
jobs=$(taskset -c "$cores" nproc)
repo=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
work=$(mktemp -d /tmp/varnic-build-bench-XXXXXX)
keep_logs=1
cleanup() {
  rm -rf "$work/clone"
  if [ "$keep_logs" = 1 ]; then echo "logs in $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
git clone -q "$repo" "$work/clone"
cd "$work/clone"
# What `make test` does first: the packages are there, but the clone's own test peers (npm)
# are not. Not timed.
scripts/install-deps > "$work/deps.log" 2>&1
export CCACHE_DISABLE=1
echo "commit $(git rev-parse --short HEAD), cores $cores ($jobs jobs), load $(cut -d' ' -f1-3 /proc/loadavg)"
t0=$(date +%s)
taskset -c "$cores" make build-test > "$work/build.log" 2>&1
t1=$(date +%s)
rc=0
taskset -c "$cores" make test > "$work/ctest.log" 2>&1 || rc=$?
t2=$(date +%s)
min() { awk -v s="$1" 'BEGIN { printf "%.1f min", s / 60 }'; }
echo "build $(min $((t1 - t0))), tests $(min $((t2 - t1))), both $(min $((t2 - t0))); load now $(cut -d' ' -f1-3 /proc/loadavg)"
grep -E 'tests passed|tests failed' "$work/ctest.log" || true
echo "slowest steps (seconds):"
awk 'NR > 1 { printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' build/test/.ninja_log | sort -rn | head -5
cp build/test/.ninja_log "$work/ninja.log"
[ "$rc" = 0 ] && keep_logs=0
exit $rc
