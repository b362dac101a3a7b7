#!/usr/bin/env bash
# In a mount namespace of its own (unshare --mount, with a user namespace
# where not root): FOLDER shows SOURCE in its place, a folder or "tmpfs"
# for a fresh empty one, with the entries of the old FOLDER that the
# command runs from bound back in; then COMMAND runs in place of this
# script, from the working folder entered again.
#
#   cover-folder.sh [--made LIST] FOLDER SOURCE -- COMMAND [ARG…]
#
# The entries bound back, each a first name below FOLDER, are those that
# hold the working folder, this tree, the command or an argument of it (a
# path), or an absolute path the environment names (lists split at ':'):
# a checkout, a build or an interpreter under FOLDER stays where it was,
# and what else lies there is out of sight. The binding of an entry makes
# an empty one of its name in SOURCE; with --made, those names go to LIST,
# one a line.
#
# The end-to-end tests give their namespace a /tmp of its own this way, and
# the suite's home check covers the home folder with an empty one.
set -euo pipefail

made=""
if [ "${1:-}" = "--made" ]; then
  made=$2
  shift 2
fi
if [ $# -lt 4 ] || [ "$3" != "--" ]; then
  echo "usage: $0 [--made LIST] FOLDER SOURCE -- COMMAND [ARG…]" >&2
  exit 2
fi
folder=$(realpath "$1") source=$2
shift 3
tree=$(cd "$(dirname "$0")/.." && pwd -P)

places=("$PWD" "$tree")
program=$(command -v "$1" || true)
[ -n "$program" ] && places+=("$program")
for arg in "$@"; do
  [[ $arg == /* ]] && places+=("$arg")
done
while IFS= read -r -d '' entry; do
  IFS=: read -r -a parts <<<"${entry#*=}"
  for part in "${parts[@]}"; do
    [[ $part == /* ]] && places+=("$part")
  done
done < <(env -0)

declare -A kept=()
while IFS= read -r -d '' real; do
  if [[ $real == "$folder"/* ]]; then
    name=${real#"$folder"/}
    kept[${name%%/*}]=1
  fi
done < <(realpath -m -z -- "${places[@]}")

# Descriptor 3 keeps the old FOLDER reachable once it is covered
# (--no-canonicalize, or mount would resolve the path through the cover).
exec 3<"$folder"
if [ "$source" = tmpfs ]; then
  mount -t tmpfs -o mode=1777 halvern-cover "$folder"
else
  mount --bind "$source" "$folder"
fi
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
  # Whole, with what is mounted below it (a test's home covered by the
  # suite's check, in a checkout under FOLDER): in a user namespace those
  # mounts are locked, and a bind without them is refused.
  mount --no-canonicalize --rbind "$old" "$folder/$name"
done
exec 3<&-
cd "$PWD" 2>/dev/null || true
exec "$@"
