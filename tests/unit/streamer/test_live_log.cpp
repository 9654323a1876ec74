#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "live_log.h"
#include "url_mask.h"
#include "test_support.h"

namespace {

std::string log_file(int n) { return kt::read_file("/tmp/SD0/rtmp_live_" + std::to_string(n) + ".log"); }

class LiveLog : public ::testing::Test {
protected:
    void SetUp() override {
        KT_REQUIRE_SD0();
        live_log_close();  // file number back to 0
        ASSERT_EQ(live_log_open(), 0);
    }
    void TearDown() override { live_log_close(); }
};

TEST_F(LiveLog, RollsOverAfter3000Messages) {
    for (int i = 1; i <= 3001; i++) ASSERT_EQ(live_log("m%d\n", i), 0);
    auto first = kt::split_lines(log_file(0));
    ASSERT_EQ(first.size(), 3000u);
    EXPECT_EQ(first.front(), "m1");
    EXPECT_EQ(first.back(), "m3000");
    auto second = kt::split_lines(log_file(1));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second.front(), "m3001");
}

TEST_F(LiveLog, AddsNothingAndKeepsLineEndsAsGiven) {
    live_log("no line end ");
    live_log("continues %s\r\n", "here");
    live_log("odd end\n\r");
    // every message is flushed before live_log returns
    EXPECT_EQ(log_file(0), "no line end continues here\r\nodd end\n\r");
}

TEST_F(LiveLog, ReopenAfterCloseTruncatesFileOne) {
    ASSERT_TRUE(kt::write_file("/tmp/SD0/rtmp_live_1.log", "stale content from an earlier run\n"));
    live_log("zero\n");
    live_log_close();
    live_log("after close\n");
    EXPECT_EQ(log_file(0), "zero\n");
    EXPECT_EQ(log_file(1), "after close\n");
}

TEST_F(LiveLog, NewRunOverwritesFileZero) {
    live_log("first run\n");
    live_log_close();
    ASSERT_EQ(live_log_open(), 0);
    live_log("second run\n");
    EXPECT_EQ(log_file(0), "second run\n");
}

// Where the log's descriptor is, found by its path in /proc/self/fd.
int log_fd(const std::string& path) {
    for (int fd = 0; fd < 1024; fd++) {
        char link[256];
        ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
        if (n > 0 && std::string(link, static_cast<size_t>(n)) == path) return fd;
    }
    return -1;
}

TEST_F(LiveLog, FileIsOwnerOnlyAndNotInheritedEvenWhenAnOldOneWasNot) {
    live_log_close();
    const std::string path = "/tmp/SD0/rtmp_live_0.log";
    ASSERT_TRUE(kt::write_file(path, "earlier run\n"));
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    ASSERT_EQ(live_log_open(), 0);
    live_log("new\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(log_file(0), "new\n");
    int fd = log_fd(path);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "a child process would inherit the run log";
}

// A link planted under the log's fixed name is not followed: its target
// stays as it was, and the message goes to the next numbered file instead.
TEST_F(LiveLog, PlantedLinkIsNotFollowed) {
    live_log_close();
    const std::string victim = "/tmp/SD0/precious.conf";
    ASSERT_TRUE(kt::write_file(victim, "keep me\n"));
    unlink("/tmp/SD0/rtmp_live_0.log");
    ASSERT_EQ(symlink(victim.c_str(), "/tmp/SD0/rtmp_live_0.log"), 0);
    EXPECT_EQ(live_log_open(), -1);
    EXPECT_EQ(live_log("message\n"), 0);
    EXPECT_EQ(kt::read_file(victim), "keep me\n");
    EXPECT_EQ(log_file(1), "message\n");
    unlink("/tmp/SD0/rtmp_live_0.log");
    unlink(victim.c_str());
}

TEST(LiveLogNoDirectory, EveryMessageGoesToStderrAndFails) {
    KT_REQUIRE_SD0();
    live_log_close();
    // Hide /tmp/SD0 behind an empty tmpfs on /tmp, in this private namespace.
    ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, "size=1m"), 0);
    EXPECT_EQ(live_log_open(), -1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(live_log("lost %d\n", 1), -1);
    EXPECT_EQ(live_log("lost %d\n", 2), -1);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(umount("/tmp"), 0);
    EXPECT_EQ(err, "lost 1\nlost 2\n");
    // The file number grew by one per message: the next one lands in file 3.
    EXPECT_EQ(live_log("found\n"), 0);
    EXPECT_EQ(log_file(3), "found\n");
    live_log_close();
}

// The stream key and the user part (user name and password) must never
// reach a log, wherever the URL puts them.
TEST(LiveLogMaskUrl, HidesTheStreamKeyAndTheUserPartWhereverTheUrlPutsThem) {
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"rtmp://127.0.0.1/live/secretkey", "rtmp://127.0.0.1/live/****"},
        {"rtmp://a.example:1935/live2/abcd-efgh-ijkl", "rtmp://a.example:1935/live2/****"},
        {"rtmp://127.0.0.1/live/secretkey/", "rtmp://127.0.0.1/live/****"},
        {"rtmp://127.0.0.1/live/secretkey//", "rtmp://127.0.0.1/live/****"},
        {"rtmp://127.0.0.1/live/secretkey?auth=a/b", "rtmp://127.0.0.1/live/****"},
        {"rtmp://127.0.0.1/live", "rtmp://127.0.0.1/****"},
        {"rtmp://127.0.0.1/", "rtmp://127.0.0.1/"},
        {"rtmp://127.0.0.1", "rtmp://127.0.0.1"},
        {"127.0.0.1/live/secretkey", "127.0.0.1/live/****"},
        // The user part, with or without a password, with or without a key.
        {"rtmps://user:pw@host/app/KEY", "rtmps://****@host/app/****"},
        {"rtmp://user@h.example:1935/live/k", "rtmp://****@h.example:1935/live/****"},
        {"rtmps://user:pw@host", "rtmps://****@host"},
        {"rtmps://user:pw@host/", "rtmps://****@host/"},
        {"rtmps://user:pw@host?x=1", "rtmps://****@host?x=1"},
        {"user:pw@host/live/k", "****@host/live/****"},
        {"rtmp://@host/live/k", "rtmp://@host/live/****"},
        // An '@' or '/' typed into the password, or a percent-encoded one.
        {"rtmps://u:p@ss@host/app/KEY", "rtmps://****@host/app/****"},
        {"rtmps://u:pa/ss@host/app/KEY", "rtmps://****@host/app/****"},
        {"rtmps://u:p%40ss@host/app/KEY", "rtmps://****@host/app/****"},
        // An '@' in the key or its query stays with the key.
        {"rtmp://host/live/k@y", "rtmp://host/live/****"},
        {"rtmp://u:p@host/live/k?auth=a@b", "rtmp://****@host/live/****"},
    };
    for (const auto& c : cases) EXPECT_EQ(url_mask_key(c.url), c.shown) << c.url;
    EXPECT_EQ(url_mask_key(nullptr), "(null)");
}

}  // namespace
