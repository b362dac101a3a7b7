#!/usr/bin/env bash
# Runs a command (the test suite) and fails when it wrote into HOME.
#
#   scripts/home-untouched.sh COMMAND [ARG…]
#
# The tests run with a home of the build's own (cmake/test_home.cmake); what
# still reaches the real one found it by other means, such as the password
# database, where Mesa looks. So the command runs in a mount namespace of
# its own where HOME's path shows an empty folder of this run's, with what
# the command runs from bound back in (scripts/cover-folder.sh): whatever
# lands in that folder is named, with the tests that ran when it was
# written, and fails the run. The entries of HOME that hold the command,
# its arguments, the working folder, this checkout or TMPDIR come back
# whole; one that only a variable of the environment names (~/.local/bin in
# PATH, XDG_CACHE_HOME) comes back readable, with what is written there
# landing in the run's folder all the same (read-only where no overlay can
# be made there). Outside the entries that come back whole, the real home
# is not touched at all, and what other programs write there meanwhile (a
# build beside the run, a browser, an editor) is none of the run's. Where
# no such namespace can be had, the whole of HOME is compared before and
# after instead, leaving out this checkout, ccache's folder and the paths
# in HOME_UNTOUCHED_SKIP (colon separated).
#
# The exit status is the command's when it failed, else 1 when it wrote in
# HOME. SIGTERM, SIGINT and SIGHUP end the command, which ends what it
# started; whenever they come, what this check made in TMPDIR goes.
set -uo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARG…]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd -P)

# What this check makes in TMPDIR, removed as it exits. A signal outside the
# command's run exits through the traps, so that removal runs: one that ended
# the shell by its default would skip it (a closed terminal sends SIGHUP
# twice, from the terminal and from make's recipe launcher).
made=()
trap 'rm -rf "${made[@]}"' EXIT
exit_on_signals() {
  trap 'exit 143' TERM
  trap 'exit 130' INT
  trap 'exit 129' HUP
}
exit_on_signals

# Runs COMMAND as a job of this shell, its Ctrl-C not ignored as a job's
# would be; a signal to this shell is handed on as SIGTERM. Its exit status.
run() {  # COMMAND…
  env --default-signal=INT "$@" &
  local job=$! status=0
  trap 'kill -TERM "$job" 2>/dev/null' TERM INT HUP
  # A trapped signal cuts `wait` short; the job's own end is the one kept
  # (bash answers a second wait for a job that has ended with its status).
  while wait "$job"; kill -0 "$job" 2>/dev/null; do :; done
  wait "$job" || status=$?
  exit_on_signals
  return "$status"
}

home=${HOME:-}
if [ -z "$home" ] || [ ! -d "$home" ]; then
  run "$@"
  exit
fi
home=$(cd "$home" && pwd -P)

ns=(unshare --mount)
[ "$(id -u)" = 0 ] || ns=(unshare --map-current-user --mount)
# What the cover does, tried: a namespace of one's own is not enough where
# mount itself is refused (a user who is not root in the namespace).
mounts() {
  local at
  at=$(mktemp -d "${TMPDIR:-/tmp}/halvern-home-probe.XXXXXX") || return 1
  made+=("$at")
  "${ns[@]}" mount -t tmpfs halvern-probe "$at" 2>/dev/null
  local ok=$?
  # Gone, and out of the list: a folder made at its name since is another's.
  rmdir "$at" && unset 'made[-1]'
  return "$ok"
}
if mounts; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/halvern-home-check.XXXXXX") || exit 1
  made+=("$work")
  mkdir -m 700 "$work/home" "$work/layers"
  # Made here, never by the test launcher, which adds each entry's line only
  # while the file is there: a launcher still ending its test once this
  # check has ended writes nothing in a folder gone.
  : >"$work/times"
  status=0
  HALVERN_TEST_TIMES="$work/times" run "${ns[@]}" "$here/cover-folder.sh" --made "$work/made" \
    --layered "$work/layers" "$home" "$work/home" -- "$@" || status=$?
  # The entries made to bind back what the command ran from are empty
  # outside the namespace, as are the upper layers of the entries only the
  # environment names where nothing was written there; what is left was
  # written through HOME's path.
  if [ -f "$work/made" ]; then
    while IFS= read -r name; do
      rmdir "$work/home/$name" 2>/dev/null || { [ -f "$work/home/$name" ] && [ ! -s "$work/home/$name" ] && rm -f "$work/home/$name"; }
    done <"$work/made"
  fi
  written=$(cd "$work/home" && find . -mindepth 1 \( -type d -empty -o ! -type d \) -printf '%T@ %y %P\n' | LC_ALL=C sort -n)
  if [ -n "$written" ]; then
    echo "home-untouched: the run wrote in $home (found without HOME, as through the password database):" >&2
    # Each path with the tests that ran when it was last written, with a
    # second's slack either side (a file's time is the kernel's coarse one).
    # A character device is a layer's mark of a path removed below it.
    awk -v times="$work/times" '
      BEGIN { while ((getline line < times) > 0) { n++; split(line, f, " "); start[n] = f[1]; end[n] = f[2]; name[n] = f[3] } }
      { when = $1; path = substr($0, length($1) + length($2) + 3); who = ""
        for (i = 1; i <= n; i++) if (start[i] <= when + 1 && when <= end[i] + 1) who = who (who ? ", " : "") name[i]
        print ($2 == "c" ? "- " path " (removed)" : "+ " path) (who ? " (while " who " ran)" : "") }' <<<"$written" | head -100 >&2
    [ "$status" -ne 0 ] || status=1
  fi
  exit "$status"
fi

echo "home-untouched: no mount namespace here (a mount in ${ns[*]} refused): comparing $home before and after the run instead" >&2
skip=("$(cd "$here/.." && pwd -P)")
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
made+=("$before" "$after")
listing >"$before"
status=0
run "$@" || status=$?
listing >"$after"

if ! cmp -s "$before" "$after"; then
  echo "home-untouched: the run changed $home (- as it was, + as it is now):" >&2
  diff "$before" "$after" | grep '^[<>]' | sed 's/^</-/; s/^>/+/' | head -100 >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
