// live_streamer as a whole process: mode choice and stop handling before the
// publisher is up. No camera control server runs, so the publisher can never
// initialise here.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "test_support.h"

namespace {

class Entry : public ::testing::Test {
protected:
    void SetUp() override {
        KT_REQUIRE_SD0();
        dir_ = kt::make_temp_dir("entry");
        ASSERT_TRUE(sim_.start(dir_));
        unlink("/tmp/SD0/rtmp_live_0.log");
    }
    kt::Proc start(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {kt::build_path("streamer/live_streamer")};
        argv.insert(argv.end(), args.begin(), args.end());
        return kt::spawn(argv, dir_, "live_streamer", {sim_.env()});
    }
    static std::string run_log() { return kt::read_file("/tmp/SD0/rtmp_live_0.log"); }

    std::string dir_;
    kt::RtosSim sim_;
};

TEST_F(Entry, TwoArgumentsSelectStreamingModeAndMaskTheStreamKey) {
    kt::Proc p = start({"rtmp://127.0.0.1/live/secretkey123", "start"});
    ASSERT_TRUE(kt::wait_until([] { return run_log().find("wait rtmp retry stop sig!\n") != std::string::npos; }, 8000))
        << run_log() << p.err();
    p.signal(SIGTERM);
    ASSERT_TRUE(p.wait(5000));
    std::string log = run_log();
    EXPECT_EQ(log.rfind("Muxing stream into rtmp://127.0.0.1/live/****\nrtmp cmd:start\n", 0), 0u) << log;
    EXPECT_NE(log.find("rtmpRun Failed!\n"), std::string::npos);
    EXPECT_EQ(log.find("secretkey123"), std::string::npos);
    EXPECT_EQ(p.err().find("secretkey123"), std::string::npos);
    EXPECT_EQ(p.out().find("secretkey123"), std::string::npos);
    // Nothing was reported to the RTOS: rtmp_status stayed 0.
    EXPECT_TRUE(sim_.codes().empty());
}

TEST_F(Entry, StopSignalBeforeThePublisherIsUpEndsWithStatus1) {
    for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
        kt::Proc p = start({"rtmp://127.0.0.1/live/k", "start"});
        ASSERT_TRUE(kt::wait_until([] { return run_log().find("wait rtmp retry stop sig!\n") != std::string::npos; }, 8000));
        p.signal(sig);
        ASSERT_TRUE(p.wait(5000)) << "signal " << sig;
        EXPECT_EQ(p.exit_code(), 1) << "signal " << sig;
        // No teardown ran, so nothing was logged after the wait.
        std::string log = run_log();
        EXPECT_EQ(log.find("KivoRtmp_release"), std::string::npos) << log;
        unlink("/tmp/SD0/rtmp_live_0.log");
    }
}

TEST_F(Entry, OtherArgumentCountsSelectYouTubeMode) {
    const std::vector<std::vector<std::string>> cases = {
        {}, {"rtmp://127.0.0.1/live/k"}, {"rtmp://127.0.0.1/live/k", "start", "extra"}};
    for (const auto& args : cases) {
        kt::Proc p = start(args);
        // Without stored credentials YouTube mode ends by itself, with a failure.
        ASSERT_TRUE(p.wait(10000)) << args.size() << " arguments";
        EXPECT_NE(p.exit_code(), 0) << args.size() << " arguments";
        EXPECT_EQ(run_log().find("Muxing stream into"), std::string::npos) << args.size() << " arguments";
    }
}

}  // namespace
