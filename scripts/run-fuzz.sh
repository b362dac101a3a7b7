#!/usr/bin/env bash
# Runs every libFuzzer program of a fuzz build for a while on its seed corpus.
set -euo pipefail
dir=${1:-build/fuzz}
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
for f in "$dir"/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f"); name=${name#fuzz_}
  work="$dir/corpus/$name"
  mkdir -p "$work"
  dict=()
  [ -f "$root/fuzz/$name.dict" ] && dict=(-dict="$root/fuzz/$name.dict")
  echo "== $name ($seconds s)"
  "$f" "${dict[@]}" -max_total_time="$seconds" -print_final_stats=1 "$work" "$root/fuzz/corpus/$name"
done
