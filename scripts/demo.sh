#!/usr/bin/env bash
# The main job on a workstation: builds everything, generates the fixture
# streams, starts a local nginx RTMP server (127.0.0.1 only, recording what it
# receives), the camera control simulator and the simulated RTOS replaying a
# 1080p30 H.264 + AAC stream, then runs
#   live_streamer rtmp://127.0.0.1:PORT/live/<key> start
# for DEMO_SECONDS (default 20) or until Ctrl-C, stops it with SIGTERM and
# prints what the server received. Every process it starts is stopped on exit.
# With --tls the same runs over RTMPS: nginx's stream module terminates TLS on
# DEMO_TLS_PORT (default 1936) with a certificate for 127.0.0.1 from a CA made
# for the demo with openssl, and live_streamer, given that CA through
# LIVE_STREAMER_CA_BUNDLE, publishes to rtmps://127.0.0.1:DEMO_TLS_PORT/...
# Settings (environment): BUILD_DIR, DEMO_SECONDS, DEMO_PORT (default 1935),
# DEMO_TLS_PORT, DEMO_KEY (default demo).
set -euo pipefail
tls=0
for arg in "$@"; do
    case $arg in
    --tls) tls=1 ;;
    *) echo "usage: $0 [--tls]" >&2; exit 2 ;;
    esac
done
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install_deps.sh"
"$top/scripts/build.sh"
build=${BUILD_DIR:-$top/build}
cmake --build "$build" --target fixtures >/dev/null

seconds=${DEMO_SECONDS:-20}
port=${DEMO_PORT:-1935}
tls_port=${DEMO_TLS_PORT:-1936}
key=${DEMO_KEY:-demo}
video=$build/fixtures/video_1920x1080_30.h264
audio=$build/fixtures/audio_48k_stereo.aac
work=$(mktemp -d /tmp/kivo_demo_XXXXXX)
export KIVO_RTOS_SOCKET=$work/rtos.sock

pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'echo; echo "interrupted"' INT

# port_busy, port_wait and nginx's configuration.
. "$top/scripts/nginx_rtmp.sh"

busy_check=("$port" 7878)
[ "$tls" = 1 ] && busy_check+=("$tls_port")
for p in "${busy_check[@]}"; do
    if port_busy "$p"; then
        echo "demo: TCP port $p on this machine is already in use; set DEMO_PORT/DEMO_TLS_PORT or stop what uses it" >&2
        exit 1
    fi
done

# nginx with the RTMP module, loopback only, recording every publish.
url=rtmp://127.0.0.1:$port/live
if [ "$tls" = 1 ]; then
    # A CA of the demo's own and a certificate for 127.0.0.1 that it signs.
    tlsdir=$work/tls
    mkdir -p "$tlsdir"
    ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    openssl req -x509 "${ec[@]}" -keyout "$tlsdir/ca.key" -out "$tlsdir/ca.pem" -days 2 \
        -subj "/CN=kivo demo CA" 2>/dev/null
    openssl req "${ec[@]}" -keyout "$tlsdir/server.key" -out "$tlsdir/server.csr" -subj "/CN=kivo demo server" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$tlsdir/server.ext"
    openssl x509 -req -in "$tlsdir/server.csr" -CA "$tlsdir/ca.pem" -CAkey "$tlsdir/ca.key" -CAcreateserial \
        -out "$tlsdir/server.pem" -days 2 -extfile "$tlsdir/server.ext" 2>/dev/null
    export LIVE_STREAMER_CA_BUNDLE=$tlsdir/ca.pem
    url=rtmps://127.0.0.1:$tls_port/live
    NGINX_RTMP_RECORD_UNIQUE=1 nginx_rtmp_conf "$work/nginx" "$port" "$tls_port" "$tlsdir/server.pem" "$tlsdir/server.key"
else
    NGINX_RTMP_RECORD_UNIQUE=1 nginx_rtmp_conf "$work/nginx" "$port"
fi
# Each helper runs in a session of its own: Ctrl-C reaches only this script,
# which then stops live_streamer the orderly way and the helpers after it.
setsid nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" >"$work/nginx/stdout.log" 2>&1 &
pids+=($!)
port_wait "$port" || { echo "demo: nginx did not start (see $work/nginx/error.log)" >&2; exit 1; }
echo "nginx RTMP server on 127.0.0.1:$port, recording into $work/nginx/rec"
if [ "$tls" = 1 ]; then
    port_wait "$tls_port" || { echo "demo: nginx's TLS front did not start (see $work/nginx/error.log)" >&2; exit 1; }
    echo "TLS front on 127.0.0.1:$tls_port (certificate for 127.0.0.1 from the demo CA $LIVE_STREAMER_CA_BUNDLE)"
fi

setsid "$build/sim/camera_ctl/camera_ctl_sim" >"$work/camera_ctl_sim.log" 2>&1 &
pids+=($!)
port_wait 7878 || { echo "demo: camera_ctl_sim did not start (see $work/camera_ctl_sim.log)" >&2; exit 1; }

setsid "$build/sim/rtos/rtos_sim" --events "$work/events.jsonl" --video "$video" --audio "$audio" --loop \
    >"$work/rtos_sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S "$KIVO_RTOS_SOCKET" ] && break; sleep 0.1; done
[ -S "$KIVO_RTOS_SOCKET" ] || { echo "demo: rtos_sim did not start (see $work/rtos_sim.log)" >&2; exit 1; }
echo "rtos_sim replaying $(basename "$video") + $(basename "$audio")"

mkdir -p /tmp/SD0
setsid "$build/streamer/live_streamer" "$url/$key" start \
    >"$work/live_streamer.out" 2>"$work/live_streamer.err" &
streamer=$!
pids+=($streamer)
echo "live_streamer publishing to $url/**** for $seconds s (Ctrl-C stops earlier)"
for _ in $(seq "$seconds"); do
    kill -0 "$streamer" 2>/dev/null || break
    sleep 1 || break
done
kill -TERM "$streamer" 2>/dev/null || true
status=0
wait "$streamer" || status=$?
trap - INT

# nginx closes its recordings on a graceful stop.
kill -QUIT "${pids[0]}" 2>/dev/null || true
wait "${pids[0]}" 2>/dev/null || true

echo
echo "=== summary ==="
echo "live_streamer exit status: $status"
codes=$(grep -o '"code":[0-9]*' "$work/events.jsonl" 2>/dev/null | cut -d: -f2 | tr '\n' ' ' || true)
echo "RTOS status codes received: ${codes:-none}"
if [ "$tls" = 1 ]; then
    tls_failures=$(grep -c '^rtmps: TLS with' /tmp/SD0/rtmp_live_0.log 2>/dev/null || true)
    echo "over RTMPS (TLS verified against the demo CA); failed TLS opens in the run log: ${tls_failures:-0}"
fi
rec=$(ls -t "$work"/nginx/rec/*.flv 2>/dev/null | head -1 || true)
if [ -z "$rec" ]; then
    echo "the server recorded nothing"
else
    echo "recording: $rec ($(stat -c %s "$rec") bytes)"
    # The recording carries stream time, from 0 at the first packet (audio
    # or video): the span is measured from the first to the last video packet.
    span=$(ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 "$rec" |
        awk 'NR == 1 { first = $1 } { last = $1 } END { if (NR) printf "%.2f %.2f %.2f", last - first, first, last }')
    set -- $span
    echo "video span: ${1:-0} s (timestamps ${2:-?} s to ${3:-?} s)"
    ffprobe -v error -count_packets \
        -show_entries stream=index,codec_type,codec_name,width,height,sample_rate,channels,nb_read_packets \
        -of compact=p=0 "$rec" | sed 's/^/stream: /'
    sheet=$work/contact_sheet.png
    # Twelve frames spread over what was received, four by three.
    rate=$(awk -v s="${1:-0}" 'BEGIN { printf "%.4f", (s > 1 ? 12 / s : 1) }')
    if ffmpeg -nostdin -v error -y -i "$rec" -vf "fps=$rate,scale=384:-2,tile=4x3" -frames:v 1 "$sheet"; then
        echo "contact sheet of received frames: $sheet"
    fi
fi
echo "run log: /tmp/SD0/rtmp_live_0.log"
echo "work directory (logs, events, recording): $work"
