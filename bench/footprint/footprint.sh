#!/usr/bin/env bash
# Footprint (not a test): for the host and for armhf, each program's binary
# size and the count and size of the shared libraries it loads outside the
# camera's base system (scripts/camera_base.txt), and the staged tree's
# total (`cmake --install` into a scratch folder: programs stripped, the
# libraries they load). The libraries are listed by the dynamic loader
# itself (ld.so --list; the armhf one under qemu-arm).
#
# Then, in the emulated camera (scripts/camera_vm.sh: 64 MiB ARM guest with
# the staged armhf tree), the guest's figures: peak RSS of each program, the
# lowest MemAvailable while live_streamer streams 1080p30 to nginx on the
# loopback, and live_streamer's CPU per published second against
# floor_publisher's (libavformat's FLV/RTMP output of the same packets with
# nothing else), both measured in the same guest. The guest is an emulated
# Cortex-A7: the ratio counts, not the seconds.
#
#   bench/footprint/footprint.sh [--no-guest] [HOST_BUILD] [ARMHF_BUILD]   (default build/ and build-armhf/)
# A build folder that does not exist is skipped (no armhf build: no guest).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
guest=1
[ "${1:-}" = --no-guest ] && { guest=0; shift; }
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

# The guest's figures (see the header).
guest_report() {
  local seconds=20 work port
  work=$(mktemp -d /tmp/kivo_footprint_guest_XXXXXX)
  . "$top/scripts/nginx_rtmp.sh"
  port=$(free_port 19450)
  nginx_rtmp_start "$work/nginx" "$port" || { echo "== guest: nginx did not start, skipped"; return; }
  echo "== guest (emulated camera: 64 MiB, Cortex-A7, staged armhf tree; $seconds s of 1080p30 + AAC)"
  ARMHF_BUILD_DIR=$arm_build BUILD_DIR=$host_build "$top/scripts/camera_vm.sh" stream --port "$port" \
    --key footprint --seconds "$seconds" --floor >"$work/stream.txt" 2>"$work/stream.err" || true
  ARMHF_BUILD_DIR=$arm_build "$top/scripts/camera_vm.sh" qr >"$work/qr.txt" 2>"$work/qr.err" || true
  nginx_rtmp_stop
  local f
  f() { sed -n "s/^$1: //p" "$work/$2.txt" | head -1; }
  awk -v ls="$(f live_streamer_peak_rss_kib stream)" -v fl="$(f floor_load_peak_rss_kib stream)" \
      -v rs="$(f rtos_sim_peak_rss_kib stream)" -v ma="$(f mem_available_min_kib stream)" \
      -v mt="$(f guest_mem_total_kib stream)" -v pq="$(f preview_qr_scanner_peak_rss_kib qr)" \
      -v jq="$(f jpeg_qr_decoder_peak_rss_kib qr)" -v lc="$(f live_streamer_publish_cpu_per_s stream)" \
      -v fc="$(f floor_publish_cpu_per_s stream)" -v codes="$(f codes stream)" -v st="$(f exit_status stream)" 'BEGIN {
    printf "peak RSS          live_streamer %6.1f MiB (aim <= 16), floor (FFmpeg + 8 MiB buffer) %5.1f MiB, above it %+.1f MiB\n", ls / 1024, fl / 1024, (ls - fl) / 1024
    printf "                  preview_qr_scanner %4.1f MiB (aim <= 8), jpeg_qr_decoder (12 MP) %5.1f MiB, rtos_sim %4.1f MiB\n", pq / 1024, jq / 1024, rs / 1024
    printf "MemAvailable      lowest %5.1f MiB while streaming (aim >= 8) of %5.1f MiB the kernel manages\n", ma / 1024, mt / 1024
    printf "CPU per second    live_streamer %.3f s, floor_publisher %.3f s: %.2fx the floor\n", lc, fc, (fc > 0 ? lc / fc : 0)
    printf "stream            exit status %s, codes %s\n", st, codes
  }'
  echo "  (guest logs and smaps: $work and the work folders named in $work/*.txt)"
}

report host "$host_build"
report armhf "$arm_build"
if [ $guest -eq 1 ] && [ -f "$arm_build/CMakeCache.txt" ]; then guest_report; fi
