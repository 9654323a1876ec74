// live_streamer while it publishes, in a network namespace of its own with
// nginx, rtos_sim and camera_ctl_sim: it holds the stream key, so it may not
// dump core, and none of its descriptors (run log, notification pipe, control
// session, RTMP connection, the simulated SoC libraries' sockets, nor one it
// inherited) may pass to ping or any other command it starts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "netns.h"
#include "proc_inspect.h"
#include "rtmp_server.h"
#include "test_support.h"

namespace {

TEST(StreamerProcess, PublishingHoldsNoInheritableDescriptorAndNoCoreLimit) {
    KT_REQUIRE_SD0();
    ASSERT_TRUE(kt::enter_private_netns()) << "needs root for a network namespace";
    const std::string video = kt::build_path("fixtures/video_640x360_30.h264");
    const std::string audio = kt::build_path("fixtures/audio_48k_stereo.aac");
    if (!kt::file_exists(video) || !kt::file_exists(kt::build_path("sim/camera_ctl/camera_ctl_sim")))
        GTEST_SKIP() << "fixtures or camera_ctl_sim not built";
    const std::string dir = kt::make_temp_dir("streamer_process");
    kt::RtmpServer server;
    mkdir((dir + "/nginx").c_str(), 0755);
    ASSERT_TRUE(server.start(dir + "/nginx")) << server.error_log();
    kt::RtosSim sim;
    ASSERT_TRUE(sim.start(dir, {"--video", video, "--audio", audio}));
    kt::Proc camera;
    ASSERT_TRUE(kt::start_camera_ctl_sim(camera, dir));

    const std::string marker = dir + "/inherited_marker";
    ASSERT_TRUE(kt::write_file(marker, ""));
    int fd = open(marker.c_str(), O_RDONLY);  // no close-on-exec: the streamer inherits it
    ASSERT_GE(fd, 0);
    kt::Proc streamer = kt::spawn({kt::build_path("streamer/live_streamer"), server.url("fdkey"), "start"}, dir,
                                  "live_streamer", {sim.env()});
    close(fd);
    const bool publishing = kt::wait_until(
        [&] {
            std::vector<int> codes = sim.codes();
            return std::find(codes.begin(), codes.end(), 5) != codes.end();
        },
        30000);
    if (publishing) {
        sleep(1);
        EXPECT_EQ(kt::inheritable_fds(streamer.pid), std::vector<std::string>{});
        EXPECT_EQ(kt::core_limit(streamer.pid), "0");
    }
    streamer.signal(SIGTERM);
    EXPECT_TRUE(streamer.wait(10000));
    camera.stop(1000);
    ASSERT_TRUE(publishing) << kt::read_file("/tmp/SD0/rtmp_live_0.log");
    EXPECT_EQ(streamer.exit_code(), 0) << streamer.err();
}

}  // namespace
