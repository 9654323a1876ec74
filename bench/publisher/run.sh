#!/usr/bin/env bash
# Publisher benchmark (not a test): live_streamer against the ffmpeg tool, same
# content, same local nginx, one after the other. Needs root (it runs in a
# network namespace of its own so the fixed ports of the simulators are free).
# Usage: bench/publisher/run.sh [BUILD_DIR] [SECONDS] [TRACE_SECONDS] [LATENCY_SECONDS]
#   (default build/, 60 s of publishing, then 20 s under strace, then 60 s
#   of each publisher to rtmp_receiver for the latency; 0 skips those)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
seconds=${2:-60}
trace_seconds=${3:-20}
latency_seconds=${4:-60}
"$top/scripts/build_deps.sh" host  # the lean libraries the build links (no-op when cached)
cmake --build "$build" --target live_streamer rtos_sim camera_ctl_sim fixtures floor_publisher rtmp_receiver h264_feeder >/dev/null
exec unshare -n -m --propagation private bash -c '
  ip link set lo up
  mkdir -p /tmp/SD0 && mount -t tmpfs tmpfs /tmp/SD0
  exec python3 "$0" "$1" "$2" "$3" "$4"' "$top/bench/publisher/bench.py" "$build" "$seconds" "$trace_seconds" \
  "$latency_seconds"
