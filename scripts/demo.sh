#!/usr/bin/env bash
# The main job on a workstation: builds everything, starts the simulated RTOS
# and runs live_streamer against it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install_deps.sh"
"$top/scripts/build.sh"
build=${BUILD_DIR:-$top/build}
work=$(mktemp -d /tmp/kivo_demo_XXXXXX)
export KIVO_RTOS_SOCKET=$work/rtos.sock
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

"$build/sim/rtos/rtos_sim" --events "$work/events.jsonl" >"$work/rtos_sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S "$KIVO_RTOS_SOCKET" ] && break; sleep 0.1; done
echo "rtos_sim listening on $KIVO_RTOS_SOCKET (log: $work/rtos_sim.log)"
mkdir -p /tmp/SD0
"$build/streamer/live_streamer" rtmp://127.0.0.1/live/demo start &
streamer=$!
sleep 3
kill -TERM "$streamer" 2>/dev/null || true
status=0; wait "$streamer" || status=$?
echo "live_streamer exited with status $status; run log: /tmp/SD0/rtmp_live_0.log"
echo "RTOS events:"; "$build/sim/rtos/rtos_sim" ctl events
