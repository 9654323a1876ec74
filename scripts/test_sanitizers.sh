#!/usr/bin/env bash
# The suites again under sanitizers; any report fails the run.
#   address: ASan+UBSan build of everything, every unit and end-to-end test.
#   thread:  TSan build of the threaded modules' tests (framed buffer, frame
#            reader, stream source, network monitor, control session) and a
#            short publisher run.
# Usage: scripts/test_sanitizers.sh [address] [thread]   (default both)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(address thread)
jobs=$(nproc)
"$top/scripts/build_deps.sh" host

# Children report through their exit status; make every report count.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

for kind in "${kinds[@]}"; do
  build=$top/build-$kind
  echo "=== sanitizer: $kind ($build)"
  cmake -S "$top" -B "$build" -DKIVO_SANITIZE="$kind" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  case "$kind" in
    address)
      cmake --build "$build" -j"$jobs"
      # Against node-media-server and the ffmpeg tool's listen mode the
      # streamer runs the same code as against nginx: those cases run in the
      # main stage only.
      (cd "$build" && ctest --output-on-failure -j"$jobs" --timeout 600 -E '/(NodeMediaServer|FfmpegListen)( |$)')
      ;;
    thread)
      cmake --build "$build" -j"$jobs" --target \
        test_framed_buf test_frame_reader test_frame_parse test_stream_commands \
        test_stream_source_replay test_netstatus test_net_session e2e_publisher \
        live_streamer rtos_sim camera_ctl_sim fixtures
      (cd "$build" && ctest --output-on-failure -j"$jobs" --timeout 600 \
        -R '(FramedBuf|FrameReader|FrameParse|StreamCommands|Replay|Netstatus|PingGateway|RunCmdRead|Session\.|IpcWire|PublisherOn\.PublishesUntilStop[A-Za-z]*/Nginx)' )
      ;;
    *) echo "unknown sanitizer '$kind'" >&2; exit 2 ;;
  esac
done
