#!/usr/bin/env bash
# Runs every benchmark program in the given build folder.
set -euo pipefail
dir=${1:-build/bench}
shopt -s nullglob
for b in "$dir"/bench/halvern_bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
