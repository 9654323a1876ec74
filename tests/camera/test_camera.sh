#!/usr/bin/env bash
# The emulated camera test (stage `camera` of scripts/test.sh): the staged
# armhf tree booted in the 64 MiB ARM guest of scripts/camera_vm.sh.
#   1. stream: 20 s of the 1080p30 fixture with AAC to nginx on the host's
#      loopback; the recording must be 1920x1080 H.264 plus AAC with the
#      pictures in order, live_streamer must end with status 0 after code 5;
#   2. rtmps: a short stream through a TLS front whose CA is the staged
#      tree's bundle (no LIVE_STREAMER_CA_BUNDLE, no /etc/ssl in the guest);
#   3. qr: preview_qr_scanner finds a signed code in the preview and
#      jpeg_qr_decoder reads a 12 MP JPEG, both writing the expected file.
# Prints the guest's figures and the memory aims beside them.
#
#   tests/camera/test_camera.sh [--seconds S]
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
seconds=20
[ "${1:-}" = --seconds ] && seconds=$2
work=$(mktemp -d /tmp/kivo_camera_test_XXXXXX)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

. "$top/scripts/nginx_rtmp.sh"
rtmp_port=$(free_port 19350)
tls_port=$(free_port $((rtmp_port + 1)))

# A CA for this run and a certificate for the address the guest dials.
tls=$work/tls
mkdir -p "$tls"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout "$tls/ca.key" -out "$tls/ca.pem" -days 2 -subj "/CN=camera test CA" 2>/dev/null
openssl req "${ec[@]}" -keyout "$tls/server.key" -out "$tls/server.csr" -subj "/CN=camera test ingest" 2>/dev/null
printf 'subjectAltName=IP:10.0.2.100\nbasicConstraints=CA:FALSE\n' >"$tls/server.ext"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
  -out "$tls/server.pem" -days 2 -extfile "$tls/server.ext" 2>/dev/null

nginx_rtmp_start "$work/nginx" "$rtmp_port" "$tls_port" "$tls/server.pem" "$tls/server.key" ||
  { echo "nginx did not start (see $work/nginx/error.log)"; exit 1; }
trap nginx_rtmp_stop EXIT

figure() { sed -n "s/^$1: //p" "$2" | head -1; }

echo "== stream: 1080p30 + AAC for $seconds s"
"$top/scripts/camera_vm.sh" stream --port "$rtmp_port" --key camtest --seconds "$seconds" | tee "$work/stream.txt"
[ "${PIPESTATUS[0]}" -eq 0 ] || fail "stream: the guest did not run to the end"
st=$work/stream.txt
[ "$(figure exit_status "$st")" = 0 ] && pass "live_streamer exit status 0" || fail "live_streamer exit status '$(figure exit_status "$st")'"
[[ " $(figure codes "$st") " == *" 5 "* ]] && pass "code 5 received" || fail "no code 5 (codes: $(figure codes "$st"))"
rec=$work/nginx/rec/camtest.flv
if [ -s "$rec" ]; then
  streams=$(ffprobe -v error -show_entries stream=codec_type,codec_name,width,height -of compact=p=0 "$rec")
  echo "$streams" | sed 's/^/recording: /'
  grep -q 'codec_name=h264|codec_type=video|width=1920|height=1080' <<<"$streams" &&
    pass "recording: 1920x1080 H.264" || fail "recording: no 1920x1080 H.264 stream"
  grep -q 'codec_name=aac|codec_type=audio' <<<"$streams" && pass "recording: AAC" || fail "recording: no AAC stream"
  # Pictures in order: the decode timestamps of the video packets rise.
  ffprobe -v error -select_streams v -show_entries packet=dts -of csv=p=0 "$rec" >"$work/dts.txt"
  n=$(wc -l <"$work/dts.txt")
  back=$(awk 'NR > 1 && $1 <= last { bad++ } { last = $1 } END { print bad + 0 }' "$work/dts.txt")
  echo "recording: $n video packets"
  [ "$n" -gt 0 ] && [ "$back" -eq 0 ] && pass "recording: $n pictures in order" ||
    fail "recording: $n pictures, $back out of order"
else
  fail "nginx recorded nothing"
fi

echo "== rtmps: the staged tree's CA bundle"
"$top/scripts/camera_vm.sh" stream --rtmps --ca "$tls/ca.pem" --port "$tls_port" --key camtls --seconds 4 |
  tee "$work/rtmps.txt"
[ "$(figure exit_status "$work/rtmps.txt")" = 0 ] && [[ " $(figure codes "$work/rtmps.txt") " == *" 5 "* ]] &&
  [ -s "$work/nginx/rec/camtls.flv" ] && pass "rtmps verified against the staged bundle and published" ||
  fail "rtmps: no publish (codes: $(figure codes "$work/rtmps.txt"))"

echo "== rtmps: a server the staged bundle does not trust"
# The tree's own bundle (Debian's CAs) does not hold the run's CA: nothing
# may be published, the open is retried (code 39) and the run log names TLS.
"$top/scripts/camera_vm.sh" stream --rtmps --port "$tls_port" --key camuntrusted --seconds 1 --publish-wait 15 |
  tee "$work/untrusted.txt"
u=$work/untrusted.txt
ulog=$(figure work "$u")/out/rtmp_live_0.log
if [[ " $(figure codes "$u") " != *" 5 "* && " $(figure codes "$u") " == *" 39 "* ]] &&
   [ ! -s "$work/nginx/rec/camuntrusted.flv" ] && grep -q '^rtmps: TLS with' "$ulog" 2>/dev/null; then
  pass "rtmps refused a server outside the staged bundle"
else
  fail "rtmps to an untrusted server: codes '$(figure codes "$u")', run log $ulog"
fi

echo "== qr"
"$top/scripts/camera_vm.sh" qr | tee "$work/qr.txt"
[ "${PIPESTATUS[0]}" -eq 0 ] || fail "qr: the guest did not run to the end"
q=$work/qr.txt
[ "$(figure preview_code "$q")" = found ] && [ "$(figure preview_conf "$q")" = ok ] &&
  pass "preview_qr_scanner: code found, provisioning file as expected" || fail "preview_qr_scanner"
[ "$(figure jpeg_exit_status "$q")" = 0 ] && [ "$(figure jpeg_conf "$q")" = ok ] &&
  pass "jpeg_qr_decoder: 12 MP JPEG read, provisioning file as expected" || fail "jpeg_qr_decoder"

echo "== aims (reported, not enforced)"
rss=$(figure live_streamer_peak_rss_kib "$st")
mem=$(figure mem_available_min_kib "$st")
qrs=$(figure preview_qr_scanner_peak_rss_kib "$q")
awk -v r="${rss:-0}" -v m="${mem:-0}" -v q="${qrs:-0}" 'BEGIN {
  printf "aim: live_streamer peak RSS %d KiB <= 16384: %s\n", r, (r > 0 && r <= 16384) ? "met" : "missed"
  printf "aim: lowest MemAvailable %d KiB >= 8192: %s\n", m, (m >= 8192) ? "met" : "missed"
  printf "aim: preview_qr_scanner peak RSS %d KiB <= 8192: %s\n", q, (q > 0 && q <= 8192) ? "met" : "missed"
}'
echo "work: $work"
[ $failures -eq 0 ] && { echo "camera test passed"; exit 0; }
echo "camera test: $failures failure(s)"
exit 1
