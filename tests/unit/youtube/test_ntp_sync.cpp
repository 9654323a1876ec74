// Clock check: a fake clock, a stand-in ntpd and killall on PATH that only
// record their arguments. No time server is ever contacted.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "ntp_sync.h"
#include "test_support.h"
#include "youtube_settings.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Folder holding the recording ntpd and killall scripts and their logs, made once for the suite
// and put first on PATH.
std::string g_dir;
// Long names, as a pool's regional names can be: the ntpd command carries them whole.
const std::string kDomain = ".time-servers.a-rather-long-regional-pool-name.example.test";
time_t g_unset, g_set;     // the fake clock before and after ntpd "worked"
int g_works_on_call = 0;   // ntpd call that sets the clock; 0: never
int g_sleeps = 0;

// Each log line is one ntpd run, so the line count is the number of attempts so far.
std::vector<std::string> ntpd_calls() { return kt::split_lines(kt::read_file(g_dir + "/ntpd.log")); }

// Reports g_unset until the logged ntpd runs reach g_works_on_call, then g_set; with
// g_works_on_call 3, the third run's log line makes the clock read noon of 2024-06-01.
int fake_clock(struct timeval* tv) {
    int calls = static_cast<int>(ntpd_calls().size());
    tv->tv_sec = (g_works_on_call != 0 && calls >= g_works_on_call) ? g_set : g_unset;
    tv->tv_usec = 0;
    return 0;
}
// Adds up the requested seconds instead of waiting, so a test can check the total wait.
unsigned fake_sleep(unsigned s) {
    g_sleeps += static_cast<int>(s);
    return 0;
}

// Noon UTC of the given date; timegm ignores TZ, so the value does not depend on the zone.
time_t utc(int year, int month, int day) {
    struct tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = 12;
    return timegm(&tm);
}

class NtpSync : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_dir = kt::make_temp_dir("ntp_sync");
        // Each script appends "$0 $*", its own full path and its arguments, to its log, which is
        // why expected lines begin with g_dir.
        const std::string recorder = "#!/bin/sh\necho \"$0 $*\" >> " + g_dir + "/";
        kt::write_file(g_dir + "/ntpd", recorder + "ntpd.log\n");
        kt::write_file(g_dir + "/killall", recorder + "killall.log\n");
        chmod((g_dir + "/ntpd").c_str(), 0755);
        chmod((g_dir + "/killall").c_str(), 0755);
        // Prepended so these scripts are found before any other ntpd or killall.
        setenv("PATH", (g_dir + ":" + getenv("PATH")).c_str(), 1);
        // Local time then equals UTC, so the printed year and month match the dates built by
        // utc().
        setenv("TZ", "UTC", 1);
        tzset();
        std::string servers;
        // Builds "s0<domain>,s1<domain>,…", one name per server slot; the tests check that these
        // names reach ntpd unchanged.
        for (int i = 0; i < NTP_SERVER_COUNT; ++i) servers += (i ? ",s" : "s") + std::to_string(i) + kDomain;
        setenv("LIVE_STREAMER_NTP_SERVERS", servers.c_str(), 1);
        ntp_sync_set_clock(fake_clock);
        ntp_sync_set_sleep(fake_sleep);
    }
    static void TearDownTestSuite() {
        ntp_sync_set_clock(nullptr);
        ntp_sync_set_sleep(nullptr);
        kt::run({"/bin/rm", "-rf", g_dir});
    }
    void SetUp() override {
        // Removing the logs makes each test's ntpd count start at zero, which fake_clock relies
        // on.
        unlink((g_dir + "/ntpd.log").c_str());
        unlink((g_dir + "/killall.log").c_str());
        g_sleeps = 0;
        g_set = utc(2024, 6, 1);
    }
};

TEST_F(NtpSync, PlausibleClocksRunNoCommand) {
    // By these cases, dates from 2015-04-01 on count as set: no ntpd run, no sleep and no sync
    // message.
    for (time_t now : {utc(2015, 4, 1), utc(2016, 1, 10), utc(2031, 12, 31)}) {
        g_unset = now;
        g_works_on_call = 0;
        CaptureStdout();
        EXPECT_EQ(sync_ntp_time(), 0);
        std::string out = GetCapturedStdout();
        EXPECT_EQ(out.find("The ntp time is not synchronized"), std::string::npos) << out;
        EXPECT_TRUE(ntpd_calls().empty());
        EXPECT_EQ(g_sleeps, 0);
    }
    g_unset = utc(2016, 1, 10);
    CaptureStdout();
    sync_ntp_time();
    // A plausible clock prints exactly one line, with the month as a plain number, 1 for January.
    EXPECT_EQ(GetCapturedStdout(), "year= 2016, month=1\n");
}

TEST_F(NtpSync, UnsetClockTriesSevenConsecutiveServersThenFails) {
    g_unset = utc(2015, 3, 31);
    g_works_on_call = 0;
    CaptureStdout();
    EXPECT_EQ(sync_ntp_time(), -1);
    std::string out = GetCapturedStdout();
    std::vector<std::string> calls = ntpd_calls();
    ASSERT_EQ(calls.size(), 7u) << out;
    // Servers follow each other from a random start, wrapping after 7.
    int start = calls[0][calls[0].find(" -p s") + 5] - '0';
    std::string expected = "year= 2015, month=3\n"
                           "The ntp time is not synchronized, we need to sync it now. Please wait...\n";
    for (int i = 0; i < 7; ++i) {
        int server = (start + i) & 7;
        EXPECT_EQ(calls[i], g_dir + "/ntpd -q -p s" + std::to_string(server) + kDomain);
        int next = (server + 1) & 7;
        expected += "Try index " + std::to_string(next) + ", s" + std::to_string(next) + kDomain + "\n";
    }
    expected += "Fail to synchronize ntp time. Please make sure the device is connected to internet.\n";
    EXPECT_EQ(out, expected);
    // Seven attempts at five seconds each: 7 × 5 = 35.
    EXPECT_EQ(g_sleeps, 35);
    // Without a successful sync, killall is never run.
    EXPECT_EQ(kt::read_file(g_dir + "/killall.log"), "");
}

TEST_F(NtpSync, ClockSetDuringTheThirdAttemptEndsWithKillall) {
    // Names are what the shell sees: the list from the environment is in use.
    for (int i = 0; i < NTP_SERVER_COUNT; ++i) ASSERT_EQ(std::string(ntp_server(i)), "s" + std::to_string(i) + kDomain);
    g_unset = utc(2015, 3, 1);
    // The clock reads 2024 only after ntpd's third run has been logged.
    g_works_on_call = 3;
    CaptureStdout();
    EXPECT_EQ(sync_ntp_time(), 0);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(ntpd_calls().size(), 3u);
    // Once the clock is set, ntpd is stopped with exactly one killall call.
    EXPECT_EQ(kt::split_lines(kt::read_file(g_dir + "/killall.log")),
              std::vector<std::string>{g_dir + "/killall ntpd"});
    // Two failed attempts: two "Try index" lines, none for the third.
    size_t tries = 0;
    for (const std::string& line : kt::split_lines(out)) tries += line.rfind("Try index ", 0) == 0;
    EXPECT_EQ(tries, 2u) << out;
    // Three attempts at five seconds each: 3 × 5 = 15, the same wait per attempt as in the failing
    // test.
    EXPECT_EQ(g_sleeps, 15);
}

}  // namespace
