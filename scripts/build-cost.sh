#!/usr/bin/env bash
# What a fresh build costs: configures and builds the `default` preset in a
# new build folder and prints the CPU minutes (user + system, the compiler's
# children included) and the wall minutes it took. Run it on a quiet machine;
# `CORES=0,1 scripts/build-cost.sh` pins the build to those cores (and runs
# as many jobs as cores), as on a small CI machine.
#   scripts/build-cost.sh [BUILD_DIR]    (default: build/cost, removed first)
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build/cost}"
rm -rf "$dir"
mkdir -p "$dir"
pin=()
if [ -n "${CORES:-}" ]; then
  pin=(taskset -c "$CORES")
  jobs=$(( $(tr ',' '\n' <<<"$CORES" | wc -l) ))
  export CMAKE_BUILD_PARALLEL_LEVEL="$jobs"
fi
times="$(mktemp)"
trap 'rm -f "$times"' EXIT
start=$(date +%s.%N)
# ccache would measure the cache, not the build.
"${pin[@]}" /usr/bin/time -f '%U %S' -o "$times" \
  sh -c 'cmake --preset default -B "$1" -DCMAKE_CXX_COMPILER_LAUNCHER= -DHALVERN_WERROR=ON >/dev/null &&
         cmake --build "$1"' sh "$dir" >"$dir/build-cost.log" 2>&1 || { tail -30 "$dir/build-cost.log"; exit 1; }
end=$(date +%s.%N)
read -r user sys <"$times"
awk -v u="$user" -v s="$sys" -v a="$start" -v b="$end" 'BEGIN {
  printf "build cost: cpu %.1f min (user %.1f, system %.1f), wall %.1f min\n", (u + s) / 60, u / 60, s / 60, (b - a) / 60 }'
echo "slowest objects (seconds, from $dir/.ninja_log):"
awk 'NR > 1 { printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' "$dir/.ninja_log" | sort -rn | head -20
