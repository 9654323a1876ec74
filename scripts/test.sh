#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, runs every test.
# Run as root: the end-to-end tests use mount and network namespaces.
# Stages (all by default; choose with KIVO_TEST_STAGES="main system asan tsan fuzz armhf camera"):
#   main   normal build, every unit and end-to-end test
#   system build against Debian's FFmpeg, libcurl and zbar (-DKIVO_DEPS=system,
#          build-system/), the unit tests
#   asan   the same under ASan+UBSan
#   tsan   the threaded modules' tests and a short publisher run under TSan
#   fuzz   every fuzz target for a few seconds (scripts/fuzz.sh for longer runs)
#   armhf  cross-build for 32-bit ARM and the unit tests under qemu-arm
#   camera the staged armhf tree in the emulated camera (scripts/camera_vm.sh,
#          64 MiB ARM guest): 20 s of 1080p30 to nginx, rtmps, both QR readers
# Every stage runs even when an earlier one failed; the exit status is 0 only
# when all passed.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
stages=${KIVO_TEST_STAGES:-main system asan tsan fuzz armhf camera}

"$top/scripts/install_deps.sh" || exit 1
"$top/scripts/install_node_media_server.sh" || exit 1

failed=()
run_stage() {
  local name=$1; shift
  echo
  echo "########## stage $name"
  local t0=$SECONDS
  if "$@"; then
    echo "########## stage $name passed ($((SECONDS - t0)) s)"
  else
    echo "########## stage $name FAILED ($((SECONDS - t0)) s)"
    failed+=("$name")
  fi
}

main_stage() {
  "$top/scripts/build.sh" && (cd "${BUILD_DIR:-$top/build}" && ctest --output-on-failure -j"$(nproc)" --timeout 600)
}

# The other builds use the lean libraries; this one keeps the code building
# and its unit tests passing against Debian's packages.
system_stage() {
  local build=$top/build-system
  cmake -S "$top" -B "$build" -G "Unix Makefiles" -DKIVO_DEPS=system -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
    make -C "$build" -j"$(nproc)" --no-print-directory \
      live_streamer preview_qr_scanner jpeg_qr_decoder rtos_sim camera_ctl_sim &&
    make -C "$build/tests/unit" -j"$(nproc)" --no-print-directory &&
    ctest --test-dir "$build/tests/unit" --output-on-failure -j"$(nproc)" --timeout 600
}

for s in $stages; do
  case "$s" in
    main)  run_stage main main_stage ;;
    system) run_stage system system_stage ;;
    asan)  run_stage asan "$top/scripts/test_sanitizers.sh" address ;;
    tsan)  run_stage tsan "$top/scripts/test_sanitizers.sh" thread ;;
    fuzz)  run_stage fuzz "$top/scripts/fuzz.sh" --seconds 8 ;;
    armhf) run_stage armhf "$top/scripts/cross_build_armhf.sh" ;;
    camera) run_stage camera "$top/tests/camera/test_camera.sh" ;;
    *) echo "unknown stage '$s'"; failed+=("$s") ;;
  esac
done

echo
if [ ${#failed[@]} -eq 0 ]; then
  echo "all stages passed: $stages"
  exit 0
fi
echo "FAILED stages: ${failed[*]}"
exit 1
