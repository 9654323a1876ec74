#!/usr/bin/env bash
# Checks that a staged tree runs on a camera that has only the base system
# (scripts/camera_base.txt): every NEEDED entry of the programs in STAGING/bin,
# and of every library they bring in, recursively, is either a base library
# present in BASE_DIR or found through the object's own RUNPATH inside the
# staged tree, as the dynamic loader would look it up. Prints each missing
# entry with the object that needs it; exit status 1 when any is missing.
#
#   tests/staging/check_staged_tree.sh STAGING BASE_DIR
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: check_staged_tree.sh STAGING BASE_DIR" >&2; exit 2; }
top=$(cd "$(dirname "$0")/../.." && pwd)
staging=$(cd "$1" && pwd -P) base_dir=$2
mapfile -t base < <(grep -v '^#' "$top/scripts/camera_base.txt" | grep .)

is_base() { local b; for b in "${base[@]}"; do [ "$1" = "$b" ] && return 0; done; return 1; }
dyn() { readelf -d "$1" 2>/dev/null; }
machine() { readelf -h "$1" 2>/dev/null | sed -n 's/^ *Machine: *//p'; }

missing=0
report() { echo "MISSING: $*"; missing=$((missing + 1)); }

programs=("$staging"/bin/*)
[ -e "${programs[0]}" ] || { echo "MISSING: no programs in $staging/bin"; exit 1; }
want_machine=$(machine "${programs[0]}")
queue=("${programs[@]}")
declare -A visited=()
checked=0
while [ ${#queue[@]} -gt 0 ]; do
  obj=${queue[0]}
  queue=("${queue[@]:1}")
  [ -n "${visited[$obj]:-}" ] && continue
  visited[$obj]=1
  checked=$((checked + 1))
  rel=${obj#"$staging"/}
  [ "$(machine "$obj")" = "$want_machine" ] || report "$rel is not a $want_machine object"
  info=$(dyn "$obj")
  # The loader uses RUNPATH; an old-style RPATH counts the same for this object.
  runpath=$(sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p; s/.*(RPATH).*\[\(.*\)\]/\1/p' <<<"$info" | head -1)
  for n in $(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$info"); do
    if is_base "$n"; then
      [ -e "$base_dir/$n" ] || report "$rel needs base library $n, not in $base_dir"
      continue
    fi
    found=""
    IFS=: read -ra rps <<<"$runpath"
    for rp in "${rps[@]}"; do
      [ -n "$rp" ] || continue
      d=${rp//\$ORIGIN/$(dirname "$obj")}
      d=${d//\$\{ORIGIN\}/$(dirname "$obj")}
      [ -e "$d/$n" ] || continue
      real=$(readlink -f "$d/$n")
      case $real in
        "$staging"/*) found=$real; break ;;
      esac
    done
    if [ -z "$found" ]; then
      report "$rel needs $n: not found in the staged tree through its RUNPATH '${runpath:-none}'"
    else
      queue+=("$found")
    fi
  done
done
if [ $missing -gt 0 ]; then
  echo "staged tree $staging: $missing missing entries ($checked objects checked)"
  exit 1
fi
echo "staged tree $staging: every NEEDED entry of $checked objects resolves inside the tree or the base"
