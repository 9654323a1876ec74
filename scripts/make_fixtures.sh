#!/usr/bin/env bash
# Generates the test streams with Debian's ffmpeg from its built-in test
# patterns (nothing is downloaded): H.264 Annex B with access unit
# delimiters, SPS/PPS before every IDR frame, no B-frames, a key frame every
# second; AAC-LC in ADTS. Files that already exist are kept.
# Usage: make_fixtures.sh OUTDIR
set -euo pipefail

out=${1:?usage: make_fixtures.sh OUTDIR}
mkdir -p "$out"
command -v ffmpeg >/dev/null || { echo "make_fixtures: ffmpeg not found (apt-get install ffmpeg)" >&2; exit 1; }

# Writes to a temporary name and renames, so an interrupted run never leaves
# a truncated fixture that later runs would keep.
make() {
    local name=$1; shift
    local dst="$out/$name"
    [ -s "$dst" ] && return 0
    local tmp="$out/.tmp.$$.$name"
    echo "make_fixtures: $name"
    if ! ffmpeg -nostdin -hide_banner -loglevel error -y "$@" "$tmp"; then
        rm -f "$tmp"
        echo "make_fixtures: ffmpeg failed for $name" >&2
        return 1
    fi
    mv -f "$tmp" "$dst"
}

# video NAME WxH FPS SECONDS BITRATE [FILTER]
video() {
    local name=$1 size=$2 fps=$3 secs=$4 rate=$5 extra=${6:-}
    local vf="format=yuv420p"
    [ -n "$extra" ] && vf="$extra,$vf"
    make "$name" -f lavfi -i "testsrc2=size=$size:rate=$fps:duration=$secs" -vf "$vf" \
        -c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -g "$fps" -keyint_min "$fps" \
        -sc_threshold 0 -b:v "$rate" -maxrate "$rate" -bufsize "$rate" \
        -x264-params "aud=1:repeat-headers=1:scenecut=0" \
        -bsf:v filter_units=remove_types=6 -f h264
}

# A stream whose picture inverts every second: the cuts become key frames
# that are not IDR (x264 makes a cut closer than the minimum key interval to
# the last IDR frame an I frame), with an IDR frame every 6 s.
# cuts NAME WxH FPS SECONDS BITRATE
cuts() {
    local name=$1 size=$2 fps=$3 secs=$4 rate=$5
    make "$name" -f lavfi -i "testsrc2=size=$size:rate=$fps:duration=$secs" \
        -vf "negate=enable='lt(mod(t,2),1)',noise=alls=12:allf=t,format=yuv420p" \
        -c:v libx264 -preset veryfast -bf 0 -g $((fps * 10)) -keyint_min $((fps * 5 + 1)) \
        -b:v "$rate" -maxrate "$rate" -bufsize "$rate" \
        -x264-params "aud=1:repeat-headers=1:scenecut=40:rc-lookahead=10" \
        -bsf:v filter_units=remove_types=6 -f h264
}

# audio NAME RATE CHANNELS SECONDS BITRATE
audio() {
    local name=$1 rate=$2 ch=$3 secs=$4 br=$5
    make "$name" -f lavfi -i "sine=frequency=440:sample_rate=$rate:duration=$secs" \
        -ac "$ch" -c:a aac -profile:a aac_low -b:a "$br" -f adts
}

video video_640x360_30.h264 640x360 30 20 800k
video video_1920x1080_30.h264 1920x1080 30 60 4M "noise=alls=12:allf=t"
cuts video_640x360_30_cuts.h264 640x360 30 20 3M
audio audio_48k_stereo.aac 48000 2 60 128k
audio audio_16k_mono.aac 16000 1 60 32k
