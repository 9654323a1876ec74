#!/bin/sh
# Runs inside the emulated camera (busybox sh), started by its /init once the
# network and the shared folders are up; scripts/camera_vm.sh puts it in the
# guest's /cam with run.env beside it. What it measures goes to /out as
# "name: value" lines (figures.txt), with the programs' output and logs.
#
#   /cam/tree      the staged tree, exactly as `cmake --install` made it
#   /cam/sim       rtos_sim and camera_ctl_sim with the libraries they load
#   /cam/fixtures  the encoder streams; /cam/qr the pictures and key table
#   /out           written back to the host
. /cam/run.env
export KIVO_RTOS_SOCKET=/tmp/kivo_rtos.sock
tree=/cam/tree
sim=/cam/sim/bin
out=/out
figures=$out/figures.txt
: >"$figures"

figure() { echo "$1: $2" >>"$figures"; }
uptime_cs() { read -r up _ </proc/uptime; echo "${up%.*}${up#*.}"; }  # centiseconds
fail() { figure error "$*"; exit 1; }

# The "code" of every event rtos_sim recorded, space-separated.
codes() { sed -n 's/.*"code":\([0-9-]*\).*/\1/p' /tmp/events.jsonl 2>/dev/null | tr '\n' ' ' | sed 's/ $//'; }
has_code() { grep -q "\"code\":$1," /tmp/events.jsonl 2>/dev/null; }

# Waits up to $2 tenths of a second for `$1` to hold.
wait_for() {
    n=0
    while ! eval "$1"; do
        n=$((n + 1))
        [ "$n" -ge "$2" ] && return 1
        sleep 0.1
    done
}

# The lowest MemAvailable (KiB) seen while the process $1 lives, sampled
# every half second with shell builtins only (no fork for each sample).
mem_watch() {
    low=
    while kill -0 "$1" 2>/dev/null; do
        while read -r k v _; do
            if [ "$k" = MemAvailable: ]; then
                if [ -z "$low" ] || [ "$v" -lt "$low" ]; then low=$v; echo "$low" >/tmp/mem_low; fi
                break
            fi
        done </proc/meminfo
        sleep 0.5
    done
}

# From busybox `time -v` output in $1: peak RSS (KiB) and CPU seconds.
# Busybox takes the kernel's ru_maxrss (KiB already) for a count of pages
# and multiplies it by the page size in KiB: divide that back.
peak_rss() {
    awk -v m="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$1")" \
        -v p="$(sed -n 's/.*Page size (bytes): //p' "$1")" 'BEGIN { if (m != "" && p > 0) print int(m / (p / 1024)) }'
}
# The kernel's own high-water mark of process $1 (KiB).
vm_hwm() { sed -n 's/^VmHWM:[^0-9]*\([0-9]*\).*/\1/p' "/proc/$1/status" 2>/dev/null; }
cpu_s() {
    u=$(sed -n 's/.*User time (seconds): //p' "$1")
    s=$(sed -n 's/.*System time (seconds): //p' "$1")
    awk -v u="${u:-0}" -v s="${s:-0}" 'BEGIN { printf "%.2f", u + s }'
}

# User+system CPU ticks (1/100 s) of process $1 so far.
cpu_ticks() { set -- $(cat "/proc/$1/stat" 2>/dev/null); echo $((${14:-0} + ${15:-0})); }

start_rtos() {
    "$sim/rtos_sim" --events /tmp/events.jsonl "$@" >"$out/rtos_sim.log" 2>&1 &
    wait_for '[ -S "$KIVO_RTOS_SOCKET" ]' 600 || fail "rtos_sim did not start"
}

stream_mode() {
    mkdir -p /tmp/SD0
    start_rtos --video /cam/fixtures/video.h264 --audio /cam/fixtures/audio.aac --loop
    "$sim/camera_ctl_sim" >"$out/camera_ctl_sim.log" 2>&1 &
    wait_for 'netstat -ltn 2>/dev/null | grep -q ":7878 "' 600 || fail "camera_ctl_sim did not start"
    free -k >"$out/free_before.txt"
    t0=$(uptime_cs)
    time -v "$tree/bin/live_streamer" "$URL" start >"$out/live_streamer.out" 2>"$out/live_streamer.time" &
    timer=$!
    wait_for 'pidof live_streamer >/dev/null' 100 || fail "live_streamer did not start"
    pid=$(pidof live_streamer)
    mem_watch "$pid" &
    watcher=$!
    published=0
    # Code 5 within the wait (tenths of a second), unless live_streamer ends.
    if wait_for 'has_code 5 || ! kill -0 "$pid" 2>/dev/null' "${PUBLISH_WAIT:-1200}" && has_code 5; then
        figure code5_after_s "$(awk -v a="$t0" -v b="$(uptime_cs)" 'BEGIN { printf "%.1f", (b - a) / 100 }')"
        c5=$(cpu_ticks "$pid")
        sleep "$SECONDS_TO_STREAM"
        published=$(($(cpu_ticks "$pid") - c5))
    else
        figure code5_after_s none
    fi
    # Where the memory goes, at the end of the run (the heap at its fullest).
    cat "/proc/$pid/smaps" >"$out/live_streamer.smaps" 2>/dev/null
    cat "/proc/$pid/status" >"$out/live_streamer.status" 2>/dev/null
    cat /proc/meminfo >"$out/meminfo_streaming.txt"
    kill -TERM "$pid" 2>/dev/null
    wait "$timer"
    status=$?
    wait "$watcher" 2>/dev/null
    figure exit_status "$status"
    figure codes "$(codes)"
    figure live_streamer_peak_rss_kib "$(peak_rss "$out/live_streamer.time")"
    figure live_streamer_cpu_s "$(cpu_s "$out/live_streamer.time")"
    figure live_streamer_publish_cpu_per_s "$(awk -v t="$published" -v s="$SECONDS_TO_STREAM" 'BEGIN { printf "%.3f", t / 100 / s }')"
    figure mem_available_min_kib "$(cat /tmp/mem_low 2>/dev/null || echo none)"
    figure live_streamer_vmhwm_kib "$(sed -n 's/^VmHWM:[^0-9]*\([0-9]*\).*/\1/p' "$out/live_streamer.status")"
    figure rtos_sim_peak_rss_kib "$(vm_hwm "$(pidof rtos_sim)")"
    cp /tmp/SD0/rtmp_live_*.log /tmp/events.jsonl "$out/" 2>/dev/null
    [ -n "$FLOOR_URL" ] && floor
}

# The floor of publishing on this guest (bench/publisher/floor_publisher):
# libavformat's FLV/RTMP output of the same packets from memory for as long,
# with nothing else; and the peak RSS of the FFmpeg libraries plus the
# framed buffer's 8 MiB.
floor() {
    kill -TERM $(pidof rtos_sim camera_ctl_sim) 2>/dev/null
    sleep 0.5
    fp=/cam/bench/bin/floor_publisher
    "$fp" publish "$FLOOR_URL" "$SECONDS_TO_STREAM" /cam/fixtures/source.flv 1920x1080 >"$out/floor.out" 2>&1
    figure floor_publish_status "$?"
    c=$(sed -n 's/^publish_cpu_s //p' "$out/floor.out")
    figure floor_publish_cpu_per_s "$(awk -v c="${c:-0}" -v s="$SECONDS_TO_STREAM" 'BEGIN { printf "%.3f", c / s }')"
    figure floor_load_peak_rss_kib "$("$fp" load | sed -n 's/^peak_rss_kib //p')"
}

# Firmware scripts of a camera, which jpeg_qr_decoder runs: here they only
# note that they ran.
firmware_scripts() {
    mkdir -p /usr/local/share/script
    for s in zbar_ok.sh sendtortos.sh; do
        printf '#!/bin/sh\necho "%s $*" >>/tmp/firmware.log\n' "$s" >/usr/local/share/script/$s
        chmod 755 /usr/local/share/script/$s
    done
}

# "ok" when the provisioning file holds what $1 says it must.
conf_check() { if cmp -s /tmp/rtmp_info.conf "$1"; then echo ok; else echo mismatch; fi; }

qr_mode() {
    start_rtos --mem-file /tmp/physmem
    QR_KEY_TABLE=/cam/qr/keys.bin KIVO_MEM_DEVICE=/tmp/physmem \
        time -v "$tree/bin/preview_qr_scanner" >"$out/preview_qr_scanner.out" 2>"$out/preview_qr_scanner.time" &
    timer=$!
    wait_for 'has_code 11' 600 || fail "preview_qr_scanner did not start scanning"
    "$sim/rtos_sim" ctl preview /cam/qr/preview_code.pgm >>"$out/rtos_sim.log" 2>&1
    if wait_for 'has_code 1' 600; then figure preview_code found; else figure preview_code none; fi
    figure preview_conf "$(conf_check /cam/qr/preview.conf)"
    pid=$(pidof preview_qr_scanner)
    cat "/proc/$pid/smaps" >"$out/preview_qr_scanner.smaps" 2>/dev/null
    kill -TERM "$pid" 2>/dev/null
    wait "$timer"
    figure preview_exit_status "$?"
    sleep 0.3
    figure preview_codes "$(codes)"
    figure preview_qr_scanner_peak_rss_kib "$(peak_rss "$out/preview_qr_scanner.time")"

    firmware_scripts
    rm -f /tmp/rtmp_info.conf
    time -v "$tree/bin/jpeg_qr_decoder" /cam/qr/photo_12mp.jpg >"$out/jpeg_qr_decoder.out" 2>"$out/jpeg_qr_decoder.time"
    figure jpeg_exit_status "$?"
    figure jpeg_conf "$(conf_check /cam/qr/jpeg.conf)"
    figure jpeg_scripts "$(tr '\n' ';' </tmp/firmware.log 2>/dev/null)"
    figure jpeg_qr_decoder_peak_rss_kib "$(peak_rss "$out/jpeg_qr_decoder.time")"
    figure jpeg_qr_decoder_cpu_s "$(cpu_s "$out/jpeg_qr_decoder.time")"
    cp /tmp/events.jsonl "$out/" 2>/dev/null
}

figure guest_mem_total_kib "$(sed -n 's/^MemTotal: *\([0-9]*\).*/\1/p' /proc/meminfo)"
figure guest_mem_available_idle_kib "$(sed -n 's/^MemAvailable: *\([0-9]*\).*/\1/p' /proc/meminfo)"
case "$MODE" in
stream) stream_mode ;;
qr) qr_mode ;;
*) fail "unknown mode $MODE" ;;
esac
dmesg >"$out/dmesg.txt" 2>/dev/null
echo done >>"$out/done"
