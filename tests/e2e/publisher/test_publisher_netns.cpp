// live_streamer publishing through a gateway it can lose: the camera's
// namespace reaches nginx, which runs in the gateway's namespace, over a veth
// pair. While frames flow the test takes the camera's link down, or slows its
// uplink with a token bucket, and reads the status codes from rtos_sim.
// Every test builds namespaces of its own, so they run in parallel. The
// server restart and the link loss run against every kind of server
// (nginx, node-media-server, the ffmpeg tool's listen mode).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "frame_accounting.h"
#include "netns.h"
#include "publisher_e2e.h"
#include "rtmp_server.h"
#include "test_support.h"

namespace {

const char* kKey = "netkey5511";
constexpr int kPort = 1935;

// Position of the first `code` at or after `from`; -1 when there is none.
int find_code(const std::vector<int>& codes, int code, int from = 0) {
    for (size_t i = static_cast<size_t>(std::max(from, 0)); i < codes.size(); ++i)
        if (codes[i] == code) return static_cast<int>(i);
    return -1;
}

std::string codes_text(const std::vector<int>& codes) {
    std::string s;
    for (int c : codes) s += std::to_string(c) + " ";
    return s;
}

class PublisherNetns : public ::testing::Test {
protected:
    explicit PublisherNetns(kt::RtmpServerKind kind = kt::RtmpServerKind::kNginx) : server_(kind) {}
    void SetUp() override {
        KT_REQUIRE_SD0();
        std::string missing = kt::rtmp_server_missing(server_.kind());
        ASSERT_EQ(missing, "") << "missing: " << missing;
        dir_ = kt::make_temp_dir("pubnet");
        std::string err;
        ASSERT_TRUE(lab_.create(&err)) << err;
        // A small send buffer: a write stalls within a second of losing the
        // link instead of after megabytes of buffered stream.
        ASSERT_EQ(lab_.run_in(lab_.client_ns(),
                              {kt::find_program("sysctl"), "-q", "-w", "net.ipv4.tcp_wmem=4096 16384 65536"}),
                  0);
        mkdir((dir_ + "/nginx").c_str(), 0755);
        ASSERT_TRUE(server_.start_in_netns(lab_.gateway_ns(), dir_ + "/nginx", kPort, lab_.gateway_addr()))
            << server_.error_log();
        ASSERT_EQ(missing_fixture(), "") << "missing fixture (build target 'fixtures')";
        unlink("/tmp/SD0/rtmp_live_0.log");
    }
    void TearDown() override {
        streamer_.stop(3000);
        camera_.stop(1000);
        server_.stop();
        sim_.stop();
        lab_.destroy();
    }

    // rtos_sim (its socket is a path: reachable from any namespace) and the
    // camera control simulator inside the camera's namespace.
    void start_peers(const std::vector<std::string>& sim_opts) {
        ASSERT_TRUE(sim_.start(dir_, sim_opts));
        kt::NetnsGuard in(lab_.client_ns());
        ASSERT_TRUE(in.ok());
        ASSERT_TRUE(kt::start_camera_ctl_sim(camera_, dir_)) << "camera_ctl_sim did not listen";
    }
    void start_streamer(const std::vector<std::string>& argv, const std::string& tag) {
        kt::NetnsGuard in(lab_.client_ns());
        ASSERT_TRUE(in.ok());
        streamer_ = kt::spawn(argv, dir_, tag, {sim_.env()});
    }
    static std::string run_log() { return kt::read_file("/tmp/SD0/rtmp_live_0.log"); }
    bool wait_log(const std::string& text, int timeout_ms) {
        return kt::wait_until([&] { return run_log().find(text) != std::string::npos; }, timeout_ms);
    }
    // Waits for `code` at or after position `from` of the codes received.
    bool wait_code(int code, int timeout_ms, int from = 0) {
        return kt::wait_until([&] { return find_code(sim_.codes(), code, from) >= 0; }, timeout_ms);
    }
    std::string state() { return "codes: " + codes_text(sim_.codes()) + "\nrun log:\n" + run_log(); }
    void stop_streamer_ok(int timeout_ms = 10000) {
        stop_ms_ = kt::wall_ms();
        streamer_.signal(SIGTERM);
        ASSERT_TRUE(streamer_.wait(timeout_ms)) << "no exit after SIGTERM\n" << state();
        EXPECT_EQ(streamer_.exit_code(), 0) << state() << streamer_.err();
    }
    // The codes sent before the stop signal: a stop that lands during a
    // write aborts it and starts a reconnection (code 39) by design.
    std::vector<int> codes_before_stop() const { return sim_.codes_before(stop_ms_); }
    long long recorded_bytes() {
        long long n = 0;
        for (const auto& r : server_.recordings(kKey)) {
            struct stat st;
            if (stat(r.c_str(), &st) == 0) n += st.st_size;
        }
        return n;
    }

    // live_streamer publishing the looped 640x360 stream until the server has
    // recorded some of it.
    void start_publishing_640x360() {
        ASSERT_NO_FATAL_FAILURE(start_peers(
            {"--video", fixture("video_640x360_30.h264"), "--audio", fixture("audio_48k_stereo.aac"), "--loop"}));
        ASSERT_NO_FATAL_FAILURE(
            start_streamer({kt::build_path("streamer/live_streamer"), server_.url(kKey), "start"}, "live_streamer"));
        ASSERT_TRUE(wait_code(5, 20000)) << state();
        ASSERT_TRUE(kt::wait_until([&] { return recorded_bytes() > 50000; }, 5000)) << state();
    }

    // The video packets of the server's latest recording.
    void last_recording_video(std::vector<kt::ProbePacket>& out) {
        auto recs = server_.recordings(kKey);
        ASSERT_FALSE(recs.empty());
        kt::Probe p = kt::probe(recs.back());
        ASSERT_TRUE(p.ok) << p.error;
        ASSERT_TRUE(p.first("video"));
        out = p.packets_of(p.first("video")->index);
    }

    std::string dir_;
    kt::NetLab lab_;
    kt::RtmpServer server_;
    kt::RtosSim sim_;
    kt::Proc camera_;
    kt::Proc streamer_;
    long long stop_ms_ = 0;
};

// The same, against each kind of server.
class PublisherNetnsOn : public PublisherNetns, public ::testing::WithParamInterface<kt::RtmpServerKind> {
protected:
    PublisherNetnsOn() : PublisherNetns(GetParam()) {}
};

TEST_P(PublisherNetnsOn, LinkLossDropsPacketsAndRecoveryResumesPublishing) {
    ASSERT_NO_FATAL_FAILURE(start_publishing_640x360());

    // The camera's interface goes away: the running write stalls (40), the
    // check it asks for finds no gateway (33), the write is abandoned and no
    // reconnection is tried while the network is down; frames are dropped.
    ASSERT_TRUE(lab_.client_link(false));
    ASSERT_TRUE(wait_code(40, 9000)) << state();
    ASSERT_TRUE(wait_log("======>We Start to Check Network3!\n", 8000)) << state();
    ASSERT_TRUE(wait_code(33, 5000)) << state();
    ASSERT_TRUE(wait_log("network status=1\r\n", 10000)) << "250 packets dropped\n" << state();
    {
        std::string log = run_log();
        EXPECT_NE(log.find("pkt timeout !!!, netstatus=0\r\n"), std::string::npos) << log;
        EXPECT_NE(log.find("network off, status=1, we break\r\n"), std::string::npos) << log;
        EXPECT_NE(log.find("we do not reconnect when network off\r\n"), std::string::npos) << log;
        EXPECT_EQ(count_of(sim_.codes(), 39), 0) << state();
    }
    long long bytes_in_outage = recorded_bytes();

    // The link comes back: 32, 34, 36 in one pass, then publishing goes on
    // (through a new connection: the stalled write left the old one broken).
    ASSERT_TRUE(lab_.client_link(true));
    int lost_at = find_code(sim_.codes(), 33);
    ASSERT_TRUE(wait_code(36, 8000, lost_at)) << state();
    // Reconnection tries once a second and never waits for the old
    // connection, whose TCP retransmissions may have backed off for seconds.
    ASSERT_TRUE(kt::wait_until([&] { return recorded_bytes() > bytes_in_outage + 100000; }, 6000))
        << "publishing did not resume\n" << state();
    sleep(1);
    ASSERT_NO_FATAL_FAILURE(stop_streamer_ok());
    server_.stop();

    std::vector<int> c = codes_before_stop();
    int at5 = find_code(c, 5), at40 = find_code(c, 40), at33 = find_code(c, 33);
    int at32 = find_code(c, 32, at33), at34 = find_code(c, 34, at33), at36 = find_code(c, 36, at33);
    EXPECT_TRUE(at5 >= 0 && at5 < at40 && at40 < at33 && at33 < at32 && at32 + 1 == at34 && at34 + 1 == at36)
        << codes_text(c);
    EXPECT_EQ(count_of(c, 5), 1) << codes_text(c);
    EXPECT_EQ(count_of(c, 33), 1) << codes_text(c);
    EXPECT_EQ(count_of(c, 6), 0) << codes_text(c);
    int at39 = find_code(c, 39);
    if (at39 >= 0) {
        EXPECT_GT(at39, at36) << "no reconnection while the network is down: " << codes_text(c);
        EXPECT_GT(find_code(c, 113, at39), at39) << codes_text(c);
        EXPECT_NE(run_log().find("=============>reconnect ok\r\n"), std::string::npos);
    }
    // What arrived after the recovery is a well-formed continuation.
    std::vector<kt::ProbePacket> vp;
    ASSERT_NO_FATAL_FAILURE(last_recording_video(vp));
    EXPECT_GT(vp.size(), 20u);
    for (size_t i = 1; i < vp.size(); ++i) ASSERT_GE(vp[i].dts_ms, vp[i - 1].dts_ms) << "at packet " << i;
}

TEST_F(PublisherNetns, StopDuringAStalledWriteAbortsItAndEndsWithoutReconnecting) {
    ASSERT_NO_FATAL_FAILURE(start_publishing_640x360());
    ASSERT_TRUE(lab_.client_link(false));
    // Code 40 shows a write blocked for 5 s; the network check would come at 10 s.
    ASSERT_TRUE(wait_code(40, 9000)) << state();
    ASSERT_TRUE(run_log().find("Check Network3") == std::string::npos) << state();
    // The stop aborts the write; the network still counts as healthy, so the
    // reconnection starts (39) and returns at once.
    ASSERT_NO_FATAL_FAILURE(stop_streamer_ok(4000));
    std::string log = run_log();
    size_t abort_at = log.find("Callback interrupt!flag:1\n");
    size_t fail_at = log.find("Error muxing packet, ret=", abort_at);
    size_t quit_at = log.find("rtmp already stopped, exit reconnect\r\n", fail_at);
    size_t end_at = log.find("user end rtmp live, quit\n", quit_at);
    EXPECT_TRUE(abort_at != std::string::npos && fail_at != std::string::npos && quit_at != std::string::npos &&
                end_at != std::string::npos)
        << log;
    EXPECT_NE(log.find("KivoRtmp_release leave\n"), std::string::npos) << log;
    std::vector<int> c = sim_.codes();
    EXPECT_EQ(count_of(c, 39), 1) << codes_text(c);
    EXPECT_EQ(count_of(c, 113), 0) << codes_text(c);
    EXPECT_EQ(count_of(c, 6), 0) << codes_text(c);
    EXPECT_EQ(count_of(c, 33), 0) << codes_text(c);
}

TEST_F(PublisherNetns, SlowUplinkFillsTheFramedBufferAndDrainingStepsTheRateBack) {
    // 1080p video replayed at three times its rate (~12 Mbit/s, video only)
    // into a 2 Mbit/s uplink: the framed buffer fills in seconds.
    ASSERT_TRUE(lab_.set_rate(true, "2mbit"));
    ASSERT_NO_FATAL_FAILURE(start_peers({"--video", fixture("video_1920x1080_30.h264"), "--fps", "90", "--loop"}));
    ASSERT_NO_FATAL_FAILURE(start_streamer(
        {kt::build_path("tests/e2e/publisher/publish_driver"), server_.url(kKey), "off"}, "publish_driver"));
    ASSERT_TRUE(wait_code(5, 20000)) << state();
    ASSERT_TRUE(wait_code(50, 20000)) << state();
    ASSERT_TRUE(wait_log("framed buffer is full\n", 15000)) << state();

    ASSERT_TRUE(lab_.clear_rate(true));
    int full_at = find_code(sim_.codes(), 50);
    ASSERT_TRUE(wait_code(48, 20000, full_at)) << state();
    sleep(2);  // the frames stored after the drop reach the server
    ASSERT_NO_FATAL_FAILURE(stop_streamer_ok());
    server_.stop();

    std::vector<int> c = codes_before_stop();
    int at49 = find_code(c, 49), at50 = find_code(c, 50);
    int back49 = find_code(c, 49, at50), at48 = find_code(c, 48, at50);
    EXPECT_TRUE(at49 >= 0 && at49 < at50 && at50 < back49 && back49 < at48) << codes_text(c);
    EXPECT_EQ(count_of(c, 6), 0) << codes_text(c);

    // Frames were dropped, and after every gap the stream starts again at a
    // key frame (one frame lasts about 11 ms here).
    std::vector<kt::ProbePacket> vp;
    ASSERT_NO_FATAL_FAILURE(last_recording_video(vp));
    ASSERT_GT(vp.size(), 100u);
    int gaps = 0;
    long long widest = 0;
    for (size_t i = 1; i < vp.size(); ++i) {
        widest = std::max(widest, vp[i].dts_ms - vp[i - 1].dts_ms);
        ASSERT_GE(vp[i].dts_ms, vp[i - 1].dts_ms) << "at packet " << i;
        if (vp[i].dts_ms - vp[i - 1].dts_ms > 30) {
            ++gaps;
            EXPECT_TRUE(vp[i].key) << "non-key frame after a gap at " << vp[i].dts_ms << " ms";
        }
    }
    EXPECT_GT(gaps, 0) << "a full buffer drops frames; " << vp.size() << " packets from " << vp.front().dts_ms
                       << " to " << vp.back().dts_ms << " ms, widest step " << widest << " ms, "
                       << server_.recordings(kKey).size() << " recordings\n"
                       << state();
}

TEST_P(PublisherNetnsOn, EveryFrameOutsideAServerRestartAndALinkLossArrivesOnceInOrderByteExact) {
    if (server_.kind() == kt::RtmpServerKind::kNodeMediaServer)
        GTEST_SKIP() << "node-media-server continues the publish of a client that comes back within its grace "
                        "time with the timeline shifted on: the frames after the link loss no longer carry the "
                        "timestamps they were sent with, by which they are matched to the sent log";
    std::string sent_log = dir_ + "/sent.jsonl";
    ASSERT_NO_FATAL_FAILURE(start_peers({"--video", fixture("video_640x360_30.h264"), "--audio",
                                         fixture("audio_48k_stereo.aac"), "--loop", "--sent-log", sent_log}));
    ASSERT_NO_FATAL_FAILURE(
        start_streamer({kt::build_path("streamer/live_streamer"), server_.url(kKey), "start"}, "live_streamer"));
    ASSERT_TRUE(wait_code(5, 20000)) << state();
    ASSERT_TRUE(kt::wait_until([&] { return recorded_bytes() > 100000; }, 8000)) << state();
    std::vector<kt::Outage> outages;

    // The server dies and comes back two seconds later: the write fails, the
    // streamer reconnects once a second (39, then 113).
    size_t recs = server_.recordings(kKey).size();
    long long down = kt::wall_ms();
    server_.kill_hard();
    sleep(2);
    ASSERT_TRUE(server_.start_in_netns(lab_.gateway_ns(), dir_ + "/nginx", kPort, lab_.gateway_addr()))
        << server_.error_log();
    outages.push_back({"server restart", down, kt::wall_ms()});
    ASSERT_TRUE(wait_code(113, 15000)) << state();
    ASSERT_TRUE(kt::wait_until([&] { return server_.recordings(kKey).size() > recs; }, 5000));
    long long bytes = recorded_bytes();
    ASSERT_TRUE(kt::wait_until([&] { return recorded_bytes() > bytes + 100000; }, 8000)) << state();

    // The camera's link goes away until the network check has found the
    // gateway lost (33) and frames have been dropped for a while (a shorter
    // loss the framed buffer absorbs), then comes back (36) and publishing
    // resumes.
    down = kt::wall_ms();
    ASSERT_TRUE(lab_.client_link(false));
    ASSERT_TRUE(wait_code(33, 20000)) << state();
    ASSERT_TRUE(wait_log("network status=1\r\n", 10000)) << "250 packets dropped\n" << state();
    ASSERT_TRUE(lab_.client_link(true));
    outages.push_back({"link loss", down, kt::wall_ms()});
    ASSERT_TRUE(wait_code(36, 8000, find_code(sim_.codes(), 33))) << state();
    bytes = recorded_bytes();
    ASSERT_TRUE(kt::wait_until([&] { return recorded_bytes() > bytes + 200000; }, 10000))
        << "publishing did not resume\n" << state();
    sleep(2);
    long long stop_at = kt::wall_ms();
    ASSERT_NO_FATAL_FAILURE(stop_streamer_ok());
    server_.stop();

    ASSERT_GE(server_.recordings(kKey).size(), 3u) << "one recording per connection";
    // The frames of the last two seconds may still be in the streamer's
    // queues at the stop; they are not held against it.
    kt::Accounting a = account_recordings(server_, kKey, sent_log, outages, stop_at - 2000);
    std::cout << a.report();
    EXPECT_TRUE(a.ok()) << a.report() << state();
    ASSERT_EQ(a.per_outage.size(), 2u);
    // Only the outages cost frames, and most frames arrived.
    EXPECT_GT(a.per_outage[1].lost + a.per_outage[1].dropped_by_encoder, 0) << a.report();
    EXPECT_GT(a.matched, 300) << a.report();
    EXPECT_GE(a.matched + a.per_outage[0].lost + a.per_outage[1].lost, a.sent) << a.report();
}

TEST_F(PublisherNetns, AfterAnOverflowPublishingResumesOnKeyFramesThatAreNotIdr) {
    // A key frame every second, an IDR frame only every sixth, replayed at
    // three times its rate (~9 Mbit/s) into a 1 Mbit/s uplink: the framed
    // buffer overflows again and again, and each time drops frames until
    // the next key frame, which is mostly one that is not IDR.
    std::string cuts = fixture("video_640x360_30_cuts.h264"), sent_log = dir_ + "/sent.jsonl";
    ASSERT_TRUE(kt::file_exists(cuts)) << "missing fixture (build target 'fixtures')";
    ASSERT_TRUE(lab_.set_rate(true, "1mbit"));
    ASSERT_NO_FATAL_FAILURE(start_peers({"--video", cuts, "--fps", "90", "--loop", "--sent-log", sent_log}));
    ASSERT_NO_FATAL_FAILURE(start_streamer(
        {kt::build_path("tests/e2e/publisher/publish_driver"), server_.url(kKey), "off"}, "publish_driver"));
    ASSERT_TRUE(wait_code(5, 20000)) << state();
    ASSERT_TRUE(wait_log("framed buffer is full\n", 20000)) << state();
    sleep(4);
    ASSERT_TRUE(lab_.clear_rate(true));
    ASSERT_TRUE(wait_code(48, 20000, find_code(sim_.codes(), 50))) << state();
    sleep(1);
    long long stop_at = kt::wall_ms();
    ASSERT_NO_FATAL_FAILURE(stop_streamer_ok());
    server_.stop();

    kt::Accounting a = account_recordings(server_, kKey, sent_log, {}, stop_at - 2000);
    EXPECT_TRUE(a.out_of_order.empty() && a.duplicated.empty() && a.corrupted.empty() && a.unknown.empty())
        << a.report();
    ASSERT_GT(a.arrived.size(), 100u) << a.report();
    int gaps = 0, on_type2 = 0;
    for (size_t i = 1; i < a.arrived.size(); ++i) {
        if (a.arrived[i].first == a.arrived[i - 1].first + 1) continue;
        ++gaps;
        int type = a.arrived[i].second;
        EXPECT_TRUE(type == 1 || type == 2) << "frame " << a.arrived[i].first << " of type " << type
                                            << " after a gap";
        on_type2 += type == 2;
    }
    std::cout << gaps << " gaps, " << on_type2 << " resumed on a key frame that is not IDR\n";
    EXPECT_GT(gaps, 1) << a.report();
    EXPECT_GT(on_type2, 0) << a.report();
}

INSTANTIATE_TEST_SUITE_P(Servers, PublisherNetnsOn, ::testing::ValuesIn(kt::all_rtmp_server_kinds()),
                         [](const ::testing::TestParamInfo<kt::RtmpServerKind>& i) {
                             return std::string(kt::rtmp_server_name(i.param));
                         });

}  // namespace
