// Publisher pieces that need no encoder: the silence frame, which stream a
// frame goes to, the I/O interrupt callback's thresholds (codes checked at a
// real rtos_sim), and the guards of an uninitialised publisher.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "camera_link/netstatus.h"
#include "frame_reader.h"
#include "kivo_rtmp.h"
#include "kivo_rtmp_internal.h"
#include "kivo_stream.h"
#include "live_log.h"
#include "live_streamer.h"
#include "pkt_queue.h"
#include "rtos_notify.h"
#include "test_support.h"
#include "../stream_source/log_helper.h"

namespace {

struct CtxDeleter {
    void operator()(AVFormatContext* c) const { avformat_free_context(c); }
};
using Ctx = std::unique_ptr<AVFormatContext, CtxDeleter>;

Ctx context_of(std::initializer_list<std::pair<AVMediaType, AVCodecID>> streams) {
    Ctx c(avformat_alloc_context());
    for (const auto& s : streams) {
        AVStream* st = avformat_new_stream(c.get(), nullptr);
        st->codecpar->codec_type = s.first;
        st->codecpar->codec_id = s.second;
    }
    return c;
}

std::string run_log() { return kt::read_file("/tmp/SD0/rtmp_live_0.log"); }

TEST(KivoRtmp, SilentFrameIsThe334ByteSilenceFrame) {
    uint8_t buf[SILENT_FRAME_SIZE + 1];
    memset(buf, 0xAA, sizeof(buf));
    rtmp_fill_silent_frame(buf);
    std::map<int, uint8_t> set = {{0, 0x01},   {1, 0x48},   {2, 0x20},   {3, 0x06},   {4, 0xFF},
                                  {5, 0xF0},   {274, 0x0D}, {275, 0xE5}, {276, 0x60}, {333, 0x1C}};
    for (int i = 0; i < SILENT_FRAME_SIZE; ++i) EXPECT_EQ(buf[i], set.count(i) ? set[i] : 0) << "byte " << i;
    EXPECT_EQ(buf[SILENT_FRAME_SIZE], 0xAA) << "written past its end";
}

TEST(KivoRtmp, FramesGoOnlyToAStreamOfTheirOwnMedia) {
    Ctx av = context_of({{AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264}, {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC}});
    Ctx audio_only = context_of({{AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC}});
    Ctx video_only = context_of({{AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264}});
    Ctx other = context_of({{AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_MJPEG}, {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_PCM_S16LE}});
    struct Case {
        AVFormatContext* ctx;
        uint32_t type;
        int stream;
        bool key;
    } cases[] = {
        {av.get(), 1, 0, true},          {av.get(), 2, 0, true},          {av.get(), 3, 0, false},
        {av.get(), 4, 0, false},         {av.get(), 8, 1, true},          {av.get(), 5, -1, false},
        {av.get(), 255, -1, false},      {av.get(), 0, -1, false},        {audio_only.get(), 1, -1, true},
        {audio_only.get(), 4, -1, false}, {video_only.get(), 8, -1, true}, {other.get(), 1, -1, true},
        {other.get(), 8, -1, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rtmp_pick_stream(c.ctx, c.type), c.stream) << "type " << c.type;
        EXPECT_EQ(rtmp_is_key_type(c.type), c.key) << "type " << c.type;
    }
}

TEST(KivoRtmp, SilenceModeSendsTheSilenceFrameOrNoAudioAtAll) {
    uint8_t live[16] = {0xAB}, silence[SILENT_FRAME_SIZE] = {0x01};
    const rtmp_payload frame{live, sizeof(live)}, silent{silence, SILENT_FRAME_SIZE}, none{nullptr, 0};
    struct Case {
        const char* name;
        uint32_t type;
        int mode;
        rtmp_payload silent;
        bool sent;
        const uint8_t* data;  // payload sent
        int size;
    } cases[] = {
        {"silence mode: audio carries the silence frame", 8, AUDIO_SILENCE, silent, true, silence, SILENT_FRAME_SIZE},
        {"silence mode without a silence frame: audio dropped", 8, AUDIO_SILENCE, none, false, nullptr, 0},
        {"silence mode: video untouched", 1, AUDIO_SILENCE, none, true, live, sizeof(live)},
        {"type 4 video untouched", 4, AUDIO_SILENCE, silent, true, live, sizeof(live)},
        {"live audio", 8, AUDIO_ACTIVE, silent, true, live, sizeof(live)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rtmp_payload out{nullptr, -1};
        ASSERT_EQ(rtmp_choose_payload(c.type, c.mode, frame, c.silent, &out), c.sent);
        if (!c.sent) continue;
        EXPECT_EQ(out.data, c.data);
        EXPECT_EQ(out.size, c.size);
    }
}

TEST(KivoRtmp, UnknownFrameTypesAreLoggedAndType4StillGoesOnTheVideoStream) {
    KT_REQUIRE_SD0();
    Ctx av = context_of({{AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264}, {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC}});
    Ctx audio_first = context_of({{AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC}, {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264}});
    Ctx audio_only = context_of({{AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC}});
    struct Case {
        const char* name;
        AVFormatContext* ctx;
        uint32_t type;
        int stream;
        size_t lines;  // "Unrecongnized frame type\n": one per stream examined
    } cases[] = {
        {"type 4, video first", av.get(), 4, 0, 1},
        {"type 4 passes the audio stream", audio_first.get(), 4, 1, 2},
        {"type 4 without a video stream", audio_only.get(), 4, -1, 1},
        {"type 5", av.get(), 5, -1, 2},
        {"type 3", audio_first.get(), 3, 1, 0},
        {"audio", audio_first.get(), 8, 0, 0},
    };
    live_log_close();
    ASSERT_EQ(live_log_open(), 0);  // a fresh rtmp_live_0.log
    size_t before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rtmp_pick_stream(c.ctx, c.type), c.stream);
        size_t now = count_of(run_log(), "Unrecongnized frame type\n");
        EXPECT_EQ(now - before, c.lines);
        before = now;
    }
    live_log_close();
}

class Interrupt : public ::testing::Test {
protected:
    void SetUp() override {
        KT_REQUIRE_SD0();
        dir_ = kt::make_temp_dir("interrupt");
        ASSERT_TRUE(sim_.start(dir_));
        setenv("KIVO_RTOS_SOCKET", sim_.socket().c_str(), 1);
        ASSERT_EQ(rtos_notify_init(), 0);
        live_log_open();
    }
    void TearDown() override {
        rtos_notify_release();
        live_log_close();
        rtmp_send_state().send_in_progress = 0;
    }
    // A write that began `age_ms` ago.
    static int check(int64_t age_ms, std::atomic<int>* stop = nullptr) {
        static std::atomic<int> no_stop{0};
        auto& s = rtmp_send_state();
        s.send_in_progress = 1;
        s.send_start_ms = now_ms() - age_ms;
        return rtmp_interrupt_cb(stop ? stop : &no_stop);
    }
    std::string dir_;
    kt::RtosSim sim_;
};

TEST_F(Interrupt, SlowSendReportsThenRecoversThenChecksNetworkThenAbortsOnce) {
    auto& s = rtmp_send_state();
    s.send_in_progress = 0;
    EXPECT_EQ(rtmp_interrupt_cb(&stop_requested), 0) << "no write running";

    EXPECT_EQ(check(1000), 0);
    EXPECT_EQ(check(5000), 0) << "5000 ms is not over 5000";
    EXPECT_EQ(check(6000), 0);
    EXPECT_EQ(check(7000), 0) << "code 40 only once";
    EXPECT_EQ(check(2500), 0) << "not yet under 2000 ms";
    EXPECT_EQ(check(100), 0);
    EXPECT_EQ(check(100), 0) << "code 41 only once";
    EXPECT_EQ(net_check_requested.load(), 0);

    EXPECT_EQ(check(12000), 0);
    EXPECT_EQ(net_check_requested.load(), 1);
    EXPECT_EQ(check(13000), 0);

    s.send_block_reported = 0;  // the mux loop clears it before each write
    EXPECT_EQ(check(21000), -1) << "a write over 20 s is aborted";
    EXPECT_EQ(check(22000), 0) << "only once per write";

    ASSERT_TRUE(kt::wait_until([&] { return sim_.codes().size() >= 3; }, 3000));
    EXPECT_EQ(sim_.codes(), (std::vector<int>{40, 41, 40}));
    std::string log = run_log();
    size_t first = log.find("======>We Start to Check Network3!\n");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("======>We Start to Check Network3!\n", first + 1), std::string::npos) << "logged once";
    EXPECT_NE(log.find("pkt snd block !!!, netstatus=0\r\n"), std::string::npos);
    net_check_requested = 0;
}

TEST_F(Interrupt, StopRequestAbortsAnyBlockingCall) {
    std::atomic<int> stop{1};
    rtmp_send_state().send_in_progress = 0;
    EXPECT_EQ(rtmp_interrupt_cb(&stop), -1);
    EXPECT_EQ(check(10, &stop), -1);
    EXPECT_NE(run_log().find("Callback interrupt!flag:1\n"), std::string::npos);
}

TEST(KivoRtmpGuards, UninitialisedPublisherRefusesToRunAndLabelsZero) {
    KT_REQUIRE_SD0();
    live_log_open();
    EXPECT_EQ(rtmpRun("rtmp://127.0.0.1:1/live/k", 0), -1);
    std::string log = run_log();
    EXPECT_NE(log.find("rtmpRun entry\nKivoRtmp is not inited. Abort.\nrtmpRun leave\n"), std::string::npos) << log;
    EXPECT_EQ(rtmp_status, RTMP_STATUS_NONE);
    char label[16];
    EXPECT_EQ(rtmp_format_label(label, sizeof(label)), 2);
    EXPECT_STREQ(label, "0p");
    live_log_close();
}

// The reorder queue lets out the lowest pts, not the oldest packet, while the
// frame reader keeps only the ten frames taken before the current one. A
// packet overtaken by lower pts (here the first one, far ahead) stays queued
// after its frame was let go; once the ring fills, the producer writes over
// those bytes, and the packet must still carry its own payload.
TEST(KivoRtmpQueue, QueuedPacketKeepsItsPayloadAfterTheReaderLetsItsFrameGo) {
    KT_REQUIRE_SD0();
    live_log_open();
    ASSERT_EQ(pkt_queue_init(10), 0);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    frame_reader* reader = frame_reader_create(fds[1], 0);
    ASSERT_NE(reader, nullptr);

    constexpr uint32_t kFrame = 600 * 1024;  // 13.6 frames fill the 8 MiB ring
    constexpr int64_t kAhead = 1000000;
    std::vector<uint8_t> enc(1 << 20);
    // Frame i is filled with 10 + i (never an access unit delimiter byte).
    auto feed = [&](int i) {
        memset(enc.data(), 10 + i, kFrame);
        KivoStreamFrame f{};
        f.SeqNum = static_cast<uint32_t>(i);
        f.Pts = i == 0 ? kAhead : static_cast<uint64_t>(i) * 3000;
        f.Type = i == 0 ? KIVOSTREAM_FRAME_IDR : KIVOSTREAM_FRAME_P;
        f.Data = f.BufBase = enc.data();
        f.BufLimit = enc.data() + enc.size();
        f.Size = kFrame;
        frame_ready_callback(&f, reader);
    };
    int checked = 0;
    auto check_out = [&](AVPacket* out) {
        if (!out) return;
        if (out->size == static_cast<int>(kFrame)) {
            int want = out->pts == kAhead ? 10 : 10 + static_cast<int>(out->pts / 3000);
            int bad = 0;
            for (int b = 0; b < out->size; ++b) bad += out->data[b] != want;
            EXPECT_EQ(bad, 0) << "payload of the packet with pts " << out->pts << " was overwritten";
            ++checked;
        }
        av_packet_free(&out);
    };
    uint32_t taken = 0;
    auto take = [&] {
        frame_desc d{};
        ASSERT_EQ(frame_reader_read_frame(reader, &d), 0);
        AVPacket* pkt = av_packet_alloc();
        pkt->data = d.Data + d.Reserve;
        pkt->size = static_cast<int>(d.Size);
        pkt->pts = pkt->dts = d.Pts;
        check_out(rtmp_queue_packet(pkt, ++taken));
    };

    for (int i = 0; i <= 11; ++i) feed(i);
    for (int i = 0; i <= 11; ++i) take();  // the 12th read lets frame 0 go
    feed(12);
    feed(13);  // skips the ring's tail and lands on frame 0's bytes
    // Later packets push the held ones out, frame 0's last.
    for (int j = 0; j < 10; ++j) {
        AVPacket* later = av_packet_alloc();
        ASSERT_EQ(av_new_packet(later, 1), 0);
        later->pts = later->dts = 2 * kAhead + j;
        check_out(pkt_queue_push(later));
    }
    EXPECT_EQ(checked, 12);
    pkt_queue_release();
    frame_reader_release(reader);
    close(fds[0]);
    close(fds[1]);
    live_log_close();
}

}  // namespace

// Only these reach an open; any other URL is refused before, with no retry.
TEST(KivoRtmpOutput, OnlyRtmpAndRtmpsUrlsAreSupported) {
    struct Case {
        const char* url;
        bool supported;
    } cases[] = {
        {"rtmp://127.0.0.1/live/k", true}, {"rtmps://a.example:443/live2/k", true},
        {"rtmpt://127.0.0.1/live/k", false}, {"rtmpe://127.0.0.1/live/k", false},
        {"rtmpts://127.0.0.1/live/k", false}, {"file:/tmp/x.flv", false},
        {"rtmp:/127.0.0.1/live/k", false}, {"RTMP://127.0.0.1/live/k", false},
        {" rtmp://127.0.0.1/live/k", false}, {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(rtmp_url_supported(c.url), c.supported) << c.url;
    EXPECT_FALSE(rtmp_url_supported(nullptr));
}

// FFmpeg's rtmp protocol reconnects by itself when the server asks for
// authentication. Only an FFmpeg that opens that connection with the same TLS
// verification (our patched build) may be given an rtmps:// URL with a user
// name; with any other (Debian's) such a URL is refused with one clear line.
TEST(KivoRtmpOutput, RtmpsUserNameOnlyWhereTheReconnectionForAuthenticationIsVerified) {
#if KIVO_FFMPEG_RTMP_KEEPS_TLS_OPTIONS
    const bool verified = true;
#else
    const bool verified = false;
#endif
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"rtmps://cam:Pa55@127.0.0.1:1/live/k", verified},
        {"rtmps://cam@127.0.0.1:1/live/k", verified},
        {"rtmps://cam:p%40ss@a.example/live/k", verified},
        {"rtmps://127.0.0.1:1/live/k", true},
        {"rtmps://127.0.0.1:1/live/k@y", true},      // an '@' in the key is no user name
        {"rtmps://127.0.0.1:1/live/k?u=a@b", true},  // nor one in the query
        {"rtmp://cam:Pa55@127.0.0.1:1/live/k", true},  // no TLS to lose
    };
    for (const Case& c : cases) EXPECT_EQ(rtmp_url_user_allowed(c.url), c.allowed) << c.url;

    KT_REQUIRE_SD0();
    live_log_open();
    int ret = rtmpRun("rtmps://cam:Pa55w0rd@127.0.0.1:1/live/k", 0);
    std::string log = run_log();
    live_log_close();
    EXPECT_EQ(log.find("Pa55w0rd"), std::string::npos) << log;
    const std::string refused =
        "rtmpRun: RTMP URL refused: rtmps://****@127.0.0.1:1/live/**** carries a user name, which this build "
        "cannot send over rtmps:// safely (its FFmpeg reconnects for authentication without verifying the server)\n";
    if (verified) {
        EXPECT_EQ(ret, -1);  // on to the next check: the publisher is not initialised
        EXPECT_EQ(log.find("RTMP URL refused"), std::string::npos) << log;
    } else {
        EXPECT_EQ(ret, AVERROR(EINVAL));
        EXPECT_NE(log.find(refused), std::string::npos) << log;
        EXPECT_EQ(log.find("KivoRtmp is not inited"), std::string::npos) << log;
    }
}

// The output opens only RTMP(S): an address from outside (the API's reply in
// YouTube mode) must not make the streamer write a local file or a pipe.
TEST(KivoRtmpOutput, OpensOnlyRtmpAndRtmps) {
    std::string dir = kt::make_temp_dir("rtmp_out");
    struct Case {
        std::string url;
        const char* protocol;
        bool allowed;
    } cases[] = {
        {"file:" + dir + "/out.flv", "file", false},
        {dir + "/plain.flv", "file", false},
        {"pipe:1", "pipe", false},
        {"http://127.0.0.1:1/live/x", "http", false},
        {"rtmp://127.0.0.1:1/live/x", "rtmp", true},  // nothing listens there: refused by the peer, not by us
    };
    // The lean FFmpeg build has no file, pipe or http protocol at all; where
    // the library has one, the streamer itself must refuse it.
    auto built_in = [](const char* name) {
        void* it = nullptr;
        while (const char* p = avio_enum_protocols(&it, 1))
            if (std::strcmp(p, name) == 0) return true;
        return false;
    };
    for (const Case& c : cases) {
        AVIOContext* pb = nullptr;
        int ret = rtmp_open_io(&pb, c.url.c_str(), nullptr);
        EXPECT_LT(ret, 0) << c.url;
        EXPECT_EQ(pb, nullptr) << c.url;
        if (c.allowed)
            EXPECT_NE(ret, AVERROR(EINVAL)) << c.url << ": the protocol itself was refused";
        else if (built_in(c.protocol))
            EXPECT_EQ(ret, AVERROR(EINVAL)) << c.url;
        else
            EXPECT_EQ(ret, AVERROR_PROTOCOL_NOT_FOUND) << c.url;
        if (pb) avio_closep(&pb);
    }
    EXPECT_NE(access((dir + "/out.flv").c_str(), F_OK), 0);
    EXPECT_NE(access((dir + "/plain.flv").c_str(), F_OK), 0);
}
