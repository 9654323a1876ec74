/*
 * Builds the publisher's input description from the stream source's configuration records.
 * rtmp_read_header creates a video and an audio stream in an I/O-less context and fetches each
 * record with retries. rtmp_describe_video and rtmp_describe_audio then turn the record into codec
 * parameters and extradata through the lookup tables here. rtmp_check_input afterwards confirms
 * the fields a stream probe would have supplied.
 */
#include "rtmp_input.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
}

#include "kivo_rtmp.h"
#include "kivo_stream.h"
#include "live_log.h"

// fetch_conf sleeps this long after every failed attempt, the tenth included, so a source that
// never answers holds rtmp_read_header for ten pauses (10 s at this default) per configuration.
unsigned int rtmp_conf_retry_us = 1000000;

namespace {

constexpr int kConfAttempts = 10;
constexpr int kPadding = 32;  // zero bytes after extradata, as the library wants

// Indexed by MediaId, which rtmp_describe_video bounds to 0..3 first; ids 1 and 2 both give H.264,
// and 0 gives AV_CODEC_ID_NONE, which rtmp_check_input refuses.
const AVCodecID kVideoCodecs[] = {AV_CODEC_ID_NONE, AV_CODEC_ID_H264, AV_CODEC_ID_H264, AV_CODEC_ID_MJPEG};

// Indexed by the low four bits of the audio format, bounded to 0..7 before use; 0 again gives
// AV_CODEC_ID_NONE.
const AVCodecID kAudioCodecs[] = {AV_CODEC_ID_NONE, AV_CODEC_ID_AAC,   AV_CODEC_ID_PCM_S16LE,
                                  AV_CODEC_ID_ADPCM_MS, AV_CODEC_ID_MP3, AV_CODEC_ID_AC3,
                                  AV_CODEC_ID_WMAV1, AV_CODEC_ID_OPUS};

// Channel count 1..8 -> the first eight AAC channel-configuration layouts.
const uint64_t kChannelLayouts[9] = {0,
                                     AV_CH_LAYOUT_MONO,
                                     AV_CH_LAYOUT_STEREO,
                                     AV_CH_LAYOUT_SURROUND,
                                     AV_CH_LAYOUT_4POINT0,
                                     AV_CH_LAYOUT_5POINT0_BACK,
                                     AV_CH_LAYOUT_5POINT1_BACK,
                                     AV_CH_LAYOUT_7POINT1_WIDE_BACK,
                                     0};

// ISO/IEC 14496-3 samplingFrequencyIndex; 13..15 are reserved.
const int kSampleRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                              16000, 12000, 11025, 8000,  7350,  0,     0,     0};

// Channel counts of AAC channel configurations 0..7.
const int kChannelConfigs[8] = {0, 1, 2, 3, 4, 5, 6, 8};

// Replaces the stream's extradata by `size` bytes of `data` plus zero padding.
int set_extradata(AVCodecParameters* par, const uint8_t* data, int size) {
    // The old block is freed and the size zeroed first, so an allocation failure leaves no
    // extradata rather than a stale size.
    av_freep(&par->extradata);
    par->extradata_size = 0;
    par->extradata = static_cast<uint8_t*>(av_mallocz(size + kPadding));
    if (!par->extradata) return AVERROR(ENOMEM);
    // A null `data` leaves the bytes zeroed; rtmp_describe_audio uses this to reserve two bytes it
    // fills in later.
    if (data) memcpy(par->extradata, data, size);
    par->extradata_size = size;
    return 0;
}

// Calls `get` until it returns 0, at most kConfAttempts times, logging each failure with its
// attempt number; after the last failure it returns that call's nonzero code.
template <typename Conf>
int fetch_conf(int (*get)(Conf*), Conf* conf, const char* what) {
    int ret = -1;
    for (int n = 1; n <= kConfAttempts; ++n) {
        ret = get(conf);
        if (ret == 0) return 0;
        live_log("Retrieve %s config fail[%d th]\n", what, n);
        usleep(rtmp_conf_retry_us);
    }
    live_log("Retrieve %s config timeout!\n", what);
    return ret;
}

}  // namespace

// av_reduce returns nonzero only for an exact reduction; pts_num 2 over pts_den 180000 gives
// 1/90000 and logs the removed factor 2. A non-positive result leaves the time base and wrap bits
// unchanged.
void rtmp_set_pts_info(AVStream* st, int pts_wrap_bits, unsigned int pts_num, unsigned int pts_den) {
    AVRational r;
    if (av_reduce(&r.num, &r.den, pts_num, pts_den, INT_MAX)) {
        if (static_cast<unsigned int>(r.num) != pts_num)
            av_log(nullptr, AV_LOG_DEBUG, "st:%d removing common factor %d from timebase\n", st->index,
                   pts_num / r.num);
    } else {
        av_log(nullptr, AV_LOG_WARNING, "st:%d has too large timebase, reducing\n", st->index);
    }
    if (r.num <= 0 || r.den <= 0) {
        av_log(nullptr, AV_LOG_ERROR, "Ignoring attempt to set invalid timebase %d/%d for st:%d\n", r.num, r.den,
               st->index);
        return;
    }
    st->time_base = r;
    st->pts_wrap_bits = pts_wrap_bits;
}

AVStream* rtmp_new_stream(AVFormatContext* ic, AVMediaType type) {
    AVStream* st = avformat_new_stream(ic, nullptr);
    if (!st) return nullptr;
    st->codecpar->codec_type = type;
    if (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) rtmp_set_pts_info(st, 32, 1, 90000);
    return st;
}

int rtmp_describe_video(AVStream* st, const KivoStreamVideoConf& conf) {
    AVCodecParameters* par = st->codecpar;
    par->bit_rate = conf.BitRate ? conf.BitRate : 2000000;
    par->width = static_cast<int>(conf.Width);
    par->height = static_cast<int>(conf.Height);
    // Bounds MediaId before it indexes kVideoCodecs; the bit rate and size written above stay in
    // the stream when the record is refused.
    if (conf.MediaId > 3) {
        printf("Invalid video codec id %d\n", static_cast<int>(conf.MediaId));
        return -1;
    }
    par->codec_id = kVideoCodecs[conf.MediaId];
    // Without these the muxer would get a stream it cannot describe; a probe
    // would have tried to read packets from this context, which has no I/O.
    if (conf.Width == 0 || conf.Height == 0 || conf.Width > INT_MAX || conf.Height > INT_MAX) {
        printf("Invalid video size %ux%u\n", conf.Width, conf.Height);
        return AVERROR(EINVAL);
    }
    // The INT_MAX bounds keep the int casts below from turning into negative values.
    if (conf.TimeScale == 0 || conf.TimePerFrame == 0 || conf.TimeScale > INT_MAX || conf.TimePerFrame > INT_MAX) {
        printf("Invalid video frame rate %u/%u\n", conf.TimeScale, conf.TimePerFrame);
        return AVERROR(EINVAL);
    }
    par->format = AV_PIX_FMT_YUVJ420P;
    // TimeScale 30000 with TimePerFrame 1001 gives 30000/1001, about 29.97 frames per second.
    st->r_frame_rate = AVRational{static_cast<int>(conf.TimeScale), static_cast<int>(conf.TimePerFrame)};
    st->avg_frame_rate = st->r_frame_rate;

    size_t sps = conf.SPS_len, pps = conf.PPS_len;
    // The lengths come from the record, so they are bounded by the arrays before copying; the
    // extradata is the SPS bytes followed directly by the PPS bytes.
    if (sps > sizeof(conf.SPS) || pps > sizeof(conf.PPS)) {
        printf("Invalid video SPS/PPS length %zu/%zu\n", sps, pps);
        return AVERROR(EINVAL);
    }
    uint8_t extra[sizeof(conf.SPS) + sizeof(conf.PPS)];
    memcpy(extra, conf.SPS, sps);
    memcpy(extra + sps, conf.PPS, pps);
    return set_extradata(par, extra, static_cast<int>(sps + pps));
}

int rtmp_describe_audio(AVStream* st, const KivoStreamAudioConf& conf) {
    AVCodecParameters* par = st->codecpar;
    par->bit_rate = conf.BitRate ? conf.BitRate : 128000;
    par->sample_rate = static_cast<int>(conf.SampleRate);
    par->bits_per_coded_sample = conf.BitsPerSample ? static_cast<int>(conf.BitsPerSample) : 16;
    unsigned int channels = conf.channels;
    // Bounded before the count indexes kChannelLayouts.
    if (channels < 1 || channels > 8) {
        puts("Invalid audio channels!");
        return -1;
    }
    av_channel_layout_uninit(&par->ch_layout);
    uint64_t mask = kChannelLayouts[channels];
    if (mask && av_popcount64(mask) == static_cast<int>(channels))
        av_channel_layout_from_mask(&par->ch_layout, mask);
    else  // 7 channels (the table's layout has 8) and 8 (no layout): count only
        par->ch_layout = AVChannelLayout{AV_CHANNEL_ORDER_UNSPEC, static_cast<int>(channels), {0}, nullptr};
    // Only the low four bits of `format` select the codec; values 8 to 15 are refused.
    unsigned int codec = conf.format & 0xF;
    if (codec > 7) {
        printf("Invalid audio codec id %d\n", static_cast<int>(codec));
        return -1;
    }
    par->codec_id = kAudioCodecs[codec];
    par->format = AV_SAMPLE_FMT_FLTP;
    // The two zeroed AudioSpecificConfig bytes are set up for every codec, not only AAC, and
    // filled at the end once both lookups succeed.
    int ret = set_extradata(par, nullptr, 2);
    if (ret < 0) return ret;

    int freq = -1;
    for (int i = 0; i < 16; ++i)
        if (kSampleRates[i] == static_cast<int>(conf.SampleRate)) {
            freq = i;
            break;
        }
    // A rate of 0 would match a reserved index: refuse it as unknown.
    if (freq < 0 || kSampleRates[freq] == 0) {
        printf("Invalid audio sample rate %d\n", static_cast<int>(conf.SampleRate));
        return freq < 0 ? -1 : AVERROR(EINVAL);
    }
    // Seven channels have no AAC channel configuration, so a 7-channel record, though given a
    // layout above, is refused here.
    int chcfg = -1;
    for (int i = 0; i < 8; ++i)
        if (kChannelConfigs[i] == static_cast<int>(channels)) {
            chcfg = i;
            break;
        }
    if (chcfg < 0) {
        printf("Invalid audio channels %d\n", static_cast<int>(channels));
        return -1;
    }
    // AudioSpecificConfig, AAC LC: object type 2 (5 bits), frequency index (4),
    // channel configuration (4), three zero bits.
    unsigned int asc = 0x1000 | (freq << 7) | (chcfg << 3);
    // At 48000 Hz (index 3) in stereo (configuration 2): 0x1000 | 0x180 | 0x10 = 0x1190, stored
    // big-endian as 0x11, 0x90.
    par->extradata[0] = static_cast<uint8_t>(asc >> 8);
    par->extradata[1] = static_cast<uint8_t>(asc & 0xFF);
    return 0;
}

int rtmp_read_header(AVFormatContext* ic, int video, int audio_mode, int* video_height) {
    // Video is described only when `video` is exactly 1, while audio is described for every mode
    // but AUDIO_OFF, AUDIO_SILENCE included.
    if (video == 1) {
        AVStream* st = rtmp_new_stream(ic, AVMEDIA_TYPE_VIDEO);
        if (!st) return AVERROR(ENOMEM);
        KivoStreamVideoConf conf;
        // Zeroed so any field the source leaves unset reads 0, which the size and frame-rate
        // checks refuse.
        memset(&conf, 0, sizeof(conf));
        int ret = fetch_conf(KivoStream_get_VideoConf, &conf, "video");
        if (ret != 0) return ret;
        ic->start_time = 0;
        ic->duration = 0;
        if (video_height) *video_height = static_cast<int>(conf.Height);
        ret = rtmp_describe_video(st, conf);
        if (ret < 0) return ret;
    }
    if (audio_mode == AUDIO_OFF) return 0;
    AVStream* st = rtmp_new_stream(ic, AVMEDIA_TYPE_AUDIO);
    if (!st) return AVERROR(ENOMEM);
    KivoStreamAudioConf conf;
    memset(&conf, 0, sizeof(conf));
    int ret = fetch_conf(KivoStream_get_AudioConf, &conf, "audio");
    if (ret != 0) return ret;
    return rtmp_describe_audio(st, conf);
}

// The context owns no I/O or private state, so there is nothing to close.
int rtmp_read_close(AVFormatContext*) { return 0; }

int rtmp_check_input(const AVFormatContext* ic) {
    // No streams fails, as does a stream with AV_CODEC_ID_NONE (record id 0), video without size,
    // extradata or a positive frame rate, and audio without a sample rate or channels.
    if (ic->nb_streams == 0) return AVERROR(EINVAL);
    for (unsigned int i = 0; i < ic->nb_streams; ++i) {
        const AVCodecParameters* par = ic->streams[i]->codecpar;
        if (par->codec_id == AV_CODEC_ID_NONE) return AVERROR(EINVAL);
        if (par->codec_type == AVMEDIA_TYPE_VIDEO &&
            (par->width <= 0 || par->height <= 0 || par->extradata_size <= 0 ||
             ic->streams[i]->avg_frame_rate.num <= 0 || ic->streams[i]->avg_frame_rate.den <= 0))
            return AVERROR(EINVAL);
        if (par->codec_type == AVMEDIA_TYPE_AUDIO && (par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0))
            return AVERROR(EINVAL);
    }
    return 0;
}
