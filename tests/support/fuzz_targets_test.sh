#!/bin/sh
# Builds every fuzz target of the Makefile from the Makefile's own lists (`make fuzz-targets`)
# into OUT, and runs each over its committed corpus once: with clang 16 and libFuzzer where
# clang is there, else with the regular compiler and tests/support/fuzz_driver.cpp. A source
# that moved, or a target that no longer builds, fails here rather than at the next fuzzing run.
# Usage: fuzz_targets_test.sh SOURCE_DIR OUT_DIR
set -eu
src=$1
out=$2
jobs=${FUZZ_TEST_JOBS:-2}
cache=
command -v ccache >/dev/null 2>&1 && cache=ccache
if command -v clang++-16 >/dev/null 2>&1; then
  set -- FUZZ_CXX="$cache clang++-16"
  run_args="-runs=0"
else
  set -- FUZZ_CXX="$cache ${CXX:-c++}" FUZZ_SANITIZE="-fsanitize=address,undefined" FUZZ_COMPAT= \
    FUZZ_DRIVER=tests/support/fuzz_driver.cpp
  run_args=
fi
make -C "$src" --no-print-directory -j "$jobs" fuzz-targets FUZZ_OUT="$out" "$@"
cd "$src"
# Each target over its corpus: no input may fault.
ASAN_OPTIONS=detect_leaks=0 "$out/fuzz_msgpack_reader" $run_args tests/vmcontrol/fuzz/corpus/msgpack_reader
ASAN_OPTIONS=detect_leaks=0 "$out/fuzz_http_door" $run_args tests/net/http/fuzz/corpus
