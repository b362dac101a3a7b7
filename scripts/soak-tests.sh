#!/usr/bin/env bash
# Runs the whole suite N times (3 when not given) as a loaded two-core CI
# machine runs it: ctest with the test preset (its second try included),
# pinned to two cores, beside stress-ng's CPU workers on the same cores.
# Then names each test that failed at its first try in any run, with how
# that try ended. Exits 1 when a test failed at its first try or a run
# failed.
#
# usage: scripts/soak-tests.sh [N [CTEST_ARGS...]]
#   CTEST_ARGS  more arguments for each run's ctest, such as -R NAME to soak
#               only the tests it names
#   SOAK_CORES  the cores to pin to (default 0,1)
#   JOBS        the build's parallel jobs (default: ninja's own)
# Each run's CTest record, output and figures stay in build/default/soak/<time>/.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
shift $(($# > 0 ? 1 : 0))
cores=${SOAK_CORES:-0,1}
case $runs in '' | *[!0-9]* | 0)
  echo "usage: scripts/soak-tests.sh [N [CTEST_ARGS...]] (N a number of runs, at least 1)" >&2
  exit 2 ;;
esac
# One CPU worker per pinned core: the suite gets about half of each.
workers=$(awk -F, '{print NF}' <<<"$cores")

./scripts/install-deps.sh --soak
cmake --preset default -DHALVERN_BUILD_CHANNEL=dev >/dev/null
cmake --build --preset default ${JOBS:+-j "$JOBS"}

out=build/default/soak/$(date -u +%Y%m%dT%H%M%SZ)
mkdir -p "$out"

stress=
stop_stress() {
  if [ -n "$stress" ]; then
    kill "$stress" 2>/dev/null || true
    wait "$stress" 2>/dev/null || true
    stress=
  fi
}
trap stop_stress EXIT
stress-ng --cpu "$workers" --taskset "$cores" --timeout 24h --quiet &
stress=$!

failed_runs=0
logs=()
started=$(date +%s)
for k in $(seq 1 "$runs"); do
  t0=$(date +%s)
  code=0
  # Each run's record of its tries is a file of its own, which no other
  # ctest in the build replaces meanwhile.
  taskset -c "$cores" ctest --preset default "$@" --output-log "$out/run-$k.log" >"$out/run-$k.out" 2>&1 || code=$?
  t1=$(date +%s)
  if [ -f "$out/run-$k.log" ]; then
    logs+=("$out/run-$k.log")
  else
    echo "soak: run $k left no CTest record of its tries (see $out/run-$k.out)" >&2
  fi
  [ "$code" -eq 0 ] || failed_runs=$((failed_runs + 1))
  echo "soak: run $k of $runs: ctest exit $code in $((t1 - t0)) s; load average $(cut -d' ' -f1-3 /proc/loadavg);" \
    "$(grep -E '^[0-9]+% tests passed' "$out/run-$k.out" || echo 'no result line')"
done
stop_stress
echo "soak: $runs runs in $(($(date +%s) - started)) s on cores $cores beside $workers stress-ng CPU workers;" \
  "$failed_runs run(s) failed; logs in $out"
summary=0
if [ ${#logs[@]} -gt 0 ]; then
  python3 scripts/first-try-failures.py "${logs[@]}" | tee "$out/first-tries.txt" || summary=$?
fi
[ "$failed_runs" -eq 0 ] && [ "$summary" -eq 0 ]
