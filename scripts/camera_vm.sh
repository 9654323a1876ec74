#!/usr/bin/env bash
# The emulated camera: a 32-bit ARM guest (qemu-system-arm, `virt` machine,
# Cortex-A7, 64 MiB) booting Debian's armmp kernel from an initramfs that
# holds only the camera's base (glibc, libstdc++, libgcc and the loader, from
# Debian's armhf packages), busybox-static and the kernel modules for
# virtio-mmio networking and 9p. A read-only 9p folder brings the staged tree
# exactly as `cmake --install` makes it, the armhf simulators, the fixtures
# and the pictures; a second one takes the results back. The guest's network
# is qemu's user-mode network with restrict=on: it reaches nothing but the
# forwarded address 10.0.2.100:PORT, which leads to 127.0.0.1:PORT of the
# network namespace this script runs in.
#
#   scripts/camera_vm.sh stream --port P --key KEY --seconds S [--rtmps [--ca FILE]] [--floor]
#                               [--publish-wait S] [--memory MIB]
#       rtos_sim replays the 1080p30 fixture with AAC, camera_ctl_sim runs,
#       the staged live_streamer publishes to rtmp://10.0.2.100:P/live/KEY
#       (the server on 127.0.0.1:P) and gets SIGTERM after S seconds of
#       publishing (it waits --publish-wait seconds, default 120, for code
#       5). With --rtmps it publishes to rtmps://10.0.2.100:P/... and
#       trusts the staged tree's CA bundle: the tree's own, or FILE with
#       --ca (as `KIVO_CA_BUNDLE=FILE cmake --install` makes it);
#       LIVE_STREAMER_CA_BUNDLE is unset and the guest has no /etc/ssl, as
#       on a camera. With --floor the guest then runs the publisher
#       benchmark's floor_publisher (stream key KEY-floor) for S seconds:
#       CPU per published second of both on the same emulated Cortex-A7.
#   scripts/camera_vm.sh qr [--memory MIB]
#       preview_qr_scanner finds a signed code that rtos_sim shows in the
#       preview, then jpeg_qr_decoder reads a 12 MP JPEG.
#
# Prints one "name: value" line per figure (boot_s, exit_status, codes,
# code5_after_s, live_streamer_peak_rss_kib, live_streamer_cpu_s,
# mem_available_min_kib... or the QR checks and peak RSS of each program);
# the guest's logs and /proc/PID/smaps stay in the work folder it names.
# Exit status 0 when the guest ran its mode to the end.
#
# Inputs: the staged armhf tree and simulators of scripts/cross_build_armhf.sh
# (built with --programs when missing), and Debian 12's linux-image-armmp,
# busybox-static, libc6, libstdc++6 and libgcc-s1 for armhf, fetched as
# binary packages through a private apt configuration (the machine's is left
# alone) and cached in $KIVO_DEPS_CACHE/camera (default
# /var/cache/kivo-deps/camera). Installs qemu-system-arm, socat and cpio when
# missing. Settings: ARMHF_BUILD_DIR, BUILD_DIR (the host build, for the
# fixtures), KIVO_DEPS_MIRROR, CAMERA_VM_WORK (work folder, default a new one
# under /tmp).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cache=${KIVO_DEPS_CACHE:-/var/cache/kivo-deps}/camera
armhf_build=${ARMHF_BUILD_DIR:-$top/build-armhf}
host_build=${BUILD_DIR:-$top/build}
. "$top/scripts/debian_archive.sh"  # mirror, SUITES, private_apt_sources
BASE_PACKAGES=(busybox-static libc6 libstdc++6 libgcc-s1)
KERNEL_META=linux-image-armmp
# Loaded in this order: virtio-mmio transport, the network card, 9p.
MODULES=(virtio_mmio failover net_failover virtio_net netfs fscache 9pnet 9pnet_virtio 9p)
GUEST_ADDR=10.0.2.100  # the address in the guest that leads to the host's loopback

die() { echo "camera_vm: $*" >&2; exit 1; }
usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d'; exit 2; }

mode=${1:-}
[ -n "$mode" ] || usage
shift
port="" key="" seconds="" rtmps=0 ca="" memory=64 floor=0 publish_wait=120
while [ $# -gt 0 ]; do
  case $1 in
    --port) port=$2; shift ;;
    --key) key=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --rtmps) rtmps=1 ;;
    --floor) floor=1 ;;
    --publish-wait) publish_wait=$2; shift ;;
    --ca) ca=$2; shift ;;
    --memory) memory=$2; shift ;;
    -h|--help) usage ;;
    *) die "unknown option $1" ;;
  esac
  shift
done
case $mode in
  stream)
    [[ $port =~ ^[0-9]+$ && -n $key && $seconds =~ ^[0-9]+$ ]] ||
      die "stream needs --port P --key KEY --seconds S"
    [ -z "$ca" ] || [ -f "$ca" ] || die "--ca $ca: no such file"
    [[ $publish_wait =~ ^[0-9]+$ ]] || die "--publish-wait takes seconds"
    ;;
  qr) ;;
  *) usage ;;
esac

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
step() { printf '%s\n' "-- $*" >&2; }

# --- host tools -----------------------------------------------------------
host_tools() {
  local missing=() p
  for p in qemu-system-arm socat cpio; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  step "installing ${missing[*]}"
  $SUDO apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
}

# --- the guest's Debian packages ------------------------------------------
# A private apt configuration for binary armhf packages, beside the deb-src
# one of scripts/build_deps.sh (a folder of its own, so neither rewrites the
# other's lists), with an empty dpkg status: nothing is installed, only
# downloaded.
apt_dir=$cache/apt
apt_opts=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o "Dir::Etc::sourceparts=$apt_dir/sources.list.d"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
          -o "Dir::State::status=$apt_dir/status" -o "APT::Architecture=armhf" -o "APT::Architectures::=armhf")

fetch_packages() {
  private_apt_sources "$apt_dir" deb "*Packages*" armhf
  mkdir -p "$cache/debs"
  : >>"$apt_dir/status"
  if ! compgen -G "$apt_dir/lists/*Packages*" >/dev/null; then
    step "armhf package lists"
    apt-get "${apt_opts[@]}" update >"$cache/apt-update.log" 2>&1 || true
    compgen -G "$apt_dir/lists/*Packages*" >/dev/null ||
      die "no armhf package lists from $mirror (see $cache/apt-update.log)"
  fi
  kernel_pkg=$(apt-cache "${apt_opts[@]}" depends "$KERNEL_META" 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9].*-armmp\)$/\1/p' | head -1)
  [ -n "$kernel_pkg" ] || die "$KERNEL_META: no kernel package in the armhf lists (delete $apt_dir/lists to refetch)"
  local p ver file
  DEBS=()
  for p in "$kernel_pkg" "${BASE_PACKAGES[@]}"; do
    ver=$(apt-cache "${apt_opts[@]}" policy "$p" | awk '/Candidate:/ {print $2}')
    [ -n "$ver" ] && [ "$ver" != "(none)" ] || die "$p: not in the armhf lists"
    file=$cache/debs/${p}_${ver//:/%3a}_armhf.deb
    if [ ! -f "$file" ]; then
      step "downloading $p $ver (armhf)"
      (cd "$cache/debs" && apt-get "${apt_opts[@]}" download -q "$p=$ver" 2>&1 | grep -v unsandboxed || true)
      [ -f "$file" ] || die "download of $p:armhf=$ver failed"
    fi
    DEBS+=("$file")
  done
  kernel_ver=${kernel_pkg#linux-image-}
}

# The kernel and its modules, extracted once per kernel package.
extract_kernel() {
  kdir=$cache/kernel-$kernel_ver
  [ -f "$kdir/.complete" ] && return 0
  rm -rf "$kdir" "$kdir.tmp"
  mkdir -p "$kdir.tmp/x" "$kdir.tmp/modules"
  dpkg-deb -x "${DEBS[0]}" "$kdir.tmp/x"
  cp "$kdir.tmp/x/boot/vmlinuz-$kernel_ver" "$kdir.tmp/vmlinuz"
  local m f
  for m in "${MODULES[@]}"; do
    f=$(find "$kdir.tmp/x/lib/modules/$kernel_ver" -name "$m.ko" | head -1)
    [ -n "$f" ] || die "module $m.ko is not in $kernel_pkg"
    cp "$f" "$kdir.tmp/modules/"
  done
  rm -rf "$kdir.tmp/x"
  touch "$kdir.tmp/.complete"
  mv "$kdir.tmp" "$kdir"
}

# --- the guest's root file system -----------------------------------------
# Only the base's shared libraries (no gconv modules, no documentation), the
# busybox binary, the modules, /init and what a camera's /etc holds.
make_initramfs() {
  local root=$work/root x=$work/debs
  rm -rf "$root" "$x"
  mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,lib/modules,proc,sys,dev,tmp,cam,out,etc,root}
  local d
  for d in "${DEBS[@]:1}"; do
    rm -rf "$x"
    mkdir -p "$x"
    dpkg-deb -x "$d" "$x"
    case $(basename "$d") in
      busybox-static_*) cp "$x/bin/busybox" "$root/bin/busybox" ;;
      *)
        # The loader, and lib*.so* of lib/ and usr/lib/ (multiarch folders).
        local dirs=()
        [ -d "$x/lib" ] && dirs+=(lib)
        [ -d "$x/usr/lib" ] && dirs+=(usr/lib)
        (cd "$x" && find "${dirs[@]}" -maxdepth 2 \( -name 'lib*.so*' -o -name 'ld-linux*' \) \
           -not -path '*/gconv/*' | cpio -pdm --quiet "$root")
        ;;
    esac
  done
  rm -rf "$x"
  [ -e "$root/lib/ld-linux-armhf.so.3" ] || die "the armhf loader is missing from libc6"
  cp "$kdir"/modules/*.ko "$root/lib/modules/"
  cat >"$root/etc/passwd" <<'EOF'
root:x:0:0:root:/root:/bin/sh
EOF
  echo "root:x:0:" >"$root/etc/group"
  printf '127.0.0.1\tlocalhost\n' >"$root/etc/hosts"
  echo "camera" >"$root/etc/hostname"
  printf 'hosts: files dns\n' >"$root/etc/nsswitch.conf"
  # A 64 MiB system without swap: the kernel's watermark boost (8 MiB here
  # after the first fragmentation event, and nothing kswapd could reclaim to
  # lower it again) made the OOM killer end programs with 8 to 14 MiB free.
  printf 'vm.watermark_boost_factor = 0\n' >"$root/etc/sysctl.conf"
  cat >"$root/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs -o mode=1777 tmp /tmp
sysctl -q -p /etc/sysctl.conf
for m in ${MODULES[*]}; do insmod /lib/modules/\$m.ko || echo "init: insmod \$m failed"; done
hostname camera
ifconfig lo 127.0.0.1 up
ifconfig eth0 10.0.2.15 netmask 255.255.255.0 up
route add default gw 10.0.2.2
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose cam /cam || echo "init: /cam not mounted"
mount -t 9p -o trans=virtio,version=9p2000.L out /out || echo "init: /out not mounted"
echo booted >/out/booted
sh /cam/camera_guest.sh >/out/guest.log 2>&1
sync
poweroff -f
EOF
  chmod 755 "$root/init"
  (cd "$root" && find . | cpio -o -H newc --quiet) >"$work/initramfs.cpio"
}

# --- what the 9p folder brings --------------------------------------------
link_or_copy() { cp -l "$1" "$2" 2>/dev/null || cp "$1" "$2"; }

armhf_tree() {
  local staging=$armhf_build/staging
  if [ ! -x "$staging/bin/live_streamer" ] || [ ! -x "$armhf_build/sim/rtos/rtos_sim" ] ||
     [ ! -x "$armhf_build/sim/camera_ctl/camera_ctl_sim" ]; then
    step "building the staged armhf tree (scripts/cross_build_armhf.sh --programs)"
    ARMHF_BUILD_DIR=$armhf_build "$top/scripts/cross_build_armhf.sh" --programs >"$work/cross_build.log" 2>&1 ||
      { tail -20 "$work/cross_build.log" >&2; die "the armhf build failed (see $work/cross_build.log)"; }
  fi
  if [ $floor -eq 1 ]; then
    make -C "$armhf_build" --no-print-directory floor_publisher >"$work/floor_build.log" 2>&1 ||
      die "building floor_publisher for armhf failed (see $work/floor_build.log)"
  fi
}

fixtures() {
  fx=$host_build/fixtures
  if [ ! -f "$fx/video_1920x1080_30.h264" ] || [ ! -f "$fx/audio_48k_stereo.aac" ]; then
    fx=$cache/fixtures
    [ -f "$fx/video_1920x1080_30.h264" ] && [ -f "$fx/audio_48k_stereo.aac" ] ||
      { step "fixtures (scripts/make_fixtures.sh)"; "$top/scripts/make_fixtures.sh" "$fx" >"$work/fixtures.log" 2>&1 ||
        die "fixtures failed (see $work/fixtures.log)"; }
  fi
}

# The simulators with every library they load outside the base, as a small
# tree of their own (bin/, lib/), made by the same staging script.
sim_tree() {
  local s=$share/sim triplet=arm-linux-gnueabihf
  mkdir -p "$s/bin"
  cp "$armhf_build/sim/rtos/rtos_sim" "$armhf_build/sim/camera_ctl/camera_ctl_sim" "$s/bin/"
  bash "$top/scripts/stage_libs.sh" "$s" $triplet-strip "$armhf_build/sysroot/usr/lib/$triplet" \
    /usr/lib/$triplet /lib/$triplet >"$work/stage_sims.log" ||
    die "staging the simulators failed (see $work/stage_sims.log)"
  local p
  for p in "$s"/bin/*; do patchelf --set-rpath '$ORIGIN/../lib' "$p"; done
}

qr_inputs() {
  local q=$share/qr
  mkdir -p "$q"
  python3 "$top/scripts/make_qr_code.py" --new-key-table "$q/keys.bin" >/dev/null
  local code
  code=$(python3 "$top/scripts/make_qr_code.py" --key-table "$q/keys.bin" --ak 17 --ssid camnet \
    --pwd wifi-pass --res 1080P --rate 2M --url rtmp://10.0.2.100/live/camnet)
  # As a PGM: rtos_sim converts other formats with the ffmpeg tool, which
  # the camera does not have.
  qrencode -s 3 -m 4 -o "$work/preview_code.png" "$code"
  convert "$work/preview_code.png" -colorspace Gray -depth 8 "pgm:$q/preview_code.pgm"
  printf '%s' "<mode>sta</mode>
<ipaddress>192.168.31.199</ipaddress>
<gateway>192.168.31.1</gateway>
<ssid>camnet</ssid>
<psk>wifi-pass</psk>
<resolution>1080P</resolution>
<rate>2M</rate>
<rtmpurl>rtmp://10.0.2.100/live/camnet</rtmpurl>
" >"$q/preview.conf"
  local text='{"SSID":"homenet","pwd":"hunter22","name":"cam1","resolution":"1080P","rate":"3M","retry":"2","rtmpurl":"rtmp://127.0.0.1/live/key1"}'
  qrencode -s 12 -m 4 --foreground=000000 --background=C0D8F0 -o "$work/photo_code.png" "$text"
  convert "$work/photo_code.png" -background '#C0D8F0' -gravity center -extent 4000x3000 -type TrueColor \
    -quality 90 "$q/photo_12mp.jpg"
  printf '%s' "<mode>sta</mode>
<ipaddress>192.168.31.199</ipaddress>
<gateway>192.168.31.1</gateway>
<ssid>homenet</ssid>
<psk>hunter22</psk>
<name>cam1</name>
<resolution>1080P</resolution>
<rate>3M</rate>
<retry>2</retry>
<rtmpurl>rtmp://127.0.0.1/live/key1</rtmpurl>
" >"$q/jpeg.conf"
}

make_share() {
  share=$work/share
  rm -rf "$share"
  mkdir -p "$share/tree" "$share/fixtures" "$work/out"
  cp -a "$armhf_build/staging/." "$share/tree/"
  if [ -n "$ca" ]; then
    # As `KIVO_CA_BUNDLE=FILE cmake --install` would have made the tree.
    cp "$ca" "$share/tree/share/kivo/ca-certificates.crt"
  fi
  sim_tree
  cp "$top/scripts/camera_guest.sh" "$share/"
  local url floor_url=""
  if [ $floor -eq 1 ]; then
    mkdir -p "$share/bench/bin"
    cp "$armhf_build/bench/publisher/floor_publisher" "$share/bench/bin/"
    arm-linux-gnueabihf-strip "$share/bench/bin/floor_publisher"
    # It loads the staged tree's FFmpeg.
    patchelf --set-rpath '$ORIGIN/../../tree/lib' "$share/bench/bin/floor_publisher"
    ffmpeg -nostdin -v error -y -i "$fx/video_1920x1080_30.h264" -i "$fx/audio_48k_stereo.aac" -c copy -t 12 \
      "$share/fixtures/source.flv"
    floor_url=rtmp://$GUEST_ADDR:$port/live/$key-floor
  fi
  if [ "$mode" = stream ]; then
    link_or_copy "$fx/video_1920x1080_30.h264" "$share/fixtures/video.h264"
    link_or_copy "$fx/audio_48k_stereo.aac" "$share/fixtures/audio.aac"
    url=rtmp://$GUEST_ADDR:$port/live/$key
    [ $rtmps -eq 1 ] && url=rtmps://$GUEST_ADDR:$port/live/$key
  else
    qr_inputs
  fi
  {
    echo "MODE=$mode"
    echo "URL='${url:-}'"
    echo "SECONDS_TO_STREAM=${seconds:-0}"
    echo "PUBLISH_WAIT=$((publish_wait * 10))"
    echo "FLOOR_URL='$floor_url'"
  } >"$share/run.env"
}

# --- run ------------------------------------------------------------------
run_guest() {
  local out=$work/out netdev timeout_s
  rm -rf "$out"
  mkdir -p "$out"
  netdev="user,id=n0,restrict=on"
  if [ -n "$port" ]; then
    # One socat per connection the guest makes (reconnections included).
    netdev+=",guestfwd=tcp:$GUEST_ADDR:$port-cmd:socat - TCP:127.0.0.1:$port"
  fi
  timeout_s=$(( ${seconds:-0} + publish_wait + 120 ))
  local t0 t1
  t0=$(date +%s.%N)
  timeout "$timeout_s" qemu-system-arm -M virt -cpu cortex-a7 -m "${memory}M" -smp 1 \
    -nographic -no-reboot -monitor none -serial "file:$work/console.log" \
    -kernel "$kdir/vmlinuz" -initrd "$work/initramfs.cpio" \
    -append "console=ttyAMA0 quiet loglevel=3 panic=-1" \
    -netdev "$netdev" -device virtio-net-device,netdev=n0 \
    -fsdev "local,id=cam,path=$share,security_model=none,readonly=on" -device virtio-9p-device,fsdev=cam,mount_tag=cam \
    -fsdev "local,id=out,path=$out,security_model=none" -device virtio-9p-device,fsdev=out,mount_tag=out \
    </dev/null >"$work/qemu.log" 2>&1 &
  local qpid=$!
  while kill -0 "$qpid" 2>/dev/null && [ ! -f "$out/booted" ]; do sleep 0.1; done
  t1=$(date +%s.%N)
  local rc=0
  wait "$qpid" || rc=$?
  # What was made for the guest goes; its logs and results stay.
  rm -rf "$work/share" "$work/root" "$work/initramfs.cpio"
  [ -f "$out/booted" ] || { tail -30 "$work/console.log" >&2; die "the guest did not boot (qemu status $rc; console: $work/console.log)"; }
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "boot_s: %.1f\n", b - a }'
  [ -f "$out/figures.txt" ] && cat "$out/figures.txt"
  [ $rc -eq 0 ] || echo "qemu_status: $rc"
  echo "work: $work"
  [ -f "$out/done" ] && ! grep -q '^error:' "$out/figures.txt"
}

work=${CAMERA_VM_WORK:-$(mktemp -d /tmp/kivo_camera_XXXXXX)}
mkdir -p "$work"
host_tools
mkdir -p "$cache"
# One fetch at a time per cache: another clone waits, then finds the files.
exec 9>"$cache/.lock"
flock 9
fetch_packages
extract_kernel
flock -u 9
armhf_tree
[ "$mode" = stream ] && fixtures
make_initramfs
make_share
step "booting the emulated camera (${memory} MiB, $mode)"
run_guest
