#!/usr/bin/env bash
# Cross-builds the programs, the simulators and the unit tests for 32-bit ARM
# (armhf) against the lean FFmpeg, libcurl and zbar of scripts/build_deps.sh,
# runs the unit tests under qemu-arm, stages the programs (cmake --install
# into <build>/staging) and checks that every library they load is in the
# staged tree or the camera's base system (tests/staging/test_staged_tree.sh).
#
#   scripts/cross_build_armhf.sh [--no-install] [--no-tests] [--programs] [-- ctest args...]
#
# --programs builds, stages and checks the programs and the simulators only
# (no unit tests): what scripts/camera_vm.sh needs.
#
# Build folder: $ARMHF_BUILD_DIR (default build-armhf). Installs what it needs
# on Debian 12: the armhf architecture, crossbuild-essential-armhf,
# qemu-user-static and the armhf libraries. An armhf -dev package that would
# remove its amd64 twin (libzbar-dev, libmhash-dev: not co-installable) is
# never installed: its .deb is downloaded and extracted into
# <build>/sysroot, which cmake/toolchain-armhf.cmake searches first.
# FFmpeg, libcurl and zbar are the lean builds (built for armhf when missing).
#
# Child programs (rtos_sim, camera_ctl_sim) started by a test are armhf too,
# so the kernel must hand ARM binaries to qemu. In order of preference:
#   1. a qemu-arm binfmt_misc handler is already registered: run as is;
#   2. a private binfmt_misc instance in a new user namespace (Linux >= 6.7):
#      register qemu-arm there only, nothing changes outside this run; the
#      tests also get a network namespace of their own with loopback up;
#   3. neither: ctest runs each test binary through qemu-arm; tests whose
#      children cannot start then fail, and the summary says so.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ARMHF_BUILD_DIR:-$top/build-armhf}
triplet=arm-linux-gnueabihf
jobs=${ARMHF_JOBS:-2}

do_install=1
do_tests=1
do_unit=1
ctest_extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --no-install) do_install=0 ;;
    --no-tests) do_tests=0 ;;
    --programs) do_tests=0; do_unit=0 ;;
    --) shift; ctest_extra=("$@"); break ;;
    -h|--help) sed -n '2,23p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
apt_get() { DEBIAN_FRONTEND=noninteractive $SUDO apt-get -y -q "$@"; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
step() { printf '\n=== %s (%ss)\n' "$*" "$SECONDS"; }

# Host tools and the armhf packages. Runtime libraries and Multi-Arch: same
# -dev packages are installed; the others go to the extracted folder.
HOST_PACKAGES=(crossbuild-essential-armhf qemu-user-static cmake make pkg-config util-linux file)
ARMHF_PACKAGES=(
  libssl-dev libev-dev libjson-c-dev libjpeg62-turbo-dev libb64-dev
  libgtest-dev libgmock-dev libstdc++6
  libmhash2
)
ARMHF_EXTRACT=(libmhash-dev)

install_packages() {
  step "packages"
  # Host side first: the normal build's packages (and the test tools the unit
  # tests call), so the checks below see the amd64 -dev packages in place.
  "$top/scripts/install_deps.sh"
  local updated=0
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $SUDO dpkg --add-architecture armhf
    apt_get update; updated=1
  fi
  local missing=()
  for p in "${HOST_PACKAGES[@]}"; do installed "$p" || missing+=("$p"); done
  for p in "${ARMHF_PACKAGES[@]}"; do installed "$p:armhf" || missing+=("$p:armhf"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  [ $updated -eq 1 ] || apt_get update
  # Never let an armhf package push out an amd64 one: check the plan first.
  local plan removals
  plan=$(apt-get install -s -q --no-install-recommends "${missing[@]}")
  removals=$(grep '^Remv' <<<"$plan" || true)
  if [ -n "$removals" ]; then
    echo "refusing: installing ${missing[*]} would remove:" >&2
    echo "$removals" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  apt_get install --no-install-recommends "${missing[@]}"
}

# Downloads the armhf .debs of ARMHF_EXTRACT (the candidate version, same as
# the installed runtime library) and extracts them into $build/sysroot.
make_sysroot() {
  step "sysroot"
  local debs=$build/debs sysroot=$build/sysroot
  mkdir -p "$debs"
  rm -rf "$sysroot"
  mkdir -p "$sysroot"
  for p in "${ARMHF_EXTRACT[@]}"; do
    local ver file
    ver=$(apt-cache policy "$p:armhf" | awk '/Candidate:/ {print $2}')
    if { [ -z "$ver" ] || [ "$ver" = "(none)" ]; } && [ $do_install -eq 1 ]; then
      apt_get update   # package lists older than the armhf architecture
      ver=$(apt-cache policy "$p:armhf" | awk '/Candidate:/ {print $2}')
    fi
    if [ -z "$ver" ] || [ "$ver" = "(none)" ]; then
      echo "no armhf candidate for $p (apt-get update?)" >&2
      exit 1
    fi
    file=$(ls "$debs/${p}_${ver//:/%3a}_armhf.deb" 2>/dev/null || true)
    if [ -z "$file" ]; then
      # apt-get download keeps the file in the current folder; as root it
      # warns that the download is not sandboxed, which is harmless here.
      (cd "$debs" && apt-get download -q "$p:armhf=$ver" 2>&1 | grep -v 'unsandboxed' || true)
      file=$(ls "$debs/${p}_${ver//:/%3a}_armhf.deb" 2>/dev/null || true)
      [ -n "$file" ] || { echo "download of $p:armhf=$ver failed" >&2; exit 1; }
    fi
    dpkg-deb -x "$file" "$sysroot"
  done
  local libdir=$sysroot/usr/lib/$triplet
  # .pc files: point the prefix at the extracted tree.
  if [ -d "$libdir/pkgconfig" ]; then
    sed -i "s|^prefix=/usr\$|prefix=$sysroot/usr|" "$libdir"/pkgconfig/*.pc
  fi
  # lib*.so links name a runtime library that lives in the multiarch folder
  # (installed as libmhash2:armhf): link to that one.
  local link target
  for link in "$libdir"/*.so; do
    [ -L "$link" ] || continue
    [ -e "$link" ] && continue
    target=$(readlink "$link")
    if [ -e "/usr/lib/$triplet/$target" ]; then
      ln -sfn "/usr/lib/$triplet/$target" "$link"
    else
      echo "missing armhf runtime library for $(basename "$link"): /usr/lib/$triplet/$target" >&2
      exit 1
    fi
  done
}

lean_deps() {
  step "lean FFmpeg, libcurl, zbar for armhf"
  "$top/scripts/build_deps.sh" armhf
}

# The camera's file system: the programs and the libraries outside the base.
stage_and_check() {
  step "staging"
  rm -rf "$build/staging"
  cmake --install "$build" --prefix "$build/staging" >"$build/install.log" || { cat "$build/install.log"; return 1; }
  du -sh --apparent-size "$build/staging" | sed 's/^/staged tree: /'
  step "staged tree test"
  "$top/tests/staging/test_staged_tree.sh" "$build/staging" /usr/lib/$triplet
}

configure_and_build() {
  step "configure"
  cmake -S "$top" -B "$build" -G "Unix Makefiles" \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-armhf.cmake" \
    -DKIVO_ARMHF_SYSROOT="$build/sysroot" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/configure.log" || { cat "$build/configure.log"; exit 1; }
  step "build: programs and simulators"
  make -C "$build" -j"$jobs" --no-print-directory \
    live_streamer preview_qr_scanner jpeg_qr_decoder rtos_sim camera_ctl_sim
  if [ $do_unit -eq 1 ]; then
    step "build: unit tests"
    make -C "$build/tests/unit" -j"$jobs" --no-print-directory
  fi
  # The 32-bit record layout checks must be compiled in, not skipped by the
  # pointer-size condition around them: the headers must expand to them, and
  # compile, for armhf.
  local expanded
  expanded=$(printf '#include "kivo_netfifo.h"\n#include "kivo_stream.h"\n' |
    ${triplet}-g++ -std=c++17 -E -I"$top/platform" -I"$top/streamer/stream_source" -x c++ -)
  for check in 'sizeof(KivoNetFifoEntry) == 28' 'sizeof(KivoNetFifoTrack) == 60' \
               'sizeof(KivoNetFifoMediaInfo) == 248' 'sizeof(KivoStreamFrame) == 40'; do
    grep -qF "$check" <<<"$expanded" || { echo "32-bit layout check missing: $check" >&2; exit 1; }
  done
  printf '#include "kivo_netfifo.h"\n#include "kivo_stream.h"\n' |
    ${triplet}-g++ -std=c++17 -fsyntax-only -I"$top/platform" -I"$top/streamer/stream_source" -x c++ -
  printf '#include "kivo_netfifo.h"\n' | ${triplet}-gcc -std=c11 -fsyntax-only -I"$top/platform" -x c -
  echo "32-bit record layouts hold (network FIFO entry 28, track 60, media info 248, stream frame 40)"
  local p
  for p in streamer/live_streamer qr/preview_scanner/preview_qr_scanner qr/jpeg_decoder/jpeg_qr_decoder \
           sim/rtos/rtos_sim sim/camera_ctl/camera_ctl_sim; do
    file -b "$build/$p" | grep -q 'ELF 32-bit LSB.*ARM' || { echo "$p is not an armhf binary" >&2; exit 1; }
  done
}

# The magic and mask of 32-bit little-endian ARM executables and shared
# objects (e_type 2 or 3, e_machine 40).
BINFMT_RULE=':kivo-qemu-arm:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

# Tests that cannot pass under qemu-arm user emulation, with the reason; they
# run on the camera and in the host suite. ctest skips them here.
QEMU_LIMITS=(
  # qemu-user turns the vfork clone behind posix_spawn into a fork, so an
  # exec failure in the child no longer reaches the caller: posix_spawnp of
  # a missing program returns 0 instead of ENOENT.
  RunCmdRead.ReadsAtMostSizeBytesWithoutAShell
)

run_tests() {
  local qemu mode exclude
  qemu=$(command -v qemu-arm-static || command -v qemu-arm)
  exclude="^($(IFS='|'; echo "${QEMU_LIMITS[*]//./\\.}"))\$"
  echo "not run under qemu-arm (emulation limits): ${QEMU_LIMITS[*]}"
  local ctest_cmd=(ctest --test-dir "$build/tests/unit" --output-on-failure -j"$jobs" --timeout 300
                   -E "$exclude" --output-junit "$build/unit-tests.xml" "${ctest_extra[@]}")
  # A small armhf probe: does exec() of an ARM binary work here?
  local probe=$build/exec_probe
  printf 'int main(void){return 42;}\n' | ${triplet}-gcc -x c - -o "$probe"
  set +e
  "$probe" 2>/dev/null; local rc=$?
  set -e
  if [ $rc -eq 42 ]; then
    mode="binfmt_misc handler of the system"
    step "unit tests under qemu-arm ($mode)"
    "${ctest_cmd[@]}"
    return
  fi
  # Private binfmt_misc in a new user namespace: only this process tree sees
  # the handler. Root there has no raw sockets in the machine's network
  # namespace, so the tests get their own, with loopback up (they reach
  # nothing else).
  local setup="mount -t binfmt_misc none /proc/sys/fs/binfmt_misc &&
               echo '$BINFMT_RULE:$qemu:F' > /proc/sys/fs/binfmt_misc/register &&
               ip link set lo up && '$probe'; test \$? -eq 42"
  local ns=(unshare --user --map-root-user --mount --net --fork)
  if "${ns[@]}" sh -c "$setup" >/dev/null 2>&1; then
    mode="private binfmt_misc in a user namespace"
    step "unit tests under qemu-arm ($mode)"
    local q=() a
    for a in "${ctest_cmd[@]}"; do q+=("$(printf '%q' "$a")"); done
    "${ns[@]}" bash -c "$setup && exec ${q[*]}"
    return
  fi
  mode="qemu-arm per test binary, no binfmt_misc: tests that start armhf children fail"
  step "unit tests under qemu-arm ($mode)"
  "${ctest_cmd[@]}"
}

host_build_intact() {
  step "host build check"
  local ok=1
  env -u PKG_CONFIG_LIBDIR -u PKG_CONFIG_PATH pkg-config --exists zbar || { echo "amd64 zbar pkg-config file missing" >&2; ok=0; }
  [ -f /usr/include/mhash.h ] || { echo "/usr/include/mhash.h missing" >&2; ok=0; }
  [ $ok -eq 1 ] && echo "amd64 zbar and mhash development files still in place"
  [ $ok -eq 1 ]
}

mkdir -p "$build"
[ $do_install -eq 1 ] && install_packages
make_sysroot
lean_deps
configure_and_build
status=0
stage_and_check || status=1
if [ $do_tests -eq 1 ]; then
  run_tests || status=$?
fi
host_build_intact || status=1
step "done, status $status"
exit $status
