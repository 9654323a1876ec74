#!/usr/bin/env bash
# Completes a staged tree (run by `cmake --install`): copies into STAGING/lib
# every shared library the programs in STAGING/bin load, directly or through
# another library, that the camera's base system (scripts/camera_base.txt)
# does not have, looked up in the folders given; gives each copied library
# RUNPATH $ORIGIN and strips programs and libraries.
#
#   scripts/stage_libs.sh STAGING STRIP DIR...
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: stage_libs.sh STAGING STRIP DIR..." >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
staging=$1 strip_tool=$2
shift 2
dirs=("$@")
mapfile -t base < <(grep -v '^#' "$top/scripts/camera_base.txt" | grep .)

is_base() { local b; for b in "${base[@]}"; do [ "$1" = "$b" ] && return 0; done; return 1; }
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

mkdir -p "$staging/lib"
queue=("$staging"/bin/*)
for prog in "${queue[@]}"; do
  "$strip_tool" --strip-unneeded "$prog"
done
declare -A seen=()
while [ ${#queue[@]} -gt 0 ]; do
  obj=${queue[0]}
  queue=("${queue[@]:1}")
  for n in $(needed "$obj"); do
    is_base "$n" && continue
    [ -n "${seen[$n]:-}" ] && continue
    seen[$n]=1
    found=""
    for d in "${dirs[@]}"; do
      if [ -e "$d/$n" ]; then found=$d/$n; break; fi
    done
    [ -n "$found" ] || { echo "stage_libs: $(basename "$obj") needs $n, found in none of: ${dirs[*]}" >&2; exit 1; }
    rm -f "$staging/lib/$n"
    cp -L "$found" "$staging/lib/$n"
    chmod 644 "$staging/lib/$n"
    "$strip_tool" --strip-unneeded "$staging/lib/$n"
    patchelf --set-rpath '$ORIGIN' "$staging/lib/$n"
    echo "-- Staged: $staging/lib/$n (from $found)"
    queue+=("$staging/lib/$n")
  done
done
