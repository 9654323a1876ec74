// The RTMP servers the end-to-end tests rely on, each kind: a publish from the
// ffmpeg tool is recorded and probed back, and a second publisher of the same
// name is refused. If this fails, every publisher test is meaningless.
#include <gtest/gtest.h>

#include <unistd.h>

#include "rtmp_server.h"
#include "test_certs.h"

namespace {

std::vector<std::string> ffmpeg_publish(const std::string& url, const char* seconds) {
    return {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-re",
            "-f", "lavfi", "-i", std::string("testsrc=size=320x240:rate=25:duration=") + seconds,
            "-f", "lavfi", "-i", std::string("sine=frequency=440:sample_rate=48000:duration=") + seconds,
            "-c:v", "libx264", "-g", "25", "-bf", "0", "-c:a", "aac", "-f", "flv", url};
}

class RtmpServerKinds : public ::testing::TestWithParam<kt::RtmpServerKind> {
protected:
    void SetUp() override {
        std::string missing = kt::rtmp_server_missing(GetParam());
        ASSERT_EQ(missing, "") << "missing: " << missing;
    }
};

// The first publisher's recording is whole: 3 s at 25 fps, nothing of another.
void expect_selftest_recording(const kt::RtmpServer& srv) {
    auto recs = srv.recordings("selftest");
    ASSERT_GE(recs.size(), 1u);
    kt::Probe p = kt::probe(recs[0]);
    ASSERT_TRUE(p.ok) << p.error;
    const kt::ProbeStream* v = p.first("video");
    const kt::ProbeStream* a = p.first("audio");
    ASSERT_TRUE(v && a);
    EXPECT_EQ(v->codec_name, "h264");
    EXPECT_EQ(v->width, 320);
    EXPECT_EQ(a->codec_name, "aac");
    EXPECT_EQ(a->sample_rate, 48000);
    EXPECT_NEAR(static_cast<double>(p.packets_of(v->index).size()), 75.0, 3.0);
}

TEST_P(RtmpServerKinds, RecordsWhatIsPublished) {
    std::string dir = kt::make_temp_dir("rtmpsrv");
    kt::RtmpServer srv(GetParam());
    ASSERT_TRUE(srv.start(dir)) << srv.error_log();
    std::string out;
    EXPECT_EQ(kt::run(ffmpeg_publish(srv.url("selftest"), "3"), &out, 20000), 0) << out;
    srv.stop();
    ASSERT_NO_FATAL_FAILURE(expect_selftest_recording(srv));
}

TEST_P(RtmpServerKinds, RefusesASecondPublisherOfTheSameName) {
    std::string why = kt::rtmp_server_takes_second_publisher(GetParam());
    if (!why.empty()) GTEST_SKIP() << why;
    std::string dir = kt::make_temp_dir("rtmpsrv");
    kt::RtmpServer srv(GetParam());
    ASSERT_TRUE(srv.start(dir)) << srv.error_log();
    std::string url = srv.url("selftest");

    kt::Proc first = kt::spawn(ffmpeg_publish(url, "3"), dir, "ffmpeg1");
    ASSERT_TRUE(kt::wait_until([&] { return !srv.recordings("selftest").empty(); }, 5000));
    // nginx opens the refused publisher's recording too, named by the second:
    // let the second pass so it cannot land on the first one's file.
    usleep(1200 * 1000);
    std::string out;
    int rc = kt::run(ffmpeg_publish(url, "1"), &out, 20000);
    EXPECT_NE(rc, 0) << "a second publisher of the same name must be refused";
    ASSERT_TRUE(first.wait(20000));
    EXPECT_EQ(first.exit_code(), 0) << first.err();
    srv.stop();
    ASSERT_NO_FATAL_FAILURE(expect_selftest_recording(srv));
}

// The TLS front: a publish over rtmps:// that verifies the certificate
// reaches the same RTMP server, also after a restart on the same ports; a
// client that does not trust the CA gets nothing through.
TEST_P(RtmpServerKinds, TlsFrontPassesVerifiedPublishesOnAcrossRestarts) {
    std::string dir = kt::make_temp_dir("rtmpsrv_tls");
    ASSERT_TRUE(kt::make_test_ca(dir, "ca"));
    ASSERT_TRUE(kt::make_test_ca(dir, "other"));
    ASSERT_TRUE(kt::make_server_cert(dir, "ca", "front", "IP:127.0.0.1"));
    kt::RtmpServer srv(GetParam());
    srv.enable_tls(dir + "/front.pem", dir + "/front.key");
    ASSERT_TRUE(srv.start(dir)) << srv.error_log();
    const int rtmp_port = srv.port(), tls_port = srv.tls_port();
    ASSERT_GT(tls_port, 0);
    EXPECT_EQ(srv.rtmps_url("x"), "rtmps://127.0.0.1:" + std::to_string(tls_port) + "/live/x");
    auto publish = [&](const std::string& stream, const std::string& ca) {
        std::vector<std::string> argv = ffmpeg_publish(srv.rtmps_url(stream), "1");
        argv.insert(argv.end() - 1, {"-tls_verify", "1", "-ca_file", ca});
        std::string out;
        return kt::run(argv, &out, 20000);
    };
    // One stream name throughout: the ffmpeg tool's listen mode does not
    // tell stream names apart.
    EXPECT_EQ(publish("tls", dir + "/ca.pem"), 0);
    EXPECT_NE(publish("tls", dir + "/other.pem"), 0) << "a CA that did not sign the front's certificate";
    srv.stop();
    EXPECT_EQ(srv.recordings("tls").size(), 1u) << "the untrusted publisher got through\n" << srv.error_log();
    ASSERT_TRUE(srv.start(dir, rtmp_port)) << srv.error_log();
    EXPECT_EQ(srv.tls_port(), tls_port);
    EXPECT_EQ(publish("tls", dir + "/ca.pem"), 0);
    srv.stop();
    auto recs = srv.recordings("tls");
    ASSERT_EQ(recs.size(), 2u) << "one recording for each trusted publish";
    for (const auto& rec : recs) {
        kt::Probe p = kt::probe(rec);
        ASSERT_TRUE(p.ok) << rec << ": " << p.error;
        EXPECT_TRUE(p.first("video") && p.first("audio")) << rec;
        if (p.first("video")) EXPECT_NEAR(static_cast<double>(p.packets_of(p.first("video")->index).size()), 25.0, 3.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, RtmpServerKinds, ::testing::ValuesIn(kt::all_rtmp_server_kinds()),
                         [](const ::testing::TestParamInfo<kt::RtmpServerKind>& i) {
                             return std::string(kt::rtmp_server_name(i.param));
                         });

}  // namespace
