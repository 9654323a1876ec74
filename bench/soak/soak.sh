#!/usr/bin/env bash
# Soak run (not a test): live_streamer publishes to a local nginx for a long
# time through a link that drops every few minutes, while its RSS and open
# descriptors are sampled every 10 s. At the end it prints the samples, their
# growth per hour, the RTOS status codes seen and the recordings the server
# made, and the frame accounting: every video frame rtos_sim sent outside the
# drops must have reached the server once, in order and byte-exact; the frames
# lost per drop are counted. The figures are for a human to judge.
#
# The camera side (camera_ctl_sim, rtos_sim, live_streamer) runs in a network
# namespace joined by a veth pair to a gateway namespace running nginx; the
# drops take the camera's interface down and back up. live_streamer gets a
# private tmpfs on /tmp/SD0. Everything is removed on exit or Ctrl-C.
# Needs root.
#
# The churn mode (--churn N) has no timed drops: it restarts nginx N times,
# each time once live_streamer has reconnected (code 113) and published for
# 2 s, and samples live_streamer's anonymous memory and descriptors after
# each; it prints their growth per reconnection.
#
# Next to the summary, bench/soak/plot.py draws the samples (RSS,
# descriptors, frames lost per drop or restart) into soak.png in the work
# folder (python3-matplotlib).
#
# Usage: bench/soak/soak.sh [--build DIR] [--minutes N] [--drop-every S] [--drop-for S]
#                           [--hour] [--churn N] [--keep-recordings]
# --hour: 60 minutes with a drop every 5 minutes (later options override).
# Exit status: 0 when the run completed with live_streamer alive until it was
# told to stop and the frame accounting found no fault; 1 when live_streamer
# died or a frame outside the drops was lost, repeated, reordered or altered;
# 2 when the soak itself failed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build="$top/build"
minutes=30
drop_every=240
drop_for=20
keep_recordings=0
churn=0

usage() {
    echo "usage: $0 [--build DIR] [--minutes N] [--drop-every S] [--drop-for S] [--hour] [--churn N] [--keep-recordings]" >&2
    exit 2
}
need_int() {  # name value
    [[ $2 =~ ^[0-9]+$ ]] || { echo "soak: $1 wants a whole number, got '$2'" >&2; exit 2; }
}
while [[ $# -gt 0 ]]; do
    case $1 in
        --build) [[ $# -ge 2 ]] || usage; build=$2; shift 2 ;;
        --minutes) [[ $# -ge 2 ]] || usage; need_int "$1" "$2"; minutes=$2; shift 2 ;;
        --drop-every) [[ $# -ge 2 ]] || usage; need_int "$1" "$2"; drop_every=$2; shift 2 ;;
        --drop-for) [[ $# -ge 2 ]] || usage; need_int "$1" "$2"; drop_for=$2; shift 2 ;;
        --hour) minutes=60; drop_every=300; shift ;;
        --churn) [[ $# -ge 2 ]] || usage; need_int "$1" "$2"; churn=$2; drop_for=0; shift 2 ;;
        --keep-recordings) keep_recordings=1; shift ;;
        -h|--help) usage ;;
        *) echo "soak: unknown argument '$1'" >&2; usage ;;
    esac
done
(( minutes >= 1 )) || { echo "soak: --minutes must be at least 1" >&2; exit 2; }
(( drop_for == 0 || drop_every > drop_for )) || {
    echo "soak: --drop-every must be longer than --drop-for" >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || { echo "soak: needs root (network and mount namespaces)" >&2; exit 2; }
for p in ip unshare nginx python3 ss; do
    command -v "$p" >/dev/null || [[ -x /usr/sbin/$p ]] || { echo "soak: $p is missing" >&2; exit 2; }
done
[[ -f /usr/lib/nginx/modules/ngx_rtmp_module.so ]] || { echo "soak: nginx RTMP module is missing" >&2; exit 2; }
build=$(cd "$build" && pwd) || { echo "soak: no build directory $build" >&2; exit 2; }
"$top/scripts/build_deps.sh" host  # the lean libraries the build links (no-op when cached)
cmake --build "$build" --target live_streamer rtos_sim camera_ctl_sim frame_account fixtures >/dev/null ||
    { echo "soak: build failed" >&2; exit 2; }

# Names unique to this run: namespaces, and interfaces within IFNAMSIZ.
cam_ns="kivo-soak-$$-cam"
gw_ns="kivo-soak-$$-gw"
cam_if="ksc$$"
gw_if="ksg$$"
cam_addr=198.18.0.2
gw_addr=198.18.0.1
work=$(mktemp -d /tmp/kivo_soak.XXXXXX)
made_ns=()
py=

cleanup() {
    local rc=$? ns pids pid i
    trap - EXIT INT TERM
    if [[ -n $py ]] && kill -0 "$py" 2>/dev/null; then
        kill -TERM "$py" 2>/dev/null || true
        for i in $(seq 50); do kill -0 "$py" 2>/dev/null || break; sleep 0.2; done
        kill -KILL "$py" 2>/dev/null || true
    fi
    # Whatever still runs inside our own namespaces was started by this run.
    for ns in "${made_ns[@]}"; do
        pids=$(ip netns pids "$ns" 2>/dev/null || true)
        [[ -n $pids ]] || continue
        for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
        for i in $(seq 25); do
            [[ -n $(ip netns pids "$ns" 2>/dev/null || true) ]] || break
            sleep 0.2
        done
        for pid in $(ip netns pids "$ns" 2>/dev/null || true); do kill -KILL "$pid" 2>/dev/null || true; done
    done
    # Deleting a namespace takes its end of the veth pair, and so the pair, with it.
    for ns in "${made_ns[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
    if (( ! keep_recordings )) && [[ -d $work/nginx/rec ]]; then
        find "$work/nginx/rec" -name '*.flv' -delete 2>/dev/null || true
    fi
    echo "soak: logs kept in $work" >&2
    exit "$rc"
}
trap cleanup EXIT
# Ctrl-C or a kill: the Python helper stops live_streamer in order and still
# prints the summary of the samples taken so far.
forward() { if [[ -n $py ]]; then kill -"$1" "$py" 2>/dev/null || true; fi; }
trap 'forward INT' INT
trap 'forward TERM' TERM

step() { "$@" || { echo "soak: set-up step failed: $*" >&2; exit 2; }; }
step ip netns add "$cam_ns"; made_ns+=("$cam_ns")
step ip netns add "$gw_ns"; made_ns+=("$gw_ns")
step ip -n "$cam_ns" link set lo up
step ip -n "$gw_ns" link set lo up
step ip -n "$cam_ns" link add "$cam_if" type veth peer name "$gw_if" netns "$gw_ns"
step ip -n "$cam_ns" addr add "$cam_addr/24" dev "$cam_if"
step ip -n "$gw_ns" addr add "$gw_addr/24" dev "$gw_if"
step ip -n "$gw_ns" link set "$gw_if" up
step ip -n "$cam_ns" link set "$cam_if" up
step ip -n "$cam_ns" route add default via "$gw_addr"
# A lost gateway shows within a fraction of a second to the network check's
# ping, and a camera-sized send buffer makes a write stall within seconds of a
# drop (so each drop goes through stall, network check and reconnection).
step ip netns exec "$cam_ns" sysctl -q -w "net.ipv4.neigh.$cam_if.retrans_time_ms=100"
step ip netns exec "$cam_ns" sysctl -q -w "net.ipv4.tcp_wmem=4096 16384 65536"
[[ -d /tmp/SD0 ]] || step mkdir -p /tmp/SD0  # mount point of live_streamer's private tmpfs

python3 "$here/soak.py" --build "$build" --work "$work" --minutes "$minutes" \
    --drop-every "$drop_every" --drop-for "$drop_for" --churn "$churn" \
    --cam-ns "$cam_ns" --gw-ns "$gw_ns" --cam-if "$cam_if" --cam-addr "$cam_addr" --gw-addr "$gw_addr" &
py=$!
rc=0
while :; do
    wait "$py" && rc=0 || rc=$?
    kill -0 "$py" 2>/dev/null || break  # a trapped signal interrupted the wait
done
py=
exit "$rc"
