// The encoder commands as a real rtos_sim sends them to the stream source of
// this process: start (twice), stop with end-of-stream frames, session switch
// without them, and the status codes the simulator receives.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "kivo_stream.h"
#include "kivo_stream_internal.h"
#include "live_log.h"
#include "log_helper.h"
#include "test_support.h"

namespace {

struct Seen {
    bool video;
    uint32_t type, size;
};

struct Recorder {
    std::mutex mu;
    std::vector<Seen> frames;
    std::vector<Seen> ends() {
        std::lock_guard<std::mutex> lk(mu);
        std::vector<Seen> e;
        for (const Seen& s : frames)
            if (s.type == KIVOSTREAM_FRAME_EOS) e.push_back(s);
        return e;
    }
    size_t count() {
        std::lock_guard<std::mutex> lk(mu);
        return frames.size();
    }
};

int on_video(KivoStreamFrame* f, void* user) {
    auto* r = static_cast<Recorder*>(user);
    std::lock_guard<std::mutex> lk(r->mu);
    r->frames.push_back({true, f->Type, f->Size});
    return 0;
}
int on_audio(KivoStreamFrame* f, void* user) {
    auto* r = static_cast<Recorder*>(user);
    std::lock_guard<std::mutex> lk(r->mu);
    r->frames.push_back({false, f->Type, f->Size});
    return 0;
}

class StreamCommands : public ::testing::Test {
protected:
    void SetUp() override {
        KT_REQUIRE_SD0();
        live_log_close();
        const std::string fx = std::string(KIVO_BUILD_DIR) + "/fixtures/";
        video_ = fx + "video_640x360_30.h264";
        audio_ = fx + "audio_48k_stereo.aac";
        ASSERT_TRUE(kt::file_exists(video_)) << "build the fixtures target";
    }
    void TearDown() override {
        KivoStream_release();
        sim_.stop();
        live_log_close();
    }
    void start_sim(bool idle) {
        std::vector<std::string> opts = {"--video", video_, "--audio", audio_};
        if (idle) opts.push_back("--idle");
        dir_ = kt::make_temp_dir("streamcmd");  // a fresh socket for every start
        ASSERT_TRUE(sim_.start(dir_, opts));
        setenv("KIVO_RTOS_SOCKET", sim_.socket().c_str(), 1);
    }
    void listen(bool enable) {
        ASSERT_EQ(KivoStream_reg_frameReady_callback(0, on_video, &rec_), 0);
        ASSERT_EQ(KivoStream_reg_frameReady_callback(KIVOSTREAM_TYPE_AUDIO_ALT, on_audio, &rec_), 0);
        if (enable) {
            ASSERT_EQ(KivoStream_enable(0), 0);
            ASSERT_EQ(KivoStream_enable(1), 0);
        }
    }
    std::string encoder_state() {
        std::string out;
        sim_.ctl({"encoder"}, &out);
        return out;
    }
    std::string statuses() {
        std::string s = encoder_state();
        size_t p = s.find("\"statuses\":\"");
        if (p == std::string::npos) return "?";
        p += 12;
        return s.substr(p, s.find('"', p) - p);
    }
    bool log_has(const std::string& what, size_t times) {
        return kt::wait_until([&] { return count_of(run_log_text(), what) >= times; }, 5000);
    }
    std::string video_, audio_, dir_;
    kt::RtosSim sim_;
    Recorder rec_;
};

TEST_F(StreamCommands, StartOnIdleEncoderStartTwiceAndSessionSwitch) {
    start_sim(true);
    ASSERT_EQ(KivoStream_init(1, 1), 1);  // no encoder stream yet
    EXPECT_EQ(KivoStream_init(1, 1), 0);  // already initialised
    EXPECT_EQ(count_of(run_log_text(), "KivoStream_init: already inited()\n"), 1u);
    KivoStreamAudioConf ac;
    EXPECT_EQ(KivoStream_get_AudioConf(&ac), -1);
    EXPECT_EQ(kivostream_fifo_running(), 0);
    listen(true);

    ASSERT_EQ(sim_.ctl({"start"}), 0);
    ASSERT_TRUE(kt::wait_until([] { return kivostream_fifo_running() == 1; }, 5000));
    ASSERT_TRUE(kt::wait_until([&] { return rec_.count() > 3; }, 5000));
    EXPECT_EQ(KivoStream_get_AudioConf(&ac), 0);
    EXPECT_EQ(ac.SampleRate, 48000u);
    EXPECT_EQ(ac.channels, 2u);
    KivoStreamVideoConf vc;
    ASSERT_TRUE(kt::wait_until([&] { return KivoStream_get_VideoConf(&vc) == 0; }, 5000));
    EXPECT_EQ(vc.Width, 640u);
    EXPECT_EQ(vc.Height, 360u);
    EXPECT_EQ(statuses(), "1");
    int fifo = static_cast<int>(kt::json_int(encoder_state(), "video_fifo"));

    // A second start while running is skipped: no new FIFO, no new status.
    ASSERT_EQ(sim_.ctl({"start"}), 0);
    ASSERT_TRUE(log_has("RTMP Server is running...skip this request\n", 1));
    EXPECT_EQ(kt::json_int(encoder_state(), "video_fifo"), fifo);
    EXPECT_EQ(statuses(), "1");

    // A session switch closes both FIFOs without end-of-stream frames and
    // reports status 3.
    testing::internal::CaptureStdout();
    ASSERT_EQ(sim_.ctl({"switch"}), 0);
    bool cleared = kt::wait_until([] { return kivostream_fifo_running() == 0; }, 5000);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(cleared);
    EXPECT_NE(out.find("cbControl["), std::string::npos) << out;
    EXPECT_NE(out.find("]: Delete audio fifo "), std::string::npos) << out;
    EXPECT_NE(out.find("]: Delete video fifo "), std::string::npos) << out;
    EXPECT_LT(out.find("Delete audio fifo"), out.find("Delete video fifo"));
    EXPECT_TRUE(rec_.ends().empty());
    EXPECT_EQ(statuses(), "1,3");
    EXPECT_EQ(count_of(run_log_text(),
                       "cbControl[KIVO_NETFIFO_CMD_SWITCHENCSESSION]: ReportStatus(KIVO_NETFIFO_STATUS_END)\n"),
              1u);

    // fifo_running cleared: the next start opens the new session's FIFOs.
    ASSERT_EQ(sim_.ctl({"start"}), 0);
    ASSERT_TRUE(kt::wait_until([] { return kivostream_fifo_running() == 1; }, 5000));
    EXPECT_EQ(statuses(), "1,3,1");
    EXPECT_NE(kt::json_int(encoder_state(), "video_fifo"), fifo);
    // Release with FIFOs open reports the end.
    KivoStream_release();
    EXPECT_TRUE(kt::wait_until([&] { return statuses() == "1,3,1,2"; }, 5000)) << statuses();
}

TEST_F(StreamCommands, StopGivesEachOpenStreamAnEndOfStreamFrame) {
    const std::string stop_report =
        "cbControl[KIVO_NETFIFO_CMD_STOPENC]: ReportStatus(KIVO_NETFIFO_STATUS_END)\n";
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "streams enabled" : "no stream enabled");
        start_sim(false);
        rec_.frames.clear();
        size_t reports = count_of(run_log_text(), stop_report);
        ASSERT_EQ(KivoStream_init(1, 1), 0) << run_log_text();  // the encoder runs from start-up
        listen(enabled);
        ASSERT_EQ(sim_.ctl({"stop"}), 0);
        ASSERT_TRUE(log_has("cbControl: cmd=2\n", enabled ? 1 : 2));
        if (enabled) {
            ASSERT_TRUE(kt::wait_until([&] { return rec_.ends().size() == 2; }, 5000));
            std::vector<Seen> e = rec_.ends();
            EXPECT_FALSE(e[0].video);  // audio first
            EXPECT_TRUE(e[1].video);
            for (const Seen& s : e) EXPECT_EQ(s.size, 0u);
            // A stream still enabled: the end is not reported yet.
            EXPECT_EQ(statuses(), "1");
            EXPECT_EQ(count_of(run_log_text(), stop_report), reports);
        } else {
            ASSERT_TRUE(log_has(stop_report, reports + 1));
            EXPECT_TRUE(rec_.ends().empty());
            EXPECT_EQ(statuses(), "1,2");
        }
        EXPECT_EQ(kivostream_fifo_running(), 1);  // a stop leaves it set
        // Both FIFOs are closed: release reports nothing more.
        std::string before = statuses();
        KivoStream_release();
        EXPECT_EQ(statuses(), before);
        sim_.stop();
    }
}

TEST_F(StreamCommands, UnhandledCommandsAndPlaybackRequests) {
    start_sim(false);
    ASSERT_EQ(KivoStream_init(1, 1), 0);
    for (uint32_t cmd : {0u, 4u, 5u, 7u}) EXPECT_EQ(cbControl(cmd), 0);
    std::string log = run_log_text();
    for (int cmd : {0, 4, 5, 7})
        EXPECT_EQ(count_of(log, "cbControl: unhandled cmd " + std::to_string(cmd) + "\n"), 1u);

    struct PbCase {
        uint32_t cmd;
        uintptr_t value;
        int result;
        const char* message;
    };
    const PbCase cases[] = {
        {12, 2000, 0, ""},
        {15, 500, 0, ""},
        {12, 0, -1, "KivoStream_send_PbCmd: KIVOSTREAM_SET_LIVE_BITRATE, invalid bitrate(0).\n"},
        {15, 0, -1, "KivoStream_send_PbCmd: KIVOSTREAM_SET_LIVE_BITRATE, invalid bandwidth(0).\n"},
        {0, 5, 0, "KivoStream_send_PbCmd: Not supported yet!! type=0, value=00000005\n"},
        {16, 5, 0, "KivoStream_send_PbCmd: Not supported yet!! type=16, value=00000005\n"},
        {1, 0, -1, "KivoStream_send_PbCmd: KIVOSTREAM_PB_OPEN, invalid filename.\n"},
    };
    for (const PbCase& c : cases) {
        SCOPED_TRACE(c.cmd);
        EXPECT_EQ(KivoStream_send_PbCmd(c.cmd, c.value), c.result);
        if (c.message[0]) {
            EXPECT_EQ(count_of(run_log_text(), c.message), 1u);
        }
    }
    // Only the two accepted live requests reached the encoder.
    EXPECT_NE(encoder_state().find("\"playback\":\"12:2000,15:500\""), std::string::npos) << encoder_state();
}

}  // namespace
