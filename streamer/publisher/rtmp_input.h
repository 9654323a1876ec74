// The publisher's input description: an FFmpeg context whose streams describe
// the encoder's video and audio as the RTOS reports them. It has no I/O and is
// never read; it only carries the parameters copied to the FLV output and the
// 1/90000 time bases the mux loop rescales from.
#pragma once

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

struct KivoStreamVideoConf;
struct KivoStreamAudioConf;

// Builds the video stream (when video == 1) and the audio stream (unless
// audio_mode is AUDIO_OFF), fetching each configuration from the stream source
// with up to 10 attempts a second apart. The picture height goes to
// *video_height. 0, or a negative code; streams made so far stay in `ic`.
int rtmp_read_header(AVFormatContext* ic, int video, int audio_mode, int* video_height);
int rtmp_read_close(AVFormatContext* ic);

AVStream* rtmp_new_stream(AVFormatContext* ic, AVMediaType type);
void rtmp_set_pts_info(AVStream* st, int pts_wrap_bits, unsigned int pts_num, unsigned int pts_den);

// Fill a stream's codec parameters from one configuration record.
// 0, or a negative code (the reason is printed on standard output).
int rtmp_describe_video(AVStream* st, const KivoStreamVideoConf& conf);
int rtmp_describe_audio(AVStream* st, const KivoStreamAudioConf& conf);

// Stands in for a stream-information probe, which would try to read packets
// from a context without I/O: 0 when every stream carries what the muxer
// needs, AVERROR(EINVAL) otherwise.
int rtmp_check_input(const AVFormatContext* ic);

// Pause between two configuration attempts (1 s; tests shorten it).
extern unsigned int rtmp_conf_retry_us;
