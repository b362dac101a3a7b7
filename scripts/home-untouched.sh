#!/usr/bin/env bash
# Runs a command (the test suite) and fails when it left HOME other than it
# found it: an entry added, removed, or a file rewritten. The tests run with
# a home of the build's own (cmake/test_home.cmake); whatever still reaches
# the real one found it by other means, and is named here.
#
#   scripts/home-untouched.sh COMMAND [ARG…]
#
# The exit status is the command's when it failed, else 1 when HOME changed.
# Left out of the comparison: this checkout (a clone inside HOME holds the
# build folder, and with it the tests' own home), ccache's folder (the
# build's, which a build beside this run may fill) and the paths in
# HOME_UNTOUCHED_SKIP (colon separated), for a developer whose own programs
# write there meanwhile.
set -uo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARG…]" >&2
  exit 2
fi
home=${HOME:-}
if [ -z "$home" ] || [ ! -d "$home" ]; then
  "$@"
  exit
fi
home=$(cd "$home" && pwd -P)

skip=("$(cd "$(dirname "$0")/.." && pwd -P)")
if command -v ccache >/dev/null; then
  skip+=("$(ccache -k cache_dir 2>/dev/null)")
fi
IFS=: read -r -a more <<<"${HOME_UNTOUCHED_SKIP:-}"
skip+=("${more[@]}")

# One line an entry: its type and path, and for anything but a folder its
# size and modification time (a folder's own time changes with what it holds,
# which the lines of its entries already show).
listing() {
  local prune=()
  for s in "${skip[@]}"; do
    [ -n "$s" ] && prune+=(-path "${s%/}" -prune -o)
  done
  find "$home" -xdev "${prune[@]}" \( -type d -printf 'd %p\n' -o -printf '%y %p %s %T@\n' \) 2>/dev/null | LC_ALL=C sort
}

before=$(mktemp) after=$(mktemp)
trap 'rm -f "$before" "$after"' EXIT
listing >"$before"
status=0
"$@" || status=$?
listing >"$after"

if ! cmp -s "$before" "$after"; then
  echo "home-untouched: the run changed $home (- as it was, + as it is now):" >&2
  diff "$before" "$after" | grep '^[<>]' | sed 's/^</-/; s/^>/+/' | head -100 >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
