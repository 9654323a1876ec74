// live_streamer (and the publish driver) as whole processes, publishing the
// fixture streams replayed by rtos_sim to a real RTMP server. Each test runs
// in a network namespace of its own: a private loopback, so the camera
// control simulator's fixed port and the server's ports never meet another
// test's. What depends on the server runs against every kind of it (nginx,
// node-media-server, the ffmpeg tool's listen mode); what does not, against
// nginx alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "netns.h"
#include "publisher_e2e.h"
#include "rtmp_auth_peer.h"
#include "rtmp_server.h"
#include "stream_time.h"
#include "test_certs.h"
#include "test_support.h"

namespace {

const char* kKey = "e2ekey9876";

// Access units of an Annex B stream with access unit delimiters, and the
// position of the first IDR among them.
struct H264Count {
    int frames = 0;
    int before_idr = -1;
};
H264Count count_h264(const std::string& data) {
    H264Count c;
    for (size_t i = 0; i + 4 < data.size(); ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        int type = data[i + 3] & 0x1F;
        if (type == 9) ++c.frames;
        if (type == 5 && c.before_idr < 0) c.before_idr = c.frames - 1;
        i += 2;
    }
    return c;
}

class Publisher : public ::testing::Test {
protected:
    explicit Publisher(kt::RtmpServerKind kind = kt::RtmpServerKind::kNginx) : server_(kind) {}
    void SetUp() override {
        KT_REQUIRE_SD0();
        std::string missing = kt::rtmp_server_missing(server_.kind());
        ASSERT_EQ(missing, "") << "missing: " << missing;
        ASSERT_TRUE(kt::enter_private_netns()) << "needs root for a network namespace";
        dir_ = kt::make_temp_dir("publisher");
        ASSERT_EQ(missing_fixture(), "") << "missing fixture (build target 'fixtures')";
        unlink("/tmp/SD0/rtmp_live_0.log");
    }
    void TearDown() override {
        streamer_.stop(3000);
        camera_.stop(1000);
    }

    bool start_server(int port = 0) {
        mkdir((dir_ + "/nginx").c_str(), 0755);
        return server_.start(dir_ + "/nginx", port);
    }
    // rtos_sim replaying `video` and `audio`; `extra` adds options (--fast, --loop).
    void start_peers(const std::string& video, const std::string& audio, std::vector<std::string> extra = {}) {
        std::vector<std::string> opts = {"--video", fixture(video), "--audio", fixture(audio)};
        opts.insert(opts.end(), extra.begin(), extra.end());
        ASSERT_TRUE(sim_.start(dir_, opts));
        ASSERT_TRUE(kt::start_camera_ctl_sim(camera_, dir_)) << "camera_ctl_sim did not listen";
    }
    void start_streamer(const std::string& url, std::vector<std::string> env = {}) {
        env.push_back(sim_.env());
        streamer_ = kt::spawn({kt::build_path("streamer/live_streamer"), url, "start"}, dir_, "live_streamer", env);
    }
    void start_driver(const std::string& url, const std::string& mode) {
        streamer_ = kt::spawn({kt::build_path("tests/e2e/publisher/publish_driver"), url, mode}, dir_,
                              "publish_driver", {sim_.env()});
    }
    static std::string run_log() { return kt::read_file("/tmp/SD0/rtmp_live_0.log"); }
    bool wait_log(const std::string& text, int timeout_ms, size_t times = 1) {
        return kt::wait_until(
            [&] {
                std::string log = run_log();
                size_t n = 0;
                for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
                return n >= times;
            },
            timeout_ms);
    }
    bool wait_code(int code, int timeout_ms, int times = 1) {
        return kt::wait_until([&] { return count_of(sim_.codes(), code) >= times; }, timeout_ms);
    }
    void stop_streamer_ok() {
        stop_ms_ = kt::wall_ms();
        streamer_.signal(SIGTERM);
        ASSERT_TRUE(streamer_.wait(10000)) << run_log();
        EXPECT_EQ(streamer_.exit_code(), 0) << run_log() << streamer_.err();
    }
    // The codes sent before the stop signal. A stop that lands during a write
    // aborts it, and the failed write starts a reconnection (code 39) by
    // design; slow writes (a sanitizer, a loaded machine) make that likely.
    std::vector<int> codes_before_stop() const { return sim_.codes_before(stop_ms_); }
    // The stream key never shows in the run log or on the console.
    void expect_key_hidden() {
        EXPECT_EQ(run_log().find(kKey), std::string::npos);
        EXPECT_EQ(streamer_.err().find(kKey), std::string::npos) << streamer_.err();
        EXPECT_EQ(streamer_.out().find(kKey), std::string::npos);
    }
    // Per stream: timestamps never go back.
    static void expect_monotonic(const kt::Probe& p) {
        for (const auto& st : p.streams) {
            long long prev = -1;
            for (const auto& pk : p.packets_of(st.index)) {
                EXPECT_GE(pk.dts_ms, prev) << st.codec_type;
                prev = pk.dts_ms;
            }
        }
    }
    kt::Probe probe_last() {
        auto recs = server_.recordings(kKey);
        if (recs.empty()) return {};
        return kt::probe(recs.back());
    }

    std::string dir_;
    kt::RtmpServer server_;
    kt::RtosSim sim_;
    kt::Proc camera_;
    kt::Proc streamer_;
    long long stop_ms_ = 0;
};

// The same, against each kind of server.
class PublisherOn : public Publisher, public ::testing::WithParamInterface<kt::RtmpServerKind> {
protected:
    PublisherOn() : Publisher(GetParam()) {}
};

std::string server_kind_name(const ::testing::TestParamInfo<kt::RtmpServerKind>& i) {
    return kt::rtmp_server_name(i.param);
}

TEST_P(PublisherOn, PublishesUntilStopWithMatchingStreamsAndSync) {
    ASSERT_TRUE(start_server());
    ASSERT_NO_FATAL_FAILURE(start_peers("video_1920x1080_30.h264", "audio_48k_stereo.aac"));
    start_streamer(server_.url(kKey));
    ASSERT_TRUE(wait_code(5, 20000)) << run_log();
    sleep(4);
    ASSERT_NO_FATAL_FAILURE(stop_streamer_ok());
    server_.stop();

    std::vector<int> codes = codes_before_stop();
    EXPECT_EQ(count_of(codes, 5), 1);
    EXPECT_EQ(count_of(codes, 6), 0);
    EXPECT_EQ(count_of(codes, 39), 0);
    std::string log = run_log();
    EXPECT_NE(log.find("===============KivoRtmp Running================\n\r"), std::string::npos);
    EXPECT_NE(log.find("KivoRtmp_release leave\n"), std::string::npos);
    expect_key_hidden();

    kt::Probe p = probe_last();
    ASSERT_TRUE(p.ok) << p.error;
    const kt::ProbeStream* v = p.first("video");
    const kt::ProbeStream* a = p.first("audio");
    ASSERT_TRUE(v && a);
    EXPECT_EQ(v->codec_name, "h264");
    EXPECT_EQ(v->width, 1920);
    EXPECT_EQ(v->height, 1080);
    EXPECT_EQ(a->codec_name, "aac");
    EXPECT_EQ(a->sample_rate, 48000);
    EXPECT_EQ(a->channels, 2);
    auto vp = p.packets_of(v->index), ap = p.packets_of(a->index);
    ASSERT_GT(vp.size(), 60u);  // about 4 s at 30 fps
    ASSERT_GT(ap.size(), 100u);
    EXPECT_TRUE(vp.front().key) << "the stream starts at an IDR frame";
    expect_monotonic(p);
    // Stream time: the first packet published is 0, whatever the encoder's clock.
    long long first = std::min(vp.front().pts_ms, ap.front().pts_ms);
    EXPECT_GE(first, 0);
    EXPECT_LE(first, 50);
    EXPECT_LE(std::llabs(vp.front().pts_ms - ap.front().pts_ms), 100);
    EXPECT_LE(std::llabs(vp.back().pts_ms - ap.back().pts_ms), 100);
}

TEST_P(PublisherOn, EndOfStreamEndsTheRunAndEveryFrameButTheQueuedOnesArrives) {
    ASSERT_TRUE(start_server());
    // The encoder starts only once the streamer waits for it, so its first
    // frame (an IDR frame) is the first one the streamer takes.
    std::string sent_log = dir_ + "/sent.jsonl";
    ASSERT_NO_FATAL_FAILURE(
        start_peers("video_640x360_30.h264", "audio_48k_stereo.aac", {"--idle", "--sent-log", sent_log}));
    start_streamer(server_.url(kKey));
    ASSERT_TRUE(wait_log("Retrieve video config fail[1 th]", 30000)) << run_log();
    ASSERT_EQ(sim_.ctl({"start"}), 0);
    ASSERT_TRUE(wait_code(5, 20000)) << run_log();
    sleep(3);
    ASSERT_EQ(sim_.ctl({"eos"}), 0);
    ASSERT_TRUE(streamer_.wait(15000)) << run_log();
    EXPECT_EQ(streamer_.exit_code(), 0) << run_log();
    std::string state;
    ASSERT_EQ(sim_.ctl({"encoder"}, &state), 0);
    server_.stop();
    std::string log = run_log();
    EXPECT_NE(log.find("EOS\n"), std::string::npos);
    EXPECT_EQ(log.find("wait rtmp retry stop sig!"), std::string::npos);
    EXPECT_EQ(count_of(sim_.codes(), 5), 1);

    kt::Probe p = probe_last();
    ASSERT_TRUE(p.ok) << p.error;
    const kt::ProbeStream* v = p.first("video");
    const kt::ProbeStream* a = p.first("audio");
    ASSERT_TRUE(v && a);
    EXPECT_EQ(v->width, 640);
    EXPECT_EQ(v->height, 360);
    // The fixture starts with an IDR frame, so nothing is dropped in front.
    ASSERT_EQ(count_h264(kt::read_file(fixture("video_640x360_30.h264"))).before_idr, 0);
    // The stream source opens its FIFOs only after the encoder's start
    // command, so the encoder's first frames may be gone before the first IDR
    // frame the reader sees: what lies before the recording's first packet
    // of each stream was sent but is dropped on purpose. The sent log names
    // the first video frame recorded (its number n is its place on the
    // encoder's clock, n / 30 s); audio keeps its offset from it in stream time.
    auto vp = p.packets_of(v->index), ap = p.packets_of(a->index);
    ASSERT_FALSE(vp.empty() || ap.empty());
    kt::Accounting acc = account_recordings(server_, kKey, sent_log, {}, kt::wall_ms());
    ASSERT_FALSE(acc.arrived.empty()) << acc.report();
    long long first_video = acc.arrived.front().first;
    double first_audio_ms = first_video * 1000.0 / 30 + static_cast<double>(ap.front().pts_ms - vp.front().pts_ms);
    long long before_idr = first_video + std::llround(first_audio_ms * 48000 / 1024000.0);
    long long sent = kt::json_int(state, "video_sent") + kt::json_int(state, "audio_sent") - before_idr;
    long long got = static_cast<long long>(vp.size() + ap.size());
    // Everything else but what the reorder queue held when the stream ended
    // (and the muxer's one-packet interleaving slot) reached the server.
    EXPECT_LE(got, sent) << state << " first pts " << vp.front().pts_ms << "/" << ap.front().pts_ms;
    EXPECT_GE(got, sent - 11) << state << " first pts " << vp.front().pts_ms << "/" << ap.front().pts_ms;
    expect_monotonic(p);
}

TEST_F(Publisher, EndOfStreamGivenByAnEntryEndsTheRunLikeAStop) {
    ASSERT_TRUE(start_server());
    // The encoder ends its streams with entries of size 0xFFFFFF; no FIFO
    // end-of-stream event comes.
    ASSERT_NO_FATAL_FAILURE(start_peers("video_640x360_30.h264", "audio_48k_stereo.aac", {"--loop", "--eos-entry"}));
    start_streamer(server_.url(kKey));
    ASSERT_TRUE(wait_code(5, 20000)) << run_log();
    sleep(2);
    ASSERT_EQ(sim_.ctl({"eos"}), 0);
    ASSERT_TRUE(streamer_.wait(15000)) << "the entry did not end the run\n" << run_log();
    EXPECT_EQ(streamer_.exit_code(), 0) << run_log();
    server_.stop();
    std::string log = run_log();
    EXPECT_NE(log.find("EOS\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Got KIVO_NETFIFO_EVENT_DATA_EOS"), std::string::npos) << log;
    EXPECT_EQ(log.find("wait rtmp retry stop sig!"), std::string::npos) << log;
    EXPECT_NE(log.find("KivoRtmp_release leave\n"), std::string::npos) << log;
    std::vector<int> codes = sim_.codes();
    EXPECT_EQ(count_of(codes, 5), 1);
    EXPECT_EQ(count_of(codes, 39), 0);
    kt::Probe p = probe_last();
    ASSERT_TRUE(p.ok) << p.error;
    ASSERT_TRUE(p.first("video"));
    EXPECT_GT(p.packets_of(p.first("video")->index).size(), 30u);
}

TEST_P(PublisherOn, SpsAndPpsMissingFromTheFirstIdrFramesAreTakenFromALaterOne) {
    ASSERT_TRUE(start_server());
    // SPS and PPS come only with every third IDR frame (one a second); the
    // encoder starts once the streamer waits, so the first two IDR frames it
    // sees have none.
    ASSERT_NO_FATAL_FAILURE(start_peers("video_640x360_30.h264", "audio_48k_stereo.aac",
                                        {"--idle", "--loop", "--headers-every", "3"}));
    start_streamer(server_.url(kKey));
    // Start-up (camera session, vf polling) takes about 9 s, more under a sanitizer.
    ASSERT_TRUE(wait_log("Retrieve video config fail[1 th]", 30000)) << run_log();
    ASSERT_EQ(sim_.ctl({"start"}), 0);
    ASSERT_TRUE(wait_code(5, 20000)) << run_log();
    sleep(2);
    ASSERT_NO_FATAL_FAILURE(stop_streamer_ok());
    server_.stop();
    std::string log = run_log();
    size_t n = 0;
    for (size_t at = log.find("Parse_SPS_PPS: cannot find SPS\n"); at != std::string::npos;
         at = log.find("Parse_SPS_PPS: cannot find SPS\n", at + 1))
        ++n;
    EXPECT_EQ(n, 2u) << log;
    EXPECT_LT(log.rfind("Parse_SPS_PPS: cannot find SPS\n"), log.find("===============KivoRtmp Running")) << log;
    // The stream description carries the SPS/PPS of the third IDR frame.
    kt::Probe p = probe_last();
    ASSERT_TRUE(p.ok) << p.error;
    const kt::ProbeStream* v = p.first("video");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->codec_name, "h264");
    EXPECT_EQ(v->width, 640);
    EXPECT_EQ(v->height, 360);
    EXPECT_GT(p.packets_of(v->index).size(), 30u);
}

TEST_P(PublisherOn, PtsSteppingBackIsLoggedThenTheMuxerRefusesItAndTheStreamerReconnects) {
    ASSERT_TRUE(start_server());
    // pts start ten hours from 0; a restart of the encoder sets them back
    // to there.
    ASSERT_NO_FATAL_FAILURE(start_peers("video_640x360_30.h264", "audio_48k_stereo.aac",
                                        {"--loop", "--pts-start", "36000"}));
    start_streamer(server_.url(kKey));
    ASSERT_TRUE(wait_code(5, 20000)) << run_log();
    sleep(3);
    ASSERT_EQ(sim_.ctl({"restart"}), 0);
    // The mux loop logs the step and writes the packet all the same; the
    // muxer refuses a timestamp that goes back, and the failed write starts
    // a reconnection, whose new output takes the new timestamps.
    ASSERT_TRUE(wait_log("Error !!!!!!prev pts=", 10000)) << run_log();
    ASSERT_TRUE(wait_code(113, 15000)) << run_log();
    sleep(2);
    ASSERT_NO_FATAL_FAILURE(stop_streamer_ok());
    server_.stop();
    std::string log = run_log();
    size_t step = log.find("Error !!!!!!prev pts="), fail = log.find("Error muxing packet, ret=", step);
    EXPECT_NE(fail, std::string::npos) << log;
    EXPECT_NE(log.find("=============>reconnect ok", fail), std::string::npos) << log;
    std::vector<int> codes = codes_before_stop();
    EXPECT_EQ(count_of(codes, 39), 1) << log;
    EXPECT_EQ(count_of(codes, 113), 1) << log;
    EXPECT_EQ(count_of(codes, 6), 0) << log;
    auto recs = server_.recordings(kKey);
    if (server_.kind() == kt::RtmpServerKind::kNodeMediaServer) {
        // node-media-server takes the same client's new connection, within
        // its grace time, as the publish going on: one recording, whose
        // timeline the server shifts on past the first connection's end.
        ASSERT_EQ(recs.size(), 1u);
        kt::Probe joined = kt::probe(recs[0]);
        ASSERT_TRUE(joined.ok) << joined.error;
        ASSERT_TRUE(joined.first("video"));
        EXPECT_GT(joined.packets_of(joined.first("video")->index).size(), 120u) << "about 5 s at 30 fps";
        expect_monotonic(joined);
        return;
    }
    // The encoder's clock, ten hours from 0, never reaches the server: the
    // first recording starts at stream time 0. The restart set the clock back
    // below that origin, so the second starts at 0 again (below where the
    // first ended).
    ASSERT_EQ(recs.size(), 2u);
    kt::Probe before = kt::probe(recs[0]), after = kt::probe(recs[1]);
    ASSERT_TRUE(before.ok && after.ok) << before.error << after.error;
    ASSERT_TRUE(before.first("video") && after.first("video"));
    auto vb = before.packets_of(before.first("video")->index), va = after.packets_of(after.first("video")->index);
    ASSERT_FALSE(vb.empty() || va.empty());
    EXPECT_LT(vb.front().pts_ms, 1000);
    EXPECT_LT(va.front().pts_ms, 1000);
    EXPECT_LT(va.front().pts_ms, vb.back().pts_ms);
    expect_monotonic(after);
}

// Stream time near the FLV limits, reached in seconds by placing the origin
// (the test-only setting) just before them.
class PublisherStreamTime : public Publisher {
protected:
    // Publishes the looped 640x360 stream with the origin at `start_ms`
    // until the encoder has sent `seconds` of frames after code 5.
    void publish_from(long long start_ms, int seconds) {
        sent_log_ = dir_ + "/sent.jsonl";
        ASSERT_TRUE(start_server());
        ASSERT_NO_FATAL_FAILURE(start_peers("video_640x360_30.h264", "audio_48k_stereo.aac",
                                            {"--loop", "--sent-log", sent_log_}));
        start_streamer(server_.url(kKey), {std::string(STREAM_TIME_START_ENV) + "=" + std::to_string(start_ms)});
        ASSERT_TRUE(wait_code(5, 20000)) << run_log();
        sleep(seconds);
        stop_at_ = kt::wall_ms();
        ASSERT_NO_FATAL_FAILURE(stop_streamer_ok());
        server_.stop();
    }
    // The video frames of each recording, in the order they were made.
    std::vector<std::vector<kt::RecordedFrame>> recorded_video() {
        std::vector<std::vector<kt::RecordedFrame>> out;
        for (const std::string& rec : server_.recordings(kKey)) {
            out.emplace_back();
            std::string err;
            EXPECT_TRUE(kt::read_flv_video(rec, out.size() - 1, out.back(), &err)) << err;
        }
        return out;
    }
    // Frame after frame, 33 or 34 ms apart: no jump, no step back.
    static void expect_no_jump(const std::vector<kt::RecordedFrame>& v, const std::string& what) {
        for (size_t i = 1; i < v.size(); ++i) {
            long long step = v[i].pts_ms - v[i - 1].pts_ms;
            ASSERT_TRUE(step >= 33 && step <= 34) << what << ": " << v[i - 1].pts_ms << " -> " << v[i].pts_ms;
        }
    }
    // Every frame sent from the first key frame on (but the last two seconds',
    // still queued at the stop) arrived once, in order, byte-exact.
    void expect_every_frame() {
        kt::Accounting a = account_recordings(server_, kKey, sent_log_, {}, stop_at_ - 2000);
        EXPECT_TRUE(a.ok()) << a.report();
        EXPECT_GT(a.matched, 150) << a.report();
    }

    std::string sent_log_;
    long long stop_at_ = 0;
};

TEST_F(PublisherStreamTime, TimestampsFrom2To24MsTravelExtendedAndArriveByteExact) {
    // From 2^24 ms on, RTMP carries a timestamp in its extended field.
    const long long kExtended = 1LL << 24;
    ASSERT_NO_FATAL_FAILURE(publish_from(kExtended - 3000, 8));
    std::vector<int> codes = codes_before_stop();
    EXPECT_EQ(count_of(codes, 5), 1);
    EXPECT_EQ(count_of(codes, 39), 0);
    auto recs = recorded_video();
    ASSERT_EQ(recs.size(), 1u);
    const auto& v = recs[0];
    ASSERT_GT(v.size(), 150u);
    EXPECT_TRUE(v.front().key);
    EXPECT_GE(v.front().pts_ms, kExtended - 3000);
    EXPECT_LT(v.front().pts_ms, kExtended - 2900);
    EXPECT_GT(v.back().pts_ms, kExtended + 2000) << "the stream did not cross 2^24 ms";
    expect_no_jump(v, "video");
    expect_every_frame();
    kt::Probe p = probe_last();
    ASSERT_TRUE(p.ok) << p.error;
    expect_monotonic(p);
}

TEST_F(PublisherStreamTime, BeforeTheFlvLimitTheStreamIsRenewedAtAKeyFrameWithoutAFaultCode) {
    ASSERT_NO_FATAL_FAILURE(publish_from(STREAM_TIME_RENEW_MS - 3000, 8));
    std::string log = run_log();
    const std::string renewed = "=============>stream renewed at stream time ";
    size_t at = log.find(renewed);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(renewed, at + 1), std::string::npos) << "one renewal, one line\n" << log;
    // A stop that lands during a write ends it with an error by design: only
    // what came before the stop counts.
    const std::string before_stop = log.substr(0, log.find("Callback interrupt!flag:"));
    EXPECT_EQ(before_stop.find("Error muxing packet"), std::string::npos) << log;
    // Not a fault: the RTOS hears nothing of it.
    std::vector<int> codes = codes_before_stop();
    EXPECT_EQ(codes, std::vector<int>{5}) << log;

    // The server saw one stream end below the limit and a new one begin at
    // 0 with a key frame, each without a jump.
    auto recs = recorded_video();
    ASSERT_EQ(recs.size(), 2u);
    const auto &old_stream = recs[0], &new_stream = recs[1];
    ASSERT_GT(old_stream.size(), 60u);
    ASSERT_GT(new_stream.size(), 60u);
    EXPECT_GE(old_stream.front().pts_ms, STREAM_TIME_RENEW_MS - 3000);
    EXPECT_GE(old_stream.back().pts_ms, STREAM_TIME_RENEW_MS - 34);
    EXPECT_LT(old_stream.back().pts_ms, STREAM_TIME_RENEW_MS + 1000) << "renewed at the first key frame";
    EXPECT_TRUE(new_stream.front().key);
    EXPECT_EQ(new_stream.front().pts_ms, 0);
    expect_no_jump(old_stream, "before the renewal");
    expect_no_jump(new_stream, "after the renewal");
    // Exact pictures on both sides: no frame lost, repeated or altered.
    expect_every_frame();
    for (const std::string& rec : server_.recordings(kKey)) {
        kt::Probe p = kt::probe(rec);
        ASSERT_TRUE(p.ok) << p.error;
        ASSERT_TRUE(p.first("audio")) << rec;
        expect_monotonic(p);
        EXPECT_GE(p.packets_of(p.first("audio")->index).front().pts_ms, 0);
    }
}

TEST_F(Publisher, ACameraUpFor24DaysStreamsFromZeroPastTheEncodersOwn2To31Ms) {
    // The encoder's clock stands 15.6 s short of 2^31 ms at start-up.
    ASSERT_TRUE(start_server());
    std::string sent_log = dir_ + "/sent.jsonl";
    ASSERT_NO_FATAL_FAILURE(start_peers("video_640x360_30.h264", "audio_48k_stereo.aac",
                                        {"--loop", "--pts-start", "2147468", "--sent-log", sent_log}));
    start_streamer(server_.url(kKey));
    ASSERT_TRUE(wait_code(5, 30000)) << run_log();
    const long long kWrap = 1LL << 31;
    ASSERT_TRUE(kt::wait_until(
        [&] {
            auto sent = kt::read_sent_log(sent_log);
            return !sent.empty() && sent.back().pts_ms > kWrap + 4000;
        },
        30000));
    long long stop_at = kt::wall_ms();
    ASSERT_NO_FATAL_FAILURE(stop_streamer_ok());
    server_.stop();
    EXPECT_EQ(count_of(codes_before_stop(), 39), 0);

    kt::Probe p = probe_last();
    ASSERT_TRUE(p.ok) << p.error;
    const kt::ProbeStream *v = p.first("video"), *a = p.first("audio");
    ASSERT_TRUE(v && a);
    auto vp = p.packets_of(v->index), ap = p.packets_of(a->index);
    ASSERT_GT(vp.size(), 100u);
    EXPECT_LE(std::min(vp.front().pts_ms, ap.front().pts_ms), 50) << "stream time starts near 0";
    EXPECT_LT(vp.back().pts_ms, 120000);
    expect_monotonic(p);
    for (size_t i = 1; i < vp.size(); ++i)
        ASSERT_LE(vp[i].pts_ms - vp[i - 1].pts_ms, 34) << "a jump at " << vp[i - 1].pts_ms;
    // Every frame arrived, and the last ones were sent after the encoder's
    // clock passed 2^31 ms.
    kt::Accounting acc = account_recordings(server_, kKey, sent_log, {}, stop_at - 2000);
    EXPECT_TRUE(acc.ok()) << acc.report();
    ASSERT_FALSE(acc.arrived.empty());
    long long last_pts = 0;
    for (const kt::SentFrame& f : kt::read_sent_log(sent_log))
        if (f.n == acc.arrived.back().first) last_pts = f.pts_ms;
    EXPECT_GT(last_pts, kWrap + 1000) << acc.report();
}

TEST_P(PublisherOn, FramesOfType4ArriveAsNonKeyVideoNoneLost) {
    ASSERT_TRUE(start_server());
    // Every third non-key frame comes typed 4.
    std::string sent_log = dir_ + "/sent.jsonl";
    ASSERT_NO_FATAL_FAILURE(start_peers("video_640x360_30.h264", "audio_48k_stereo.aac",
                                        {"--loop", "--type4-every", "3", "--sent-log", sent_log}));
    start_streamer(server_.url(kKey));
    ASSERT_TRUE(wait_code(5, 20000)) << run_log();
    sleep(3);
    long long stop_at = kt::wall_ms();
    ASSERT_NO_FATAL_FAILURE(stop_streamer_ok());
    server_.stop();

    kt::Accounting a = account_recordings(server_, kKey, sent_log, {}, stop_at - 2000);
    EXPECT_TRUE(a.ok()) << a.report();
    std::vector<kt::RecordedFrame> got;
    ASSERT_TRUE(kt::read_flv_video(server_.recordings(kKey).back(), 0, got));
    ASSERT_EQ(got.size(), a.arrived.size()) << a.report();
    int type4 = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        if (a.arrived[i].second != 4) continue;
        ++type4;
        EXPECT_FALSE(got[i].key) << "frame " << a.arrived[i].first;
    }
    EXPECT_GT(type4, 20) << a.report();
}

TEST_F(Publisher, VfStatusIsReadyOnlyOnceTheEncoderRuns) {
    ASSERT_TRUE(start_server());
    // The camera control server asks the RTOS: until the encoder runs its
    // FIFO does not exist, and vf status stays short of 5.
    ASSERT_TRUE(sim_.start(dir_, {"--video", fixture("video_640x360_30.h264"), "--audio",
                                  fixture("audio_48k_stereo.aac"), "--idle"}));
    ASSERT_TRUE(kt::start_camera_ctl_sim(camera_, dir_, {"--rtos-socket", sim_.socket(), "--vf-after", "0"}));
    start_streamer(server_.url(kKey));
    ASSERT_TRUE(wait_log("vf status=1\r\n", 10000, 2)) << run_log();
    EXPECT_EQ(run_log().find("vf start ok, we go on"), std::string::npos) << run_log();
    ASSERT_EQ(sim_.ctl({"start"}), 0);
    ASSERT_TRUE(wait_log("vf start ok, we go on\r\n", 5000)) << run_log();
    ASSERT_TRUE(wait_code(5, 20000)) << run_log();
    ASSERT_NO_FATAL_FAILURE(stop_streamer_ok());
    std::string log = run_log();
    EXPECT_EQ(log.find("vf status=5\r\n"), log.rfind("vf status=5\r\n")) << log;
    EXPECT_LT(log.rfind("vf status=1\r\n"), log.find("vf status=5\r\n")) << log;
}

TEST_P(PublisherOn, SilenceModeSendsTheSilentFrameWithTheEncoderTimestamps) {
    ASSERT_TRUE(start_server());
    ASSERT_NO_FATAL_FAILURE(start_peers("video_640x360_30.h264", "audio_48k_stereo.aac"));
    start_driver(server_.url(kKey), "silence");
    ASSERT_TRUE(wait_code(5, 20000)) << run_log();
    sleep(3);
    ASSERT_NO_FATAL_FAILURE(stop_streamer_ok());
    server_.stop();
    kt::Probe p = probe_last();
    ASSERT_TRUE(p.ok) << p.error;
    const kt::ProbeStream* a = p.first("audio");
    ASSERT_TRUE(a);
    auto ap = p.packets_of(a->index);
    ASSERT_GT(ap.size(), 50u);
    for (const auto& pk : ap) EXPECT_EQ(pk.size, 334) << "at " << pk.pts_ms;
    // 1024 samples at 48 kHz: the encoder's audio timestamps, not a new clock.
    long long span = ap.back().pts_ms - ap.front().pts_ms;
    EXPECT_NEAR(static_cast<double>(span) / (ap.size() - 1), 1024000.0 / 48000, 1.0);
}

TEST_P(PublisherOn, StreamAlreadyPublishingIsReportedAndTheStreamerWaits) {
    std::string takes_it = kt::rtmp_server_takes_second_publisher(server_.kind());
    if (!takes_it.empty()) GTEST_SKIP() << takes_it;
    ASSERT_TRUE(start_server());
    // Another publisher holds the stream name.
    kt::Proc other = kt::spawn({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i",
                                fixture("video_640x360_30.h264"), "-c", "copy", "-f", "flv", server_.url(kKey)},
                               dir_, "ffmpeg");
    ASSERT_TRUE(kt::wait_until([&] { return !server_.recordings(kKey).empty(); }, 10000));
    ASSERT_NO_FATAL_FAILURE(start_peers("video_640x360_30.h264", "audio_48k_stereo.aac"));
    start_streamer(server_.url(kKey));
    ASSERT_TRUE(wait_code(144, 20000)) << run_log();
    ASSERT_TRUE(wait_log("wait rtmp retry stop sig!\n", 5000, 2)) << run_log();
    std::string log = run_log();
    EXPECT_NE(log.find("Other camera already live\r\n"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(stop_streamer_ok());
    std::vector<int> codes = sim_.codes();
    EXPECT_EQ(count_of(codes, 144), 1);
    // rtmp_status 1: no failure report, no reconnection.
    EXPECT_EQ(count_of(codes, 6), 0);
    EXPECT_EQ(count_of(codes, 39), 0);
    EXPECT_EQ(count_of(codes, 5), 0);
    expect_key_hidden();
    other.stop(1000);
}

TEST_P(PublisherOn, ServerDownAtStartIsRetriedEverySecondUntilItComes) {
    int port = kt::free_tcp_port();
    ASSERT_NO_FATAL_FAILURE(start_peers("video_640x360_30.h264", "audio_48k_stereo.aac"));
    std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/" + kKey;
    start_streamer(url);
    ASSERT_TRUE(wait_code(39, 20000)) << run_log();
    ASSERT_TRUE(wait_log("Could not open output file", 6000, 4)) << run_log();
    EXPECT_EQ(count_of(sim_.codes(), 5), 0);
    ASSERT_TRUE(start_server(port));
    ASSERT_TRUE(wait_code(5, 5000)) << run_log();
    EXPECT_NE(run_log().find("===============KivoRtmp Running================\n\r"), std::string::npos);
    sleep(2);
    ASSERT_NO_FATAL_FAILURE(stop_streamer_ok());
    server_.stop();
    std::vector<int> codes = codes_before_stop();
    EXPECT_EQ(count_of(codes, 39), 1);
    EXPECT_EQ(count_of(codes, 5), 1);
    EXPECT_EQ(count_of(codes, 113), 0);
    kt::Probe p = probe_last();
    ASSERT_TRUE(p.ok) << p.error;
    ASSERT_TRUE(p.first("video"));
    EXPECT_GT(p.packets_of(p.first("video")->index).size(), 20u);
    expect_key_hidden();
}

TEST_P(PublisherOn, ServerCrashMidStreamReconnectsAndTheNewRecordingContinues) {
    int port = kt::free_tcp_port();
    ASSERT_TRUE(start_server(port));
    ASSERT_NO_FATAL_FAILURE(start_peers("video_640x360_30.h264", "audio_48k_stereo.aac"));
    start_streamer(server_.url(kKey));
    ASSERT_TRUE(wait_code(5, 20000)) << run_log();
    sleep(2);
    server_.kill_hard();
    ASSERT_TRUE(wait_log("Error muxing packet", 10000)) << run_log();
    ASSERT_TRUE(wait_code(39, 5000)) << run_log();
    sleep(1);  // a new recording gets a new name (it carries the time in seconds)
    ASSERT_TRUE(start_server(port));
    ASSERT_TRUE(wait_code(113, 10000)) << run_log();
    sleep(2);
    ASSERT_NO_FATAL_FAILURE(stop_streamer_ok());
    server_.stop();
    EXPECT_NE(run_log().find("=============>reconnect ok\r\n"), std::string::npos);
    std::vector<int> codes = codes_before_stop();
    EXPECT_EQ(count_of(codes, 5), 1);
    EXPECT_EQ(count_of(codes, 113), 1);
    auto recs = server_.recordings(kKey);
    ASSERT_GE(recs.size(), 2u);
    kt::Probe p = kt::probe(recs.back());
    ASSERT_TRUE(p.ok) << p.error;
    ASSERT_TRUE(p.first("video") && p.first("audio"));
    auto vp = p.packets_of(p.first("video")->index);
    ASSERT_GT(vp.size(), 20u);
    // The timeline goes on from where the first connection left it.
    kt::Probe first = kt::probe(recs.front());
    if (first.ok && first.first("video")) {
        auto fv = first.packets_of(first.first("video")->index);
        if (!fv.empty()) {
            EXPECT_GT(vp.front().pts_ms, fv.front().pts_ms);
        }
    }
    expect_monotonic(p);
}

INSTANTIATE_TEST_SUITE_P(Servers, PublisherOn, ::testing::ValuesIn(kt::all_rtmp_server_kinds()), server_kind_name);

TEST_F(Publisher, StopDuringReconnectionEndsTheRunAtOnce) {
    int port = kt::free_tcp_port();
    ASSERT_NO_FATAL_FAILURE(start_peers("video_640x360_30.h264", "audio_48k_stereo.aac"));
    start_streamer("rtmp://127.0.0.1:" + std::to_string(port) + "/live/" + kKey);
    ASSERT_TRUE(wait_code(39, 20000)) << run_log();
    ASSERT_TRUE(wait_log("Could not open output file", 5000, 2));
    ASSERT_NO_FATAL_FAILURE(stop_streamer_ok());
    std::string log = run_log();
    EXPECT_NE(log.find("@1 user end rtmp live, quit, ret=-2\r\n"), std::string::npos) << log;
    EXPECT_EQ(count_of(sim_.codes(), 6), 0);
    EXPECT_EQ(count_of(sim_.codes(), 5), 0);
}

TEST_F(Publisher, StopDuringReconnectionAfterAFailedWriteEndsTheRun) {
    ASSERT_TRUE(start_server());
    ASSERT_NO_FATAL_FAILURE(start_peers("video_640x360_30.h264", "audio_48k_stereo.aac", {"--loop"}));
    start_streamer(server_.url(kKey));
    ASSERT_TRUE(wait_code(5, 20000)) << run_log();
    sleep(1);
    server_.kill_hard();
    ASSERT_TRUE(wait_code(39, 10000)) << run_log();
    ASSERT_TRUE(wait_log("Could not open output file", 5000)) << run_log();
    ASSERT_NO_FATAL_FAILURE(stop_streamer_ok());
    std::string log = run_log();
    size_t quit_at = log.find("rtmp already stopped, exit reconnect\r\n");
    EXPECT_NE(quit_at, std::string::npos) << log;
    EXPECT_NE(log.find("user end rtmp live, quit\n", quit_at), std::string::npos) << log;
    EXPECT_NE(log.find("KivoRtmp_release leave\n"), std::string::npos) << log;
    std::vector<int> codes = sim_.codes();
    EXPECT_EQ(count_of(codes, 39), 1);
    EXPECT_EQ(count_of(codes, 113), 0);
    EXPECT_EQ(count_of(codes, 6), 0);
}

TEST_F(Publisher, OverlongUrlIsRefusedNotCut) {
    ASSERT_TRUE(start_server());
    ASSERT_NO_FATAL_FAILURE(start_peers("video_640x360_30.h264", "audio_48k_stereo.aac"));
    std::string url = server_.url(kKey) + std::string(4096, 'x');
    start_streamer(url);
    ASSERT_TRUE(wait_log("wait rtmp retry stop sig!\n", 20000)) << run_log();
    EXPECT_NE(run_log().find("RTMP URL refused: too long"), std::string::npos) << run_log();
    EXPECT_TRUE(server_.recordings(kKey).empty());
    ASSERT_NO_FATAL_FAILURE(stop_streamer_ok());
}

// A URL the publisher cannot open is refused at once: it is no lost server,
// so there is no code 39 and no reconnection, only the wait for a stop.
class PublisherRefusedUrl : public Publisher, public ::testing::WithParamInterface<const char*> {};

TEST_P(PublisherRefusedUrl, IsRefusedAtOnceWithoutReconnecting) {
    ASSERT_TRUE(start_server());
    ASSERT_NO_FATAL_FAILURE(start_peers("video_640x360_30.h264", "audio_48k_stereo.aac"));
    // The scheme in front of the real server's address and stream key.
    std::string url = server_.url(kKey);
    url = std::string(GetParam()) + url.substr(url.find("://") + 3);
    start_streamer(url);
    ASSERT_TRUE(wait_log("wait rtmp retry stop sig!\n", 20000, 3)) << run_log();
    std::string log = run_log();
    EXPECT_NE(log.find("rtmpRun: RTMP URL refused: "), std::string::npos) << log;
    EXPECT_NE(log.find("is not an rtmp:// or rtmps:// URL\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Could not open output file"), std::string::npos) << log;
    ASSERT_NO_FATAL_FAILURE(stop_streamer_ok());
    std::vector<int> codes = sim_.codes();
    EXPECT_EQ(count_of(codes, 39), 0);
    EXPECT_EQ(count_of(codes, 5), 0);
    EXPECT_EQ(count_of(codes, 6), 0);
    EXPECT_TRUE(server_.recordings(kKey).empty());
    expect_key_hidden();
}

INSTANTIATE_TEST_SUITE_P(Schemes, PublisherRefusedUrl, ::testing::Values("rtmpt://", "rtmpe://", "file://"));

// rtmps:// through a TLS front (nginx's stream module) before the RTMP
// server, with a CA and certificates made for the test. The streamer trusts
// only the CA of LIVE_STREAMER_CA_BUNDLE.
class PublisherTls : public Publisher {
protected:
    explicit PublisherTls(kt::RtmpServerKind kind = kt::RtmpServerKind::kNginx) : Publisher(kind) {}
    void SetUp() override {
        Publisher::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        ASSERT_TRUE(kt::make_test_ca(dir_, "ca"));
    }
    // The front presents a certificate signed by `ca` that names `san`.
    bool start_tls_server(const std::string& ca, const std::string& san, int port = 0) {
        if (!kt::make_server_cert(dir_, ca, "server", san)) return false;
        server_.enable_tls(dir_ + "/server.pem", dir_ + "/server.key");
        return start_server(port);
    }
    void start_tls_streamer() { start_streamer(server_.rtmps_url(kKey), {"LIVE_STREAMER_CA_BUNDLE=" + dir_ + "/ca.pem"}); }
    // Bytes that clients sent through the TLS front, from its log.
    long long bytes_from_clients() {
        long long sum = 0;
        const std::string tag = "bytes from/to client:";
        std::string log = server_.error_log();
        for (size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1))
            sum += std::atoll(log.c_str() + at + tag.size());
        return sum;
    }
};

// The same, against each kind of server behind the front.
class PublisherTlsOn : public PublisherTls, public ::testing::WithParamInterface<kt::RtmpServerKind> {
protected:
    PublisherTlsOn() : PublisherTls(GetParam()) {}
};

TEST_P(PublisherTlsOn, ServerWithACertificateForItsAddressIsPublishedTo) {
    ASSERT_TRUE(start_tls_server("ca", "IP:127.0.0.1")) << server_.error_log();
    ASSERT_NO_FATAL_FAILURE(start_peers("video_640x360_30.h264", "audio_48k_stereo.aac"));
    start_tls_streamer();
    ASSERT_TRUE(wait_code(5, 20000)) << run_log();
    sleep(3);
    ASSERT_NO_FATAL_FAILURE(stop_streamer_ok());
    server_.stop();
    std::vector<int> codes = codes_before_stop();
    EXPECT_EQ(count_of(codes, 5), 1);
    EXPECT_EQ(count_of(codes, 39), 0);
    EXPECT_EQ(run_log().find("rtmps: TLS"), std::string::npos) << run_log();
    // The bytes went through the TLS front, not around it.
    EXPECT_GT(bytes_from_clients(), 100000);
    kt::Probe p = probe_last();
    ASSERT_TRUE(p.ok) << p.error;
    const kt::ProbeStream* v = p.first("video");
    const kt::ProbeStream* a = p.first("audio");
    ASSERT_TRUE(v && a);
    EXPECT_EQ(v->codec_name, "h264");
    EXPECT_EQ(a->codec_name, "aac");
    EXPECT_GT(p.packets_of(v->index).size(), 40u);
    EXPECT_GT(p.packets_of(a->index).size(), 60u);
    expect_monotonic(p);
    expect_key_hidden();
}

// A server whose certificate does not verify gets nothing: the stream key
// never leaves the camera. It is handled as an unreachable server (one code
// 39, a try every second), since a clock not yet set fails the same way.
struct UntrustedCase {
    const char* what;
    const char* ca;  // "ca" is trusted, any other is not
    const char* san;
};
void PrintTo(const UntrustedCase& c, std::ostream* os) { *os << c.what; }
class PublisherUntrusted : public PublisherTls, public ::testing::WithParamInterface<UntrustedCase> {};

TEST_P(PublisherUntrusted, GetsNothingAndTheRunStopsCleanly) {
    const UntrustedCase& c = GetParam();
    if (strcmp(c.ca, "ca") != 0) {
        ASSERT_TRUE(kt::make_test_ca(dir_, c.ca));
    }
    ASSERT_TRUE(start_tls_server(c.ca, c.san)) << server_.error_log();
    ASSERT_NO_FATAL_FAILURE(start_peers("video_640x360_30.h264", "audio_48k_stereo.aac"));
    start_tls_streamer();
    ASSERT_TRUE(wait_code(39, 20000)) << run_log();
    const std::string why = "rtmps: TLS with 127.0.0.1 failed: ";
    ASSERT_TRUE(wait_log(why, 8000, 3)) << run_log();
    ASSERT_NO_FATAL_FAILURE(stop_streamer_ok());
    server_.stop();
    std::string log = run_log();
    // The library's reason follows the host on the same line.
    size_t at = log.find(why) + why.size();
    EXPECT_GT(log.find('\n', at), at + 5) << log;
    std::vector<int> codes = sim_.codes();
    EXPECT_EQ(count_of(codes, 39), 1);
    EXPECT_EQ(count_of(codes, 5), 0);
    EXPECT_EQ(count_of(codes, 6), 0);
    EXPECT_TRUE(server_.recordings(kKey).empty());
    std::string nginx_log = server_.error_log();
    EXPECT_EQ(nginx_log.find("publish:"), std::string::npos) << nginx_log;
    // The streamer did reach the TLS front: an untrusting client ends the
    // handshake itself (OpenSSL) or right after it (GnuTLS).
    const std::string front = "connected to 127.0.0.1:" + std::to_string(server_.tls_port());
    EXPECT_NE(nginx_log.find(front), std::string::npos) << "the front saw no client\n" << nginx_log;
    EXPECT_EQ(bytes_from_clients(), 0) << nginx_log;
    expect_key_hidden();
}

INSTANTIATE_TEST_SUITE_P(Certificates, PublisherUntrusted,
                         ::testing::Values(UntrustedCase{"another host", "ca", "DNS:other.example"},
                                           UntrustedCase{"unknown CA", "stranger_ca", "IP:127.0.0.1"}),
                         [](const ::testing::TestParamInfo<UntrustedCase>& i) {
                             return std::string(strcmp(i.param.ca, "ca") == 0 ? "OtherHost" : "UnknownCa");
                         });

// A server that asks for authentication ("authmod=adobe") makes FFmpeg's
// rtmp protocol open a second connection by itself, for the response. That
// connection is verified as the first one was: a server that presents
// another certificate there gets not one byte (no response, no stream key),
// and the open is retried as for any server that does not verify. The same
// certificate on both connections is the control: the response is right and
// the stream is published.
struct AuthCase {
    const char* name;
    const char* second;  // certificate of every second connection
    bool published;
};
void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }
class PublisherAuthReconnect : public PublisherTls, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(PublisherAuthReconnect, TheConnectionForTheResponseIsVerifiedLikeTheFirst) {
    const AuthCase& c = GetParam();
    ASSERT_TRUE(kt::make_server_cert(dir_, "ca", "server", "IP:127.0.0.1"));
    ASSERT_TRUE(kt::make_server_cert(dir_, "ca", "other_host", "DNS:other.example"));
    ASSERT_TRUE(kt::make_self_signed_cert(dir_, "self_signed", "DNS:other.example"));
    const std::string password = "Pa55w0rdX";
    kt::RtmpAuthPeer peer("cam1", password);
    auto identity = [&](const std::string& n) {
        return kt::RtmpAuthPeer::Identity{n, dir_ + "/" + n + ".pem", dir_ + "/" + n + ".key"};
    };
    std::string err;
    ASSERT_TRUE(peer.start({identity("server"), identity(c.second)}, 0, &err)) << err;
    ASSERT_NO_FATAL_FAILURE(start_peers("video_640x360_30.h264", "audio_48k_stereo.aac"));
    start_streamer(peer.url(kKey), {"LIVE_STREAMER_CA_BUNDLE=" + dir_ + "/ca.pem"});
    // The connections looked at closely: the first round (published), or
    // three rounds (a challenge on the verified server, a refusal of the
    // other, then a try every second), all ended before the stop.
    size_t settled = 2;
    if (c.published) {
        ASSERT_TRUE(wait_code(5, 20000)) << run_log();
    } else {
        // The open fails (code 39); were the second connection not verified,
        // publishing would start there (code 5).
        ASSERT_TRUE(kt::wait_until([&] { return count_of(sim_.codes(), 39) + count_of(sim_.codes(), 5) > 0; }, 20000))
            << run_log();
        settled = 6;
        EXPECT_TRUE(kt::wait_until(
            [&] {
                auto now = peer.connections();
                return now.size() >= settled && now[settled - 1].closed;
            },
            10000))
            << "no try every second\n" << run_log();
    }
    // The codes up to the stop (a stop that aborts a write adds a code 39).
    const std::vector<int> codes = sim_.codes();
    ASSERT_NO_FATAL_FAILURE(stop_streamer_ok());
    peer.stop();

    std::vector<kt::RtmpAuthPeer::Connection> conns = peer.connections();
    ASSERT_GE(conns.size(), 2u);
    for (size_t i = 0; i < conns.size(); ++i) {
        const auto& k = conns[i];
        SCOPED_TRACE("connection " + std::to_string(i) + " (" + k.identity + ")");
        // Whatever the stop cut short: the key never reached the peer, and
        // nothing at all reached the server that did not verify.
        std::string commands;
        for (const auto& cmd : k.commands) commands += cmd + " ";
        if (!c.published) {
            EXPECT_EQ(k.received.find(kKey), std::string::npos) << "the stream key reached the peer: " << commands;
            if (i % 2 == 1) {
                EXPECT_EQ(k.received.size(), 0u) << "the unverified server got: " << commands;
            }
        }
        if (i >= settled) continue;
        if (i % 2 == 0) {  // the server verified: the challenge, never the key
            EXPECT_TRUE(k.tls_ok);
            ASSERT_FALSE(k.commands.empty());
            EXPECT_EQ(k.commands.front(), "connect(live)");
            EXPECT_TRUE(k.challenged);
            EXPECT_FALSE(k.authenticated);
            EXPECT_EQ(k.received.find(kKey), std::string::npos);
        } else if (c.published) {
            EXPECT_TRUE(k.tls_ok);
            EXPECT_TRUE(k.authenticated);
            EXPECT_NE(std::find(k.commands.begin(), k.commands.end(), std::string("publish(") + kKey + ")"),
                      k.commands.end());
        } else {
            EXPECT_FALSE(k.tls_ok);
            EXPECT_TRUE(k.commands.empty()) << commands;
        }
    }
    EXPECT_EQ(count_of(codes, 5), c.published ? 1 : 0);
    EXPECT_EQ(count_of(codes, 39), c.published ? 0 : 1);
    EXPECT_EQ(count_of(codes, 6), 0);
    if (!c.published) {
        EXPECT_NE(run_log().find("rtmps: TLS with 127.0.0.1 failed: "), std::string::npos) << run_log();
    }
    // The URL shows with its user part and key masked, in the run log and in
    // FFmpeg's dump of the output; the password shows nowhere.
    const std::string shown = "rtmps://****@127.0.0.1:" + std::to_string(peer.port()) + "/live/****";
    EXPECT_NE(run_log().find("Muxing stream into " + shown + "\n"), std::string::npos) << run_log();
    EXPECT_NE(streamer_.err().find("to '" + shown + "'"), std::string::npos) << streamer_.err();
    for (const std::string& text : {run_log(), streamer_.err(), streamer_.out()})
        EXPECT_EQ(text.find(password), std::string::npos) << text;
    expect_key_hidden();
}

INSTANTIATE_TEST_SUITE_P(SecondCertificate, PublisherAuthReconnect,
                         ::testing::Values(AuthCase{"SameCertificate", "server", true},
                                           AuthCase{"OtherHostSameCa", "other_host", false},
                                           AuthCase{"SelfSignedOtherHost", "self_signed", false}),
                         [](const ::testing::TestParamInfo<AuthCase>& i) { return std::string(i.param.name); });

TEST_P(PublisherTlsOn, ServerRestartMidStreamReconnectsOverRtmps) {
    int port = kt::free_tcp_port();
    ASSERT_TRUE(start_tls_server("ca", "IP:127.0.0.1", port)) << server_.error_log();
    ASSERT_NO_FATAL_FAILURE(start_peers("video_640x360_30.h264", "audio_48k_stereo.aac"));
    start_tls_streamer();
    ASSERT_TRUE(wait_code(5, 20000)) << run_log();
    sleep(2);
    server_.kill_hard();
    ASSERT_TRUE(wait_code(39, 15000)) << run_log();
    sleep(1);  // a new recording gets a new name (it carries the time in seconds)
    ASSERT_TRUE(start_server(port)) << server_.error_log();
    ASSERT_TRUE(wait_code(113, 15000)) << run_log();
    sleep(2);
    ASSERT_NO_FATAL_FAILURE(stop_streamer_ok());
    server_.stop();
    std::vector<int> codes = codes_before_stop();
    EXPECT_EQ(count_of(codes, 5), 1);
    EXPECT_EQ(count_of(codes, 39), 1);
    EXPECT_EQ(count_of(codes, 113), 1);
    EXPECT_EQ(run_log().find("rtmps: TLS"), std::string::npos) << run_log();
    auto recs = server_.recordings(kKey);
    ASSERT_GE(recs.size(), 2u);
    kt::Probe first = kt::probe(recs.front()), last = kt::probe(recs.back());
    ASSERT_TRUE(first.ok && last.ok) << first.error << last.error;
    ASSERT_TRUE(first.first("video") && last.first("video") && last.first("audio"));
    auto fv = first.packets_of(first.first("video")->index), lv = last.packets_of(last.first("video")->index);
    ASSERT_GT(lv.size(), 20u);
    ASSERT_FALSE(fv.empty());
    // The new recording goes on from where the first one stopped.
    EXPECT_GT(lv.front().pts_ms, fv.back().pts_ms - 1000);
    expect_monotonic(last);
    expect_key_hidden();
}

INSTANTIATE_TEST_SUITE_P(Servers, PublisherTlsOn, ::testing::ValuesIn(kt::all_rtmp_server_kinds()), server_kind_name);

}  // namespace
