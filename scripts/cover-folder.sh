#!/usr/bin/env bash
# In a mount namespace of its own (unshare --mount, with a user namespace
# where not root): FOLDER shows SOURCE in its place, a folder or "tmpfs"
# for a fresh empty one, with the entries of the old FOLDER that the
# command runs from bound back in; then COMMAND runs in place of this
# script, from the working folder entered again.
#
#   cover-folder.sh [--made LIST] [--layered WORK] FOLDER SOURCE -- COMMAND [ARG…]
#
# The entries bound back, each a first name below FOLDER, are those that
# hold the working folder, this tree, the command or an argument of it (a
# path), the temporary folder (TMPDIR), or an absolute path the
# environment names (lists split at ':'): a checkout, a build or an
# interpreter under FOLDER stays where it was, and what else lies there is
# out of sight. The binding of an entry makes an empty one of its name in
# SOURCE; with --made, those names go to LIST, one a line.
#
# With --layered, an entry bound back only because the environment names
# it (a PATH folder such as ~/.local/bin, XDG_CACHE_HOME, a tool's root)
# stays readable as it is, but what is written there lands in SOURCE: the
# entry comes back as the lower layer of an overlay whose upper one is
# SOURCE's entry of its name, with the overlay's work folders in WORK (on
# SOURCE's filesystem). A file so named, or a folder where no overlay can
# be made, comes back read-only.
#
# The end-to-end tests give their namespace a /tmp of its own this way, and
# the suite's home check covers the home folder with an empty one, layered.
set -euo pipefail

made="" layers=""
while [ $# -gt 0 ]; do
  case $1 in
    --made) made=$2; shift 2 ;;
    --layered) layers=$2; shift 2 ;;
    *) break ;;
  esac
done
if [ $# -lt 4 ] || [ "$3" != "--" ] || { [ -n "$layers" ] && [ "$2" = tmpfs ]; }; then
  echo "usage: $0 [--made LIST] [--layered WORK] FOLDER SOURCE -- COMMAND [ARG…] (SOURCE a folder when layered)" >&2
  exit 2
fi
folder=$(realpath "$1") source=$2
shift 3
tree=$(cd "$(dirname "$0")/.." && pwd -P)

places=("$PWD" "$tree")
[ -n "${TMPDIR:-}" ] && places+=("$TMPDIR")
program=$(command -v "$1" || true)
[ -n "$program" ] && places+=("$program")
for arg in "$@"; do
  [[ $arg == /* ]] && places+=("$arg")
done
named=()
while IFS= read -r -d '' entry; do
  IFS=: read -r -a parts <<<"${entry#*=}"
  for part in "${parts[@]}"; do
    [[ $part == /* ]] && named+=("$part")
  done
done < <(env -0)

# Each entry kept, "whole" (bound back as it is) or "named" (only the
# environment names it: layered, where asked).
declare -A kept=()
keep() {  # HOW PATH…
  local how=$1 real name
  shift
  while IFS= read -r -d '' real; do
    if [[ $real == "$folder"/* ]]; then
      name=${real#"$folder"/}
      name=${name%%/*}
      [ "${kept[$name]:-}" = whole ] || kept[$name]=$how
    fi
  done < <(realpath -m -z -- "$@")
}
keep whole "${places[@]}"
if [ ${#named[@]} -gt 0 ]; then
  keep "$([ -n "$layers" ] && echo named || echo whole)" "${named[@]}"
fi

# Descriptor 3 keeps the old FOLDER reachable once it is covered
# (--no-canonicalize, or mount would resolve the path through the cover),
# and descriptors 4 and 5 SOURCE and WORK as they were: an overlay's upper
# folder and its work folder must be on one mount, which the cover's
# binding of SOURCE is not (nor WORK's path, where it lies in FOLDER).
exec 3<"$folder"
[ -z "$layers" ] || exec 4<"$source" 5<"$layers"
if [ "$source" = tmpfs ]; then
  mount -t tmpfs -o mode=1777 halvern-cover "$folder"
else
  mount --bind "$source" "$folder"
fi

# The old entry NAME, a folder, as the lower layer of an overlay on its
# place whose upper layer is SOURCE's NAME. Every path is given as a
# descriptor, so that no name's commas or colons reach the options.
layer() {  # NAME
  local work lower upper workdir status=0
  work=$(mktemp -d /proc/self/fd/5/layer.XXXXXX) || return 1
  exec {lower}<"/proc/self/fd/3/$1" {upper}<"/proc/self/fd/4/$1" {workdir}<"$work"
  mount -t overlay halvern-layer \
    -o "lowerdir=/proc/self/fd/$lower,upperdir=/proc/self/fd/$upper,workdir=/proc/self/fd/$workdir" \
    "$folder/$1" 2>&1 || status=$?
  exec {lower}<&- {upper}<&- {workdir}<&-
  return "$status"
}

[ -z "$made" ] || : >"$made"
for name in "${!kept[@]}"; do
  old="/proc/self/fd/3/$name"
  if [ -d "$old" ]; then
    mkdir -p "$folder/$name"
  elif [ -e "$old" ]; then
    : >"$folder/$name"
  else
    continue
  fi
  [ -z "$made" ] || printf '%s\n' "$name" >>"$made"
  if [ "${kept[$name]}" = whole ]; then
    # Whole, with what is mounted below it (a test's home covered by the
    # suite's check, in a checkout under FOLDER): in a user namespace those
    # mounts are locked, and a bind without them is refused.
    mount --no-canonicalize --rbind "$old" "$folder/$name"
  elif ! [ -d "$old" ] || ! why=$(layer "$name"); then
    [ ! -d "$old" ] || echo "cover-folder: $folder/$name comes back read-only, as no overlay could be made: $why" >&2
    mount --no-canonicalize --rbind -o ro "$old" "$folder/$name"
  fi
done
exec 3<&- 4<&- 5<&-
cd "$PWD" 2>/dev/null || true
exec "$@"
