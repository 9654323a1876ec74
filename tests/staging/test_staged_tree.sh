#!/usr/bin/env bash
# The staged tree test: the tree made by `cmake --install` must resolve
# (check_staged_tree.sh), and the check must catch a broken tree, naming
# what is missing: a library a program loads, a library only another library
# loads, a program whose RUNPATH no longer points at lib/.
#
#   tests/staging/test_staged_tree.sh STAGING BASE_DIR
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: test_staged_tree.sh STAGING BASE_DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
staging=$1 base_dir=$2
check=$here/check_staged_tree.sh
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

echo "== the staged tree"
"$check" "$staging" "$base_dir" || fail "the staged tree does not resolve"
for p in live_streamer preview_qr_scanner jpeg_qr_decoder; do
  [ -x "$staging/bin/$p" ] || fail "bin/$p is not staged"
done

needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
# A library in lib/ that no program names itself: only another library
# loads it (libssl through libcurl or libavformat, for example).
indirect=""
for l in "$staging"/lib/*; do
  n=$(basename "$l")
  grep -qx "$n" < <(for p in "$staging"/bin/*; do needed "$p"; done) || { indirect=$n; break; }
done
direct=$(needed "$staging/bin/live_streamer" | while read -r n; do
  [ -e "$staging/lib/$n" ] && { echo "$n"; break; }; done)

# case | how the copy is broken | what the report must name
cases=(
  "program's library|rm lib/$direct|bin/live_streamer needs $direct"
  "library's library|rm lib/$indirect|needs $indirect"
  "program without RUNPATH|patchelf --remove-rpath bin/jpeg_qr_decoder|bin/jpeg_qr_decoder needs"
)
[ -n "$direct" ] && [ -n "$indirect" ] || fail "no library to remove (direct '$direct', indirect '$indirect')"
for c in "${cases[@]}"; do
  IFS='|' read -r name how expect <<<"$c"
  echo "== broken tree: $name ($how)"
  work=$(mktemp -d /tmp/kivo_staged_XXXXXX)
  cp -a "$staging/." "$work/"
  (cd "$work" && $how)
  out=$("$check" "$work" "$base_dir")
  rc=$?
  echo "$out" | grep MISSING | head -3
  [ $rc -ne 0 ] || fail "$name: the check passed a broken tree"
  grep -qF "MISSING: $expect" <<<"$out" || grep -qF "$expect" <<<"$out" || fail "$name: the report does not name '$expect'"
  rm -rf "$work"
done
[ $failures -eq 0 ] && echo "staged tree test passed" || echo "staged tree test: $failures failures"
[ $failures -eq 0 ]
