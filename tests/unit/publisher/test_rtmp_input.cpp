// The input description built from the encoder's configuration records. The
// stream source is stood in by the two getters below, so each test decides
// what the RTOS reports and when.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "kivo_rtmp.h"
#include "kivo_stream.h"
#include "rtmp_input.h"

namespace {

KivoStreamVideoConf g_video;
KivoStreamAudioConf g_audio;
int g_video_failures = 0;  // attempts that fail before the record is handed out
int g_audio_failures = 0;
int g_video_calls = 0, g_audio_calls = 0;

}  // namespace

int KivoStream_get_VideoConf(KivoStreamVideoConf* conf) {
    ++g_video_calls;
    if (g_video_failures-- > 0) return -1;
    *conf = g_video;
    return 0;
}
int KivoStream_get_AudioConf(KivoStreamAudioConf* conf) {
    ++g_audio_calls;
    if (g_audio_failures-- > 0) return -1;
    *conf = g_audio;
    return 0;
}

namespace {

struct CtxDeleter {
    void operator()(AVFormatContext* c) const { avformat_free_context(c); }
};
using Ctx = std::unique_ptr<AVFormatContext, CtxDeleter>;

const uint8_t kSps[] = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78, 0x02, 0x27, 0xE5, 0x84, 0, 0};
const uint8_t kPps[] = {0, 0, 0, 1, 0x68, 0xEB, 0xE3, 0xCB};

class RtmpInput : public ::testing::Test {
protected:
    void SetUp() override {
        rtmp_conf_retry_us = 1000;
        memset(&g_video, 0, sizeof(g_video));
        memcpy(g_video.SPS, kSps, sizeof(kSps));
        g_video.SPS_len = sizeof(kSps);
        memcpy(g_video.PPS, kPps, sizeof(kPps));
        g_video.PPS_len = sizeof(kPps);
        g_video.SpsPpsValid = 1;
        g_video.MediaId = 1;
        g_video.TimeScale = 90000;
        g_video.TimePerFrame = 3000;
        g_video.Width = 1920;
        g_video.Height = 1080;
        memset(&g_audio, 0, sizeof(g_audio));
        g_audio.format = 1;
        g_audio.SampleRate = 48000;
        g_audio.channels = 2;
        g_audio.ConfReady = 1;
        g_video_failures = g_audio_failures = 0;
        g_video_calls = g_audio_calls = 0;
    }
    int build(int video, int audio_mode) {
        ctx_.reset(avformat_alloc_context());
        height_ = -1;
        return rtmp_read_header(ctx_.get(), video, audio_mode, &height_);
    }
    // Runs `fn` with standard output captured.
    static std::string stdout_of(const std::function<void()>& fn) {
        testing::internal::CaptureStdout();
        fn();
        return testing::internal::GetCapturedStdout();
    }
    Ctx ctx_;
    int height_ = -1;
};

TEST_F(RtmpInput, StreamsFollowTheEnabledMediaInOrder) {
    struct Case {
        int video, audio_mode;
        std::vector<AVMediaType> types;
    } cases[] = {
        {1, AUDIO_OFF, {AVMEDIA_TYPE_VIDEO}},
        {1, AUDIO_ACTIVE, {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}},
        {1, AUDIO_SILENCE, {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}},
        {0, AUDIO_ACTIVE, {AVMEDIA_TYPE_AUDIO}},
        {2, AUDIO_ACTIVE, {AVMEDIA_TYPE_AUDIO}},  // video only when the flag is exactly 1
    };
    for (const auto& c : cases) {
        ASSERT_EQ(build(c.video, c.audio_mode), 0) << c.video << "/" << c.audio_mode;
        ASSERT_EQ(ctx_->nb_streams, c.types.size());
        for (size_t i = 0; i < c.types.size(); ++i) {
            EXPECT_EQ(ctx_->streams[i]->codecpar->codec_type, c.types[i]);
            EXPECT_EQ(ctx_->streams[i]->time_base.num, 1);
            EXPECT_EQ(ctx_->streams[i]->time_base.den, 90000);
        }
        EXPECT_EQ(rtmp_check_input(ctx_.get()), 0);
    }
}

TEST_F(RtmpInput, VideoStreamCarriesSizeRateAndSpsPpsAsExtradata) {
    g_video.TimeScale = 60;
    g_video.TimePerFrame = 2;
    ASSERT_EQ(build(1, AUDIO_OFF), 0);
    EXPECT_EQ(height_, 1080);
    const AVStream* st = ctx_->streams[0];
    const AVCodecParameters* par = st->codecpar;
    EXPECT_EQ(par->codec_id, AV_CODEC_ID_H264);
    EXPECT_EQ(par->width, 1920);
    EXPECT_EQ(par->height, 1080);
    EXPECT_EQ(par->format, AV_PIX_FMT_YUVJ420P);
    EXPECT_EQ(par->bit_rate, 2000000);
    // 60/2 is kept as given, not reduced.
    EXPECT_EQ(st->avg_frame_rate.num, 60);
    EXPECT_EQ(st->avg_frame_rate.den, 2);
    EXPECT_EQ(st->r_frame_rate.num, 60);
    std::vector<uint8_t> want(kSps, kSps + sizeof(kSps));
    want.insert(want.end(), kPps, kPps + sizeof(kPps));
    ASSERT_EQ(par->extradata_size, static_cast<int>(want.size()));
    EXPECT_EQ(std::vector<uint8_t>(par->extradata, par->extradata + par->extradata_size), want);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(par->extradata[par->extradata_size + i], 0) << "padding " << i;
}

TEST_F(RtmpInput, AudioSpecificConfigFromRateAndChannels) {
    struct Case {
        unsigned rate, channels;
        uint8_t b0, b1;
    } cases[] = {{48000, 2, 0x11, 0x90}, {44100, 1, 0x12, 0x08}, {16000, 1, 0x14, 0x08}, {8000, 6, 0x15, 0xB0}};
    for (const auto& c : cases) {
        g_audio.SampleRate = c.rate;
        g_audio.channels = c.channels;
        g_audio.format = 0x31;  // upper bits ignored: AAC
        ASSERT_EQ(build(0, AUDIO_ACTIVE), 0) << c.rate;
        const AVCodecParameters* par = ctx_->streams[0]->codecpar;
        EXPECT_EQ(par->codec_id, AV_CODEC_ID_AAC);
        EXPECT_EQ(par->sample_rate, static_cast<int>(c.rate));
        EXPECT_EQ(par->ch_layout.nb_channels, static_cast<int>(c.channels));
        EXPECT_EQ(par->format, AV_SAMPLE_FMT_FLTP);
        EXPECT_EQ(par->bit_rate, 128000);
        EXPECT_EQ(par->bits_per_coded_sample, 16);
        ASSERT_EQ(par->extradata_size, 2);
        EXPECT_EQ(par->extradata[0], c.b0) << c.rate << "/" << c.channels;
        EXPECT_EQ(par->extradata[1], c.b1) << c.rate << "/" << c.channels;
    }
    g_audio.channels = 1;
    ASSERT_EQ(build(0, AUDIO_ACTIVE), 0);
    const AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    EXPECT_EQ(av_channel_layout_compare(&ctx_->streams[0]->codecpar->ch_layout, &mono), 0);
}

TEST_F(RtmpInput, BadConfigurationsAreRefusedWithTheirMessage) {
    struct Case {
        const char* name;
        std::function<void()> spoil;
        int video;
        std::string message;
        bool minus_one;  // the documented -1; otherwise any negative code
    } cases[] = {
        {"video codec 4", [] { g_video.MediaId = 4; }, 1, "Invalid video codec id 4\n", true},
        {"7 channels", [] { g_audio.channels = 7; }, 0, "Invalid audio channels 7\n", true},
        {"0 channels", [] { g_audio.channels = 0; }, 0, "Invalid audio channels!\n", true},
        {"9 channels", [] { g_audio.channels = 9; }, 0, "Invalid audio channels!\n", true},
        {"audio codec 8", [] { g_audio.format = 0x18; }, 0, "Invalid audio codec id 8\n", true},
        {"rate 12345", [] { g_audio.SampleRate = 12345; }, 0, "Invalid audio sample rate 12345\n", true},
        // Unset parameters would leave a stream the muxer cannot describe.
        {"rate 0", [] { g_audio.SampleRate = 0; }, 0, "Invalid audio sample rate 0\n", false},
        {"width 0", [] { g_video.Width = 0; }, 1, "Invalid video size", false},
        {"height 0", [] { g_video.Height = 0; }, 1, "Invalid video size", false},
        {"time scale 0", [] { g_video.TimeScale = 0; }, 1, "Invalid video frame rate", false},
        {"time per frame 0", [] { g_video.TimePerFrame = 0; }, 1, "Invalid video frame rate", false},
        {"SPS length past its field", [] { g_video.SPS_len = 65; }, 1, "Invalid video SPS/PPS length", false},
    };
    for (auto& c : cases) {
        SetUp();
        c.spoil();
        int ret = 0;
        std::string out = stdout_of([&] { ret = build(c.video, AUDIO_ACTIVE); });
        if (c.minus_one)
            EXPECT_EQ(ret, -1) << c.name;
        else
            EXPECT_LT(ret, 0) << c.name;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.name << ": " << out;
    }
}

TEST_F(RtmpInput, StreamsWithoutACodecFailTheInputCheck) {
    g_video.MediaId = 0;  // AV_CODEC_ID_NONE
    ASSERT_EQ(build(1, AUDIO_OFF), 0);
    EXPECT_LT(rtmp_check_input(ctx_.get()), 0);
    SetUp();
    g_audio.format = 0;
    ASSERT_EQ(build(1, AUDIO_ACTIVE), 0);
    EXPECT_LT(rtmp_check_input(ctx_.get()), 0);
    ctx_.reset(avformat_alloc_context());
    EXPECT_LT(rtmp_check_input(ctx_.get()), 0) << "no stream at all";
}

TEST_F(RtmpInput, ConfigurationIsAwaitedTenAttempts) {
    g_audio_failures = 9;  // ready at the 10th attempt: accepted
    ASSERT_EQ(build(0, AUDIO_ACTIVE), 0);
    EXPECT_EQ(g_audio_calls, 10);

    SetUp();
    g_video_failures = 10;  // never ready within 10 attempts
    EXPECT_EQ(build(1, AUDIO_ACTIVE), -1);
    EXPECT_EQ(g_video_calls, 10);
    EXPECT_EQ(g_audio_calls, 0) << "audio is not asked for after the video timeout";
}

TEST_F(RtmpInput, TimeBaseHelperReducesAndRefusesInvalidOnes) {
    ctx_.reset(avformat_alloc_context());
    AVStream* st = avformat_new_stream(ctx_.get(), nullptr);
    rtmp_set_pts_info(st, 33, 2, 180000);
    EXPECT_EQ(st->time_base.num, 1);
    EXPECT_EQ(st->time_base.den, 90000);
    EXPECT_EQ(st->pts_wrap_bits, 33);
    rtmp_set_pts_info(st, 32, 0, 1000);  // invalid: left as it was
    EXPECT_EQ(st->time_base.den, 90000);
    EXPECT_EQ(st->pts_wrap_bits, 33);
}

}  // namespace
