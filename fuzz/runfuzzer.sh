#!/bin/sh
# runfuzzer.sh <fuzzer> <seconds> <seed corpus> <scratch corpus> [libFuzzer flags...]
# Runs a libFuzzer target for a bounded time from its seed corpus. New inputs
# go to the scratch corpus (emptied first), so the seed corpus stays as it is
# in the tree. Prints the final statistics (runs, coverage) on success.
# The seed of the mutations is fixed: a test run tries the same inputs every
# time, so a finding fails it every time; exploring is what `./run fuzz` is for.
set -eu
fuzzer=$1 seconds=$2 seeds=$3 scratch=$4
shift 4
rm -rf "$scratch"
mkdir -p "$scratch" "$scratch.crashes"
exec "$fuzzer" -seed=1 -max_total_time="$seconds" -print_final_stats=1 -timeout=20 -rss_limit_mb=4096 \
    -artifact_prefix="$scratch.crashes/" "$@" "$scratch" "$seeds"
