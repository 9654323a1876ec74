// live_streamer in YouTube mode as a whole process: stored files, the clock
// check (fake clock, stand-in ntpd), the set-up against the HTTPS mock, and
// with the publisher a real nginx, rtos_sim and camera_ctl_sim. Each test has
// its own network namespace, so nothing leaves it and port 7878 is private.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "netns.h"
#include "rtmp_server.h"
#include "syscall_trace.h"
#include "test_certs.h"
#include "youtube_json.h"
#include "yt_mock.h"

namespace {

const char kFakeTime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// An address-sanitized program refuses to start when another library is
// preloaded before its runtime; libfaketime only wraps the clock calls.
std::string asan_options_for_preload() {
    const char* cur = getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (cur && *cur ? std::string(cur) + ":" : "") +
           "verify_asan_link_order=0";
}

class YoutubeRun : public ::testing::Test {
protected:
    void SetUp() override {
        KT_REQUIRE_SD0();
        ASSERT_TRUE(kt::enter_private_netns()) << "needs root for a private network namespace";
        dir_ = kt::make_temp_dir("yt_run");
        kt::run({"/bin/rm", "-rf", "/tmp/SD0/MISC"});
        yt::write_credentials();
    }
    void start_mock(const std::string& ingest = "rtmp://127.0.0.1:1/live", const std::string& rtmps_ingest = "") {
        ASSERT_TRUE(mock_.start(dir_, ingest, rtmps_ingest));
    }
    kt::Proc start(std::vector<std::string> env = {}) {
        std::vector<std::string> all = mock_.env();
        all.insert(all.end(), env.begin(), env.end());
        if (rtos_started_) all.push_back(rtos_.env());
        return kt::spawn({kt::build_path("streamer/live_streamer")}, dir_, "live_streamer", all);
    }
    static std::string run_logs() {
        std::string log;
        kt::run({"/bin/sh", "-c", "cat /tmp/SD0/rtmp_live_*.log 2>/dev/null"}, &log);
        return log;
    }
    // Everything the program printed or logged must be free of the secrets.
    void expect_no_secrets(const kt::Proc& p, const std::vector<std::string>& extra = {}) {
        std::string log = run_logs();
        EXPECT_TRUE(yt::free_of_secrets(p.out(), extra)) << p.out();
        EXPECT_TRUE(yt::free_of_secrets(p.err(), extra)) << p.err();
        EXPECT_TRUE(yt::free_of_secrets(log, extra)) << log;
    }
    std::vector<yt::Request> requests(const std::string& method, const std::string& path_prefix) {
        std::vector<yt::Request> out;
        for (auto& r : yt::requests(mock_.state_text()))
            if (r.method == method && r.path.rfind(path_prefix, 0) == 0) out.push_back(r);
        return out;
    }
    // The publisher's peers: camera control server, RTOS with fixture streams, nginx.
    bool publisher_ready() {
        return kt::file_exists(kt::build_path("sim/camera_ctl/camera_ctl_sim")) &&
               kt::file_exists(kt::build_path("fixtures/video_640x360_30.h264"));
    }
    void start_peers(const std::string& on_publish, const std::vector<std::string>& encoder = {}) {
        ASSERT_TRUE(kt::start_camera_ctl_sim(camctl_, dir_, {"--record", camctl_record()}))
            << "camera_ctl_sim did not listen";
        std::vector<std::string> args = {"--video", kt::build_path("fixtures/video_640x360_30.h264"), "--audio",
                                         kt::build_path("fixtures/audio_48k_stereo.aac")};
        args.insert(args.end(), encoder.begin(), encoder.end());
        ASSERT_TRUE(rtos_.start(dir_, args));
        rtos_started_ = true;
        mkdir((dir_ + "/nginx").c_str(), 0755);
        ASSERT_TRUE(nginx_.start(dir_ + "/nginx", port_, on_publish)) << nginx_.error_log();
    }
    void TearDown() override {
        if (camctl_.pid > 0 && !camctl_.exited) camctl_.stop(1000);
    }
    std::string camctl_record() const { return dir_ + "/camctl_requests.txt"; }
    // Requests the camera control server received with this msg_id.
    int camctl_requests(int msg_id) const {
        int n = 0;
        for (const std::string& line : kt::split_lines(kt::read_file(camctl_record())))
            if (kt::json_int(line, "msg_id") == msg_id) n++;
        return n;
    }

    std::string dir_;
    yt::Mock mock_;
    kt::RtosSim rtos_;
    bool rtos_started_ = false;
    kt::Proc camctl_;
    kt::RtmpServer nginx_;
    int port_ = 0;
};

TEST_F(YoutubeRun, BadStoredCredentialsEndWith255) {
    start_mock();
    struct Case {
        const char* file;
        const char* text;  // nullptr: the file is missing
        const char* message;
    } cases[] = {
        {"client_secret.json", nullptr, "Cannot open /tmp/SD0/MISC/client_secret.json file\n"},
        {"client_secret.json", R"({"web":{"client_id":"a","client_secret":"b"}})", "Retrieve client secret fail\n"},
        {"client_secret.json", "{\"installed\":", "Retrieve client secret fail\n"},
        {"access_token.json", nullptr, "Cannot open /tmp/SD0/MISC/access_token.json file\n"},
        {"access_token.json", R"({"access_token":"a","refresh_token":"r","token_type":"Bearer","expires_in":"1"})",
         "Read oauth token fail\n"},
    };
    for (const Case& c : cases) {
        yt::write_credentials();
        std::string path = std::string("/tmp/SD0/MISC/") + c.file;
        if (c.text)
            kt::write_file(path, c.text);
        else
            unlink(path.c_str());
        kt::Proc p = start();
        ASSERT_TRUE(p.wait(10000)) << c.message;
        EXPECT_EQ(p.exit_code(), 255) << c.message;
        EXPECT_NE(p.err().find(c.message), std::string::npos) << c.message << p.err();
        expect_no_secrets(p);
    }
    EXPECT_TRUE(yt::requests(mock_.state_text()).empty());
}

// A copy of access_token.json left by a refresh that was stopped holds the
// tokens: the next run removes it. The defaults written to
// livestream_config.json are renamed into place and the folder synced.
TEST_F(YoutubeRun, StaleTokenCopyGoesAndTheConfigRenameIsSynced) {
    start_mock();
    ASSERT_TRUE(mock_.ctl("/ctl/fault", R"({"match":"POST /youtube/v3/liveBroadcasts","kind":"status:500","count":3})"));
    const std::string stale = YT_ACCESS_TOKEN_PATH ".Q1w2E3";
    ASSERT_TRUE(kt::write_file(stale, yt::token_file_text()));
    const timespec day_ago[2] = {{time(nullptr) - 86400, 0}, {time(nullptr) - 86400, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, stale.c_str(), day_ago, 0), 0);
    const std::string trace = dir_ + "/trace.log";
    std::vector<std::string> env = mock_.env();
    env.push_back(kt::asan_options_for_trace());
    kt::Proc p = kt::spawn(kt::traced({kt::build_path("streamer/live_streamer")}, trace), dir_, "live_streamer", env);
    ASSERT_TRUE(p.wait(30000));
    EXPECT_EQ(p.exit_code(), 255) << p.err();
    EXPECT_NE(p.err().find("broadcastInsert fail\n"), std::string::npos) << p.err();
    EXPECT_FALSE(kt::file_exists(stale));
    EXPECT_TRUE(kt::rename_then_folder_sync(kt::read_file(trace), YT_CONFIG_PATH)) << kt::read_file(trace);
    std::string listing;
    kt::run({"/bin/ls", "-A", YT_MISC_DIR}, &listing);
    EXPECT_EQ(listing, "access_token.json\nclient_secret.json\nlivestream_config.json\n");
}

TEST_F(YoutubeRun, ClockFromMarch2015IsSetByNtpdBeforeTheApiIsUsed) {
    start_mock();
    // A stand-in ntpd that "sets" the clock on its second run, and a killall
    // that only records; libfaketime gives the program its clock.
    const std::string bin = dir_ + "/bin", clock = dir_ + "/faketime";
    mkdir(bin.c_str(), 0755);
    kt::write_file(clock, "@2015-03-10 12:00:00 x10\n");
    kt::write_file(bin + "/ntpd", "#!/bin/sh\necho \"$*\" >> " + dir_ + "/ntpd.log\n"
                                  "[ $(wc -l < " + dir_ + "/ntpd.log) -ge 2 ] && echo '+0 x10' > " + clock + "\nexit 0\n");
    kt::write_file(bin + "/killall", "#!/bin/sh\necho \"$*\" >> " + dir_ + "/killall.log\n");
    chmod((bin + "/ntpd").c_str(), 0755);
    chmod((bin + "/killall").c_str(), 0755);
    const std::vector<std::string> env = {
        std::string("LD_PRELOAD=") + kFakeTime, asan_options_for_preload(), "FAKETIME_TIMESTAMP_FILE=" + clock,
        "FAKETIME_NO_CACHE=1",
        "PATH=" + bin + ":/usr/sbin:/usr/bin:/sbin:/bin",
        "LIVE_STREAMER_NTP_SERVERS=n0.invalid,n1.invalid,n2.invalid,n3.invalid,n4.invalid,n5.invalid,n6.invalid,n7.invalid"};
    kt::Proc p = start(env);
    ASSERT_TRUE(kt::wait_until([&] { return !requests("POST", "/youtube/v3/liveBroadcasts?").empty(); }, 20000))
        << p.out() << p.err();
    p.stop(2000);
    EXPECT_EQ(kt::read_file(dir_ + "/killall.log"), "ntpd\n");
    auto calls = kt::split_lines(kt::read_file(dir_ + "/ntpd.log"));
    ASSERT_EQ(calls.size(), 2u);
    int first = calls[0][calls[0].size() - 9] - '0';  // "-q -p nK.invalid"
    EXPECT_EQ(calls[1], "-q -p n" + std::to_string((first + 1) & 7) + ".invalid");
    EXPECT_NE(p.out().find("year= 2015, month=3\nThe ntp time is not synchronized, we need to sync it now. "
                           "Please wait...\nTry index "),
              std::string::npos)
        << p.out();
    expect_no_secrets(p);
}

TEST_F(YoutubeRun, ClockNeverSetEndsAfterSevenAttempts) {
    start_mock();
    const std::string bin = dir_ + "/bin";
    mkdir(bin.c_str(), 0755);
    kt::write_file(bin + "/ntpd", "#!/bin/sh\necho \"$*\" >> " + dir_ + "/ntpd.log\n");
    kt::write_file(bin + "/killall", "#!/bin/sh\necho \"$*\" >> " + dir_ + "/killall.log\n");
    chmod((bin + "/ntpd").c_str(), 0755);
    chmod((bin + "/killall").c_str(), 0755);
    kt::Proc p = start({std::string("LD_PRELOAD=") + kFakeTime, asan_options_for_preload(),
                        "FAKETIME=@2015-03-31 12:00:00 x10",
                        "PATH=" + bin + ":/usr/sbin:/usr/bin:/sbin:/bin"});
    ASSERT_TRUE(p.wait(20000));
    EXPECT_EQ(p.exit_code(), 255);
    EXPECT_EQ(kt::split_lines(kt::read_file(dir_ + "/ntpd.log")).size(), 7u);
    EXPECT_EQ(kt::read_file(dir_ + "/killall.log"), "");
    EXPECT_NE(p.out().find("Fail to synchronize ntp time. Please make sure the device is connected to internet.\n"),
              std::string::npos);
    EXPECT_NE(p.err().find("Sync-up ntp time fail. Abort\n"), std::string::npos);
    EXPECT_TRUE(yt::requests(mock_.state_text()).empty());
}

TEST_F(YoutubeRun, ThreeRefusedInsertsEndTheRunAfterCreatingTheConfiguration) {
    start_mock();
    ASSERT_TRUE(mock_.ctl("/ctl/fault", R"({"match":"POST /youtube/v3/liveBroadcasts","kind":"status:500","count":3})"));
    kt::Proc p = start();
    ASSERT_TRUE(p.wait(20000));
    EXPECT_EQ(p.exit_code(), 255);
    EXPECT_NE(p.err().find("No /tmp/SD0/MISC/broadcast.json existed, create new broadcast\n"), std::string::npos);
    EXPECT_NE(p.err().find("broadcastInsert fail\n"), std::string::npos) << p.err();
    EXPECT_EQ(requests("POST", "/youtube/v3/liveBroadcasts?part=id%2C+snippet%2C+status").size(), 3u);
    std::string config = kt::read_file("/tmp/SD0/MISC/livestream_config.json");
    EXPECT_NE(config.find("\"Hello YouTube streaming\""), std::string::npos) << config;
    EXPECT_NE(p.out().find("Save livestream_config.json: " + config + "\n"), std::string::npos);
    expect_no_secrets(p);
}

// Failures after the publisher was initialised but before its thread runs:
// the run ends with 255 and takes the publisher down (under the sanitizers a
// stream source thread still running at exit, or its queue, fails the run).
// One run per test: a run that releases the publisher ends the simulated
// encoder's stream.
class YoutubeRunAfterInit : public YoutubeRun {
protected:
    void refuse_three_times(const std::string& match, const std::string& message) {
        if (!publisher_ready()) GTEST_SKIP() << "camera_ctl_sim or the fixture streams are not built";
        port_ = kt::free_tcp_port();
        start_mock("rtmp://127.0.0.1:" + std::to_string(port_) + "/live");
        ASSERT_NO_FATAL_FAILURE(start_peers(mock_.control_url("/on_publish")));
        ASSERT_TRUE(mock_.ctl("/ctl/fault", R"({"match":")" + match + R"(","kind":"status:500","count":3})"));
        kt::Proc p = start();
        ASSERT_TRUE(p.wait(30000)) << p.out();
        EXPECT_EQ(p.exit_code(), 255) << p.err();
        EXPECT_NE(p.err().find(message), std::string::npos) << p.err();
        EXPECT_EQ(p.err().find("ERROR: "), std::string::npos) << p.err();  // no sanitizer report
        expect_no_secrets(p);
    }
};

TEST_F(YoutubeRunAfterInit, RefusedStreamEndsCleanlyWith255) {
    refuse_three_times("POST /youtube/v3/liveStreams", "streamInsert fail\n");
}

TEST_F(YoutubeRunAfterInit, RefusedBindEndsCleanlyWith255) {
    refuse_three_times("POST /youtube/v3/liveBroadcasts/bind", "broadcastBind fail\n");
}

// An encoder configuration the publisher refuses (frame rate 0) fails its
// init after the stream source and session threads started: they are taken
// down before the run ends (the sanitizer stage sees any thread left behind).
TEST_F(YoutubeRunAfterInit, FailedPublisherInitEndsCleanlyWith255) {
    if (!publisher_ready()) GTEST_SKIP() << "camera_ctl_sim or the fixture streams are not built";
    port_ = kt::free_tcp_port();
    start_mock("rtmp://127.0.0.1:" + std::to_string(port_) + "/live");
    ASSERT_NO_FATAL_FAILURE(start_peers(mock_.control_url("/on_publish"), {"--timescale", "0"}));
    kt::Proc p = start();
    ASSERT_TRUE(p.wait(30000)) << p.out();
    EXPECT_EQ(p.exit_code(), 255) << p.err();
    EXPECT_NE(p.err().find("Kivo RTMP stream init fail\n"), std::string::npos) << p.err();
    EXPECT_EQ(p.err().find("ERROR: "), std::string::npos) << p.err();  // no sanitizer report
    expect_no_secrets(p);
}

// The ingestion address is outside input, and the publisher opens any URL: an
// address that is not RTMP (here a local folder) must never be published to,
// neither when the API hands it out nor when "broadcast.json" holds it.
class YoutubeRunIngest : public YoutubeRun {
protected:
    void SetUp() override {
        YoutubeRun::SetUp();
        if (HasFatalFailure()) return;
        if (!publisher_ready()) GTEST_SKIP() << "camera_ctl_sim or the fixture streams are not built";
        out_ = dir_ + "/out";
        ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
        port_ = kt::free_tcp_port();
        start_mock("file:" + out_);
        ASSERT_NO_FATAL_FAILURE(start_peers(mock_.control_url("/on_publish")));
    }
    std::string written() {
        std::string listing;
        kt::run({"/bin/ls", "-A", out_}, &listing);
        return listing;
    }
    std::string out_;
};

TEST_F(YoutubeRunIngest, AddressFromTheApiThatIsNotRtmpIsNeverPublishedTo) {
    kt::Proc p = start();
    ASSERT_TRUE(p.wait(40000)) << p.out();
    EXPECT_EQ(p.exit_code(), 255);
    EXPECT_NE(p.err().find("Ingestion address file:" + out_ + " is not an RTMP URL\n"), std::string::npos)
        << p.err();
    EXPECT_EQ(written(), "");
    EXPECT_TRUE(requests("GET", "/youtube/v3/liveStreams").empty());
    expect_no_secrets(p);
}

TEST_F(YoutubeRunIngest, StoredAddressThatIsNotRtmpIsNeverPublishedTo) {
    ASSERT_TRUE(mock_.ctl("/ctl/broadcast",
                          R"({"id":"bc-7","status":"live","stream_id":"st-7","stream_name":"ytkey-7"})"));
    ASSERT_TRUE(mock_.ctl("/ctl/fault", R"({"match":"POST /youtube/v3/liveBroadcasts","kind":"status:500","count":3})"));
    kt::write_file("/tmp/SD0/MISC/broadcast.json",
                   R"({"format":"360p","ingestionType":"rtmp","streamName":"ytkey-7","ingestionAddress":"file:)" +
                       out_ + R"(","backupIngestionAddress":"b","broadcast_id":"bc-7","stream_id":"st-7"})");
    kt::Proc p = start();
    bool ended = p.wait(20000);
    if (!ended) p.stop(2000);
    EXPECT_TRUE(ended) << p.out();
    EXPECT_EQ(p.exit_code(), 255);
    EXPECT_NE(p.err().find("Ingestion address file:" + out_ + " is not an RTMP URL\n"), std::string::npos)
        << p.err();
    EXPECT_NE(p.err().find("broadcastInsert fail\n"), std::string::npos) << p.err();
    EXPECT_EQ(written(), "");
    expect_no_secrets(p, {"ytkey-7"});
}

TEST_F(YoutubeRun, StoredBroadcastThatEndedIsReplacedCarryingItsId) {
    start_mock();
    ASSERT_TRUE(mock_.ctl("/ctl/broadcast", R"({"id":"bc-old","status":"complete"})"));
    kt::write_file("/tmp/SD0/MISC/broadcast.json",
                   R"({"format":"360p","ingestionType":"rtmp","streamName":"ytkey-old-secret","ingestionAddress":)"
                   R"("rtmp://127.0.0.1:1/live","backupIngestionAddress":"b","broadcast_id":"bc-old","stream_id":"st-old"})");
    ASSERT_TRUE(mock_.ctl("/ctl/fault", R"({"match":"POST /youtube/v3/liveBroadcasts","kind":"status:500","count":3})"));
    kt::Proc p = start();
    ASSERT_TRUE(p.wait(20000));
    EXPECT_NE(p.out().find("lifeCycleStatus = complete\n"), std::string::npos) << p.out();
    auto inserts = requests("POST", "/youtube/v3/liveBroadcasts?");
    ASSERT_EQ(inserts.size(), 3u);
    EXPECT_NE(inserts[0].body.find(R"("id": "bc-old")"), std::string::npos) << inserts[0].body;
    expect_no_secrets(p, {"ytkey-old-secret"});
}

TEST_F(YoutubeRun, FreshRunGoesLivePublishingToTheIngestServer) {
    if (!publisher_ready()) GTEST_SKIP() << "camera_ctl_sim or the fixture streams are not built";
    port_ = kt::free_tcp_port();
    start_mock("rtmp://127.0.0.1:" + std::to_string(port_) + "/live");
    ASSERT_NO_FATAL_FAILURE(start_peers(mock_.control_url("/on_publish")));
    kt::Proc p = start();
    ASSERT_TRUE(kt::wait_until([&] { return p.out().find("Broadcast initialization done\n") != std::string::npos; },
                               60000))
        << p.out() << p.err() << "\nrun log:\n" << run_logs() << "\nnginx:\n" << nginx_.error_log();
    ASSERT_TRUE(kt::wait_until([&] { return !requests("PUT", "/youtube/v3/liveBroadcasts").empty(); }, 10000));
    sleep(2);
    p.signal(SIGTERM);
    ASSERT_TRUE(p.wait(15000));
    EXPECT_EQ(p.exit_code(), 0) << p.err();

    std::string state = mock_.state_text();
    EXPECT_NE(state.find(R"("bc-1": {"status": "live")"), std::string::npos) << state;
    EXPECT_NE(p.out().find("Now we're boradcasting through https://watch.invalid/watch?v=bc-1 \n"), std::string::npos);
    std::string record = kt::read_file("/tmp/SD0/MISC/broadcast.json");
    JsonPtr rec(json_tokener_parse(record.c_str()));
    ASSERT_TRUE(rec) << record;
    EXPECT_STREQ(json_object_get_string(kivo_json_get_object_by_key(rec.get(), "broadcast_id")), "bc-1");
    struct stat st;
    ASSERT_EQ(stat("/tmp/SD0/MISC/broadcast.json", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // What nginx recorded under the stream key.
    std::string key = json_object_get_string(kivo_json_get_object_by_key(rec.get(), "streamName"));
    nginx_.stop();
    auto files = nginx_.recordings(key);
    ASSERT_FALSE(files.empty());
    kt::Probe probe = kt::probe(files[0]);
    ASSERT_TRUE(probe.ok) << probe.error;
    ASSERT_TRUE(probe.first("video"));
    EXPECT_EQ(probe.first("video")->codec_name, "h264");
    ASSERT_TRUE(probe.first("audio"));
    EXPECT_EQ(probe.first("audio")->codec_name, "aac");
    expect_no_secrets(p, {key});
}

TEST_F(YoutubeRun, LiveStoredBroadcastIsResumedOnTheMainThread) {
    if (!publisher_ready()) GTEST_SKIP() << "camera_ctl_sim or the fixture streams are not built";
    port_ = kt::free_tcp_port();
    const std::string ingest = "rtmp://127.0.0.1:" + std::to_string(port_) + "/live";
    start_mock(ingest);
    ASSERT_NO_FATAL_FAILURE(start_peers(mock_.control_url("/on_publish")));
    ASSERT_TRUE(mock_.ctl("/ctl/broadcast",
                          R"({"id":"bc-9","status":"live","stream_id":"st-9","stream_name":"ytkey-resume-9"})"));
    kt::write_file("/tmp/SD0/MISC/broadcast.json",
                   R"({"format":"360p","ingestionType":"rtmp","streamName":"ytkey-resume-9","ingestionAddress":")" +
                       ingest + R"(","backupIngestionAddress":"b","broadcast_id":"bc-9","stream_id":"st-9"})");
    kt::Proc p = start();
    ASSERT_TRUE(kt::wait_until([&] { return mock_.state_text().find(R"("active": true)") != std::string::npos; },
                               30000))
        << p.out() << p.err();
    EXPECT_NE(p.out().find("Now we're boradcasting through https://watch.invalid/watch?v=bc-9 \n"
                           "Broadcast initialization done\n"),
              std::string::npos);
    sleep(1);
    p.signal(SIGTERM);
    ASSERT_TRUE(p.wait(15000));
    EXPECT_EQ(p.exit_code(), 0);
    // Nothing was created, bound or moved.
    EXPECT_TRUE(requests("POST", "/youtube/v3/").empty());
    EXPECT_FALSE(nginx_.recordings("ytkey-resume-9").empty());
    expect_no_secrets(p, {"ytkey-resume-9"});
}

TEST_F(YoutubeRun, StreamNeverActiveStopsThePublisherAndEnds) {
    if (!publisher_ready()) GTEST_SKIP() << "camera_ctl_sim or the fixture streams are not built";
    port_ = kt::free_tcp_port();
    // nginx refuses the publish (its callback answers 403), so the stream never turns active.
    start_mock("rtmp://127.0.0.1:" + std::to_string(port_) + "/live");
    ASSERT_NO_FATAL_FAILURE(start_peers(mock_.control_url("/refuse")));
    kt::Proc p = start();
    ASSERT_TRUE(p.wait(60000)) << p.out();
    EXPECT_EQ(p.exit_code(), 255);
    EXPECT_NE(p.err().find("Timeout! Inactive, please check the upload stream\n"), std::string::npos) << p.err();
    EXPECT_EQ(requests("GET", "/youtube/v3/liveStreams").size(), 4u);
    EXPECT_TRUE(requests("POST", "/youtube/v3/liveBroadcasts/transition").empty());
    EXPECT_FALSE(kt::file_exists("/tmp/SD0/MISC/broadcast.json"));
    expect_no_secrets(p);
}

// The publisher thread ends at once when the ingestion server cannot be
// reached; it still releases the publisher, as a resumed run does: the
// camera control server hears message 258 and the encoder FIFO its end
// status while the set-up goes on polling, and nothing is released twice.
TEST_F(YoutubeRun, PublisherThatEndsEarlyIsReleased) {
    if (!publisher_ready()) GTEST_SKIP() << "camera_ctl_sim or the fixture streams are not built";
    port_ = kt::free_tcp_port();
    start_mock("rtmp://127.0.0.1:1/live");  // nothing listens there
    ASSERT_NO_FATAL_FAILURE(start_peers(mock_.control_url("/on_publish")));
    kt::Proc p = start();
    ASSERT_TRUE(kt::wait_until([&] { return camctl_requests(258) > 0; }, 40000)) << p.out() << p.err();
    EXPECT_FALSE(p.wait(0)) << "released only when the run ended";
    EXPECT_TRUE(kt::wait_until(
        [&] { return rtos_.proc().out().find("encoder: status 2 reported") != std::string::npos; }, 5000))
        << rtos_.proc().out();
    ASSERT_TRUE(p.wait(60000)) << p.out();
    EXPECT_EQ(p.exit_code(), 255);
    EXPECT_NE(p.err().find("Timeout! Inactive, please check the upload stream\n"), std::string::npos) << p.err();
    EXPECT_EQ(camctl_requests(258), 1);
    EXPECT_EQ(p.err().find("ERROR: "), std::string::npos) << p.err();  // no sanitizer report
    std::string log = kt::read_file("/tmp/SD0/rtmp_live_0.log");
    EXPECT_NE(log.find("KivoRtmp_release leave\n"), std::string::npos) << log;
    expect_no_secrets(p);
}

TEST_F(YoutubeRun, BroadcastThatNeverStartsGoingLiveStopsThePublisherAndEnds) {
    if (!publisher_ready()) GTEST_SKIP() << "camera_ctl_sim or the fixture streams are not built";
    port_ = kt::free_tcp_port();
    start_mock("rtmp://127.0.0.1:" + std::to_string(port_) + "/live");
    ASSERT_NO_FATAL_FAILURE(start_peers(mock_.control_url("/on_publish")));
    ASSERT_TRUE(mock_.ctl("/ctl/live_reply", R"({"status":"testing"})"));
    kt::Proc p = start();
    ASSERT_TRUE(p.wait(90000)) << p.out();
    EXPECT_EQ(p.exit_code(), 255);
    EXPECT_NE(p.err().find("Timeout! Transit fail, please check the upload stream\n"), std::string::npos) << p.err();
    auto transitions = requests("POST", "/youtube/v3/liveBroadcasts/transition");
    ASSERT_EQ(transitions.size(), 5u);  // testing once, live four times
    EXPECT_EQ(transitions[0].body, "broadcastStatus=testing&id=bc-1&part=status");
    EXPECT_EQ(transitions[4].body, "broadcastStatus=live&id=bc-1&part=status");
    EXPECT_FALSE(kt::file_exists("/tmp/SD0/MISC/broadcast.json"));
    expect_no_secrets(p);
}

// The service offers an RTMPS address besides the RTMP one: the stream goes
// there, verified against the CA bundle of the API, and the stream key never
// crosses the network in the clear (nothing listens at the RTMP address).
TEST_F(YoutubeRun, FreshRunPublishesToTheRtmpsAddressWhenOffered) {
    if (!publisher_ready()) GTEST_SKIP() << "camera_ctl_sim or the fixture streams are not built";
    port_ = kt::free_tcp_port();
    const int tls_port = kt::free_tcp_port();
    const std::string rtmps = "rtmps://127.0.0.1:" + std::to_string(tls_port) + "/live";
    start_mock("rtmp://127.0.0.1:1/live", rtmps);
    ASSERT_TRUE(kt::make_server_cert(dir_, "ca", "ingest", "IP:127.0.0.1"));
    nginx_.enable_tls(dir_ + "/ingest.pem", dir_ + "/ingest.key", tls_port);
    ASSERT_NO_FATAL_FAILURE(start_peers(mock_.control_url("/on_publish")));
    kt::Proc p = start();
    ASSERT_TRUE(kt::wait_until([&] { return p.out().find("Broadcast initialization done\n") != std::string::npos; },
                               60000))
        << p.out() << p.err();
    sleep(2);
    p.signal(SIGTERM);
    ASSERT_TRUE(p.wait(15000));
    EXPECT_EQ(p.exit_code(), 0) << p.err();

    // The record keeps both addresses, so a resumed run publishes over RTMPS too.
    std::string record = kt::read_file("/tmp/SD0/MISC/broadcast.json");
    JsonPtr rec(json_tokener_parse(record.c_str()));
    ASSERT_TRUE(rec) << record;
    EXPECT_STREQ(json_object_get_string(kivo_json_get_object_by_key(rec.get(), "rtmpsIngestionAddress")),
                 rtmps.c_str());
    EXPECT_STREQ(json_object_get_string(kivo_json_get_object_by_key(rec.get(), "ingestionAddress")),
                 "rtmp://127.0.0.1:1/live");
    std::string key = json_object_get_string(kivo_json_get_object_by_key(rec.get(), "streamName"));
    nginx_.stop();
    auto files = nginx_.recordings(key);
    ASSERT_FALSE(files.empty()) << nginx_.error_log();
    kt::Probe probe = kt::probe(files[0]);
    ASSERT_TRUE(probe.ok) << probe.error;
    ASSERT_TRUE(probe.first("video") && probe.first("audio"));
    EXPECT_EQ(probe.first("video")->codec_name, "h264");
    EXPECT_EQ(probe.first("audio")->codec_name, "aac");
    // It came in through the TLS front.
    EXPECT_NE(nginx_.error_log().find("proxy 127.0.0.1:"), std::string::npos) << nginx_.error_log();
    expect_no_secrets(p, {key});
}

// A plain TCP port that only tells whether anyone connected to it.
class PlainListener {
public:
    PlainListener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd_, 8) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
            port_ = ntohs(sa.sin_port);
    }
    ~PlainListener() {
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }
    bool connected() {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return false;
        close(c);
        return true;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Requests carry the client secret and the tokens: a service base that is not
// https:// ends the run with 255 before anything is sent, to it or to the
// other base. The listener never answers, so a request to it would hang the
// run; the tokens are expired, so any API request would go on to the token
// endpoint.
TEST_F(YoutubeRun, PlainHttpServiceBaseEndsWith255BeforeAnyConnection) {
    start_mock();
    ASSERT_TRUE(mock_.ctl("/ctl/expire"));
    PlainListener plain;
    ASSERT_GT(plain.port(), 0);
    for (const char* setting : {"LIVE_STREAMER_YOUTUBE_API_BASE", "LIVE_STREAMER_OAUTH_BASE"}) {
        std::vector<std::string> env = {std::string(setting) + "=http://127.0.0.1:" + std::to_string(plain.port())};
        for (const std::string& kv : mock_.env())
            if (kv.rfind(std::string(setting) + "=", 0) != 0) env.push_back(kv);
        kt::Proc p = kt::spawn({kt::build_path("streamer/live_streamer")}, dir_, "live_streamer", env);
        bool ended = p.wait(10000);
        if (!ended) p.stop(1000);
        ASSERT_TRUE(ended) << setting << ": the run went on";
        EXPECT_EQ(p.exit_code(), 255) << setting;
        EXPECT_NE(p.err().find(std::string(setting) + " must be an https:// URL"), std::string::npos) << p.err();
        EXPECT_FALSE(plain.connected()) << setting;
        expect_no_secrets(p);
    }
    EXPECT_TRUE(yt::requests(mock_.state_text()).empty()) << mock_.state_text();
}

// A server that accepts and then never answers ends its step, not the
// camera: every request has a connect time limit (TLS handshake included) and
// gives up below 1 byte/s. Both limits are shortened here through their
// settings; the step's own failure path then ends the run with 255.
TEST_F(YoutubeRun, SilentServerEndsTheStepWithinTheTimeLimits) {
    start_mock();
    PlainListener no_tls;  // takes the connection, never speaks TLS
    ASSERT_GT(no_tls.port(), 0);
    struct Case {
        const char* name;
        std::string fault;  // for the mock, or "" when the API base is `no_tls`
        std::vector<std::string> env;
    } cases[] = {
        {"answers nothing after the TLS handshake",
         R"({"match":"POST /youtube/v3/liveBroadcasts","kind":"delay:600","count":3})",
         {"LIVE_STREAMER_HTTP_STALL_TIMEOUT=1"}},
        {"never completes the TLS handshake", "",
         {"LIVE_STREAMER_HTTP_CONNECT_TIMEOUT=2",
          "LIVE_STREAMER_YOUTUBE_API_BASE=https://127.0.0.1:" + std::to_string(no_tls.port())}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.fault.empty()) {
            ASSERT_TRUE(mock_.ctl("/ctl/fault", c.fault));
        }
        std::vector<std::string> env = c.env;
        for (const std::string& kv : mock_.env()) {
            bool replaced = false;
            for (const std::string& mine : c.env)
                replaced = replaced || kv.compare(0, kv.find('=') + 1, mine, 0, mine.find('=') + 1) == 0;
            if (!replaced) env.push_back(kv);
        }
        const auto started = std::chrono::steady_clock::now();
        kt::Proc p = kt::spawn({kt::build_path("streamer/live_streamer")}, dir_, "live_streamer", env);
        bool ended = p.wait(60000);
        if (!ended) p.stop(1000);
        ASSERT_TRUE(ended) << "the run hung on a silent server";
        // Three tries; libcurl judges the speed over its last five seconds,
        // so a try ends about 5 s + the stall limit after its request went out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
        EXPECT_EQ(p.exit_code(), 255);
        EXPECT_NE(p.err().find("28 'Timeout was reached'\n"), std::string::npos) << p.err();
        EXPECT_NE(p.err().find("broadcastInsert fail\n"), std::string::npos) << p.err();
        expect_no_secrets(p);
    }
}

}  // namespace
