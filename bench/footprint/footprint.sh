#!/usr/bin/env bash
# Footprint (not a test): for the host and for armhf, each program's binary
# size and the count and size of the shared libraries it loads outside the
# camera's base system (scripts/camera_base.txt), and the staged tree's
# total (`cmake --install` into a scratch folder: programs stripped, the
# libraries they load). The libraries are listed by the dynamic loader
# itself (ld.so --list; the armhf one under qemu-arm).
#
#   bench/footprint/footprint.sh [HOST_BUILD] [ARMHF_BUILD]   (default build/ and build-armhf/)
# A build folder that does not exist is skipped.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
host_build=${1:-$top/build}
arm_build=${2:-$top/build-armhf}
mapfile -t base < <(grep -v '^#' "$top/scripts/camera_base.txt" | grep .)
is_base() { local b; for b in "${base[@]}"; do [ "$1" = "$b" ] && return 0; done; return 1; }
programs=(live_streamer preview_qr_scanner jpeg_qr_decoder)
mib() { awk -v b="$1" 'BEGIN { printf "%.2f MiB", b / 1048576 }'; }

# loaded TARGET PROGRAM: "soname path" of every library the loader maps.
loaded() {
  if [ "$1" = armhf ]; then
    local qemu
    qemu=$(command -v qemu-arm-static || command -v qemu-arm)
    "$qemu" /usr/lib/arm-linux-gnueabihf/ld-linux-armhf.so.3 --list "$2"
  else
    /lib64/ld-linux-x86-64.so.2 --list "$2"
  fi | awk '{ n = split($1, p, "/") }
            $2 == "=>" && $3 ~ /^\// { print p[n], $3; next }
            $1 ~ /^\// { print p[n], $1 }'
}

report() {
  local target=$1 build=$2
  if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "== $target: no build in $build, skipped"
    return
  fi
  local stage
  stage=$(mktemp -d /tmp/kivo_footprint_XXXXXX)
  cmake --build "$build" -j2 --target "${programs[@]}" >/dev/null
  cmake --install "$build" --prefix "$stage" >/dev/null
  local deps
  deps=$(sed -n 's/^KIVO_DEPS:STRING=//p' "$build/CMakeCache.txt")
  echo "== $target ($build, FFmpeg/libcurl/zbar: ${deps:-lean})"
  printf '%-20s %12s %12s   %s\n' program "binary" "unstripped" "libraries loaded outside the base (aim <= 15)"
  local p
  for p in "${programs[@]}"; do
    local bin=$stage/bin/$p count=0 bytes=0 names="" soname path
    [ -x "$bin" ] || continue
    while read -r soname path; do
      is_base "$soname" && continue
      count=$((count + 1))
      bytes=$((bytes + $(stat -L -c %s "$path")))
      names+=" $soname"
    done < <(loaded "$target" "$bin")
    local built
    built=$(find "$build" -name "$p" -type f -perm -u+x | head -1)
    printf '%-20s %12s %12s   %d, %s:%s\n' "$p" "$(mib "$(stat -c %s "$bin")")" \
      "$(mib "$(stat -c %s "$built")")" "$count" "$(mib "$bytes")" "$names"
  done
  local total
  total=$(find "$stage" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
  echo "staged tree: $(find "$stage/lib" -type f | wc -l) libraries + ${#programs[@]} programs = $(mib "$total")" \
       "(aim <= 8 MiB, stretch 5 MiB)"
  # The floor of the tree: the libraries taken as they are from Debian's
  # binary packages (OpenSSL above all) and the programs themselves.
  local kept
  kept=$(find "$stage/lib" -type f \( -name 'libssl.so*' -o -name 'libcrypto.so*' -o -name 'libev.so*' \
           -o -name 'libjson-c.so*' -o -name 'libjpeg.so*' -o -name 'libmhash.so*' -o -name 'libb64.so*' \) \
           -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
  local ssl
  ssl=$(find "$stage/lib" -type f \( -name 'libssl.so*' -o -name 'libcrypto.so*' \) -printf '%s\n' |
          awk '{ s += $1 } END { print s + 0 }')
  echo "  of which Debian's binary packages: $(mib "$kept") (OpenSSL alone $(mib "$ssl"));" \
       "the lean FFmpeg, libcurl and zbar: $(mib "$((total - kept - $(find "$stage/bin" -type f -printf '%s\n' |
         awk '{ s += $1 } END { print s + 0 }')))")"
  rm -rf "$stage"
}

report host "$host_build"
report armhf "$arm_build"
