// Network monitor pieces that need no namespace of their own: the ping
// command guard, the command runner and a ping of the loopback.
#include <gtest/gtest.h>

#include <cstring>

#include "cl_test_util.h"
#include "netstatus.h"

namespace {

using cltest::LogMark;

// Every string here must be refused before any command is built: each one logs "param error" and
// none logs a "ping gateway result" line. The list covers too few and too many octets, an empty
// string, option and command text appended to an address, a hostname and an octet above 255.
TEST(PingGateway, OnlyADottedQuadReachesTheCommandLine) {
    KT_REQUIRE_SD0();
    const char* bad[] = {"1.2.3", "", "-c 1;id", "1.2.3.4 -f", "localhost", "1.2.3.4.5", "256.1.1.1", "1.2.3.4;reboot"};
    for (const char* a : bad) {
        LogMark mark;
        EXPECT_EQ(ping_gateway(a), -1) << a;
        EXPECT_NE(mark.since().find("param error\n"), std::string::npos) << a;
        EXPECT_EQ(mark.since().find("ping gateway result"), std::string::npos) << a << ": nothing may be run";
    }
    // A null address gets -1 as well; its log is not checked.
    EXPECT_EQ(ping_gateway(nullptr), -1);
}

TEST(PingGateway, LoopbackAnswersWithZeroLoss) {
    KT_REQUIRE_SD0();
    LogMark mark;
    EXPECT_EQ(ping_gateway("127.0.0.1"), 0) << mark.since();
    // The whole result line is matched byte for byte as logged, so any change to its format fails
    // here.
    EXPECT_NE(mark.since().find("ping gateway result:0, pkt [, 0%\n] loss\n"), std::string::npos) << mark.since();
}

TEST(RunCmdRead, ReadsAtMostSizeBytesWithoutAShell) {
    KT_REQUIRE_SD0();
    char buf[64];
    // The buffer is pre-filled with 'Z' so any byte the call did not write stays visible.
    std::memset(buf, 'Z', sizeof(buf));
    const char* echo[] = {"echo", "a;b", "$(id)", nullptr};
    ASSERT_EQ(run_cmd_read(echo, buf, 32), 0);
    EXPECT_STREQ(buf, "a;b $(id)\n");  // no shell expands anything

    std::memset(buf, 'Z', sizeof(buf));
    const char* seq[] = {"seq", "1", "100000", nullptr};  // far more than fits
    // With size 5, "1\n2\n3" fills bytes 0 to 4 and the terminator lands at index 5. Index 6 still
    // holding 'Z' shows the call needs size + 1 bytes and writes nothing past them.
    ASSERT_EQ(run_cmd_read(seq, buf, 5), 0);
    EXPECT_STREQ(buf, "1\n2\n3");
    EXPECT_EQ(buf[6], 'Z');

    LogMark mark;
    const char* missing[] = {"kivo-no-such-program", "x", nullptr};
    EXPECT_EQ(run_cmd_read(missing, buf, 32), -1);
    // The log joins the program and its arguments with spaces, then gives strerror and the errno
    // number.
    EXPECT_NE(mark.since().find("popen kivo-no-such-program x error: No such file or directory [errno = 2]\n"),
              std::string::npos)
        << mark.since();
}

TEST(Netstatus, IdleMonitorStartsAndStopsAtHealthy) {
    KT_REQUIRE_SD0();
    // Cleared before init so no check is pending and the idle monitor has nothing to ping.
    net_check_requested = 0;
    LogMark mark;
    ASSERT_EQ(netstatus_monitor_init("rtmp://127.0.0.1/live/key"), 0);
    EXPECT_EQ(netstatus_monitor_init("rtmp://127.0.0.1/live/key"), 0);  // already running
    EXPECT_EQ(netstatus_get(), NETSTATUS_OK);
    EXPECT_EQ(netstatus_monitor_exit(), 0);
    std::string log = mark.since();
    // Two inits but one "init ok" line: the second call returns 0 without starting again.
    EXPECT_EQ(cltest::count(log, "net monitor init ok!\r\n"), 1u) << log;
    EXPECT_NE(log.find("net monitor exit ok!\r\n"), std::string::npos);
    EXPECT_EQ(log.find("=====>>>ip:"), std::string::npos);  // nothing pinged while idle
    EXPECT_EQ(netstatus_monitor_exit(), 0);                  // a second exit is harmless
}

}  // namespace
