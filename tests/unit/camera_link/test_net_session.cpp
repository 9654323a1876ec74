// The control-session client against a real camera_ctl_sim. Each test process
// gets its own network namespace, so the fixed port 7878 is private to it.
#include <gtest/gtest.h>

#include <thread>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <regex>

#include "cl_test_util.h"
#include "net_session.h"
#include "netns.h"

namespace {

using cltest::count;
using cltest::CtlSim;
using cltest::LogMark;

bool g_netns_ready = false;
class PrivateNetns : public ::testing::Environment {
public:
    void SetUp() override { g_netns_ready = kt::sd0_ready() && kt::enter_private_netns(); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PrivateNetns);

#define REQUIRE_PRIVATE_NET()                                                                   \
    do {                                                                                        \
        KT_REQUIRE_SD0();                                                                       \
        if (!g_netns_ready) GTEST_SKIP() << "needs root for a private network namespace";      \
    } while (0)

int thread_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
    }
    return n;
}

// The thread count once a joined thread has left it: under qemu-user a thread
// can still be listed for a moment after pthread_join returned.
int steady_thread_count() {
    int n = thread_count();
    for (int i = 0; i < 20; i++) {
        usleep(50000);
        int again = thread_count();
        if (again == n) break;
        n = again;
    }
    return n;
}

// ---- the param reader --------------------------------------------------------

struct ParamCase {
    const char* reply;
    int ret;
    int value;
    const char* log;    // expected log text (substring)
    const char* after;  // reply text after the call (zero byte behind the digits)
};

TEST(IpcGetParam, ReadsOnlyABareNumberAfterTheFirstParam) {
    KT_REQUIRE_SD0();
    const ParamCase cases[] = {
        {"{\"rval\":0,\"param\":42,\"x\":1}", 0, 42, "inter id=42\r\n", "{\"rval\":0,\"param\":42"},
        {"{\"param\":   7}", 0, 7, "inter id=7\r\n", "{\"param\":   7"},
        {"{\"param\":\"5\"}", 0, 0, "inter id=\r\n", "{\"param\":"},
        {"{\"param\":-3}", 0, 0, "inter id=\r\n", "{\"param\":"},
        {"{\"param\":}", 0, 0, "inter id=\r\n", "{\"param\":"},
        {"{\"param\":12}{\"param\":99}", 0, 12, "inter id=12\r\n", "{\"param\":12"},
        {"{\"msg_id\":3}", -1, 0, "param not found\r\n", "{\"msg_id\":3}"},
        {"{\"param\"", -1, 0, "param not found\r\n", "{\"param\""},
        {"{\"params\":3}", -1, 0, "param not found\r\n", "{\"params\":3}"},
        {"", -1, 0, "buffer invalid\r\n", ""},
    };
    for (const auto& c : cases) {
        char buf[NET_SESSION_BUF_SIZE] = {0};
        std::snprintf(buf, sizeof(buf), "%s", c.reply);
        int value = -77;
        LogMark mark;
        EXPECT_EQ(ipc_get_param(buf, &value), c.ret) << c.reply;
        EXPECT_EQ(value, c.value) << c.reply;
        EXPECT_NE(mark.since().find(c.log), std::string::npos) << c.reply << " log: " << mark.since();
        EXPECT_STREQ(buf, c.after) << c.reply;
    }
    int value = -77;
    EXPECT_EQ(ipc_get_param(nullptr, &value), -1);
    EXPECT_EQ(value, 0);
}

// ---- send and receive -------------------------------------------------------

TEST(IpcWire, ReceiveReadsAtMost4096BytesAndLeavesAZeroBehind) {
    KT_REQUIRE_SD0();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string big(5000, 'x');
    ASSERT_EQ(write(sv[1], big.data(), big.size()), 5000);
    // A canary right behind the 4097-byte buffer must survive.
    char area[NET_SESSION_BUF_SIZE + 1];
    std::memset(area, 0, NET_SESSION_BUF_SIZE);
    area[NET_SESSION_BUF_SIZE] = 'C';
    LogMark mark;
    EXPECT_EQ(ipc_recv_cmd(sv[0], area), 4096);
    EXPECT_EQ(area[4096], '\0');
    EXPECT_EQ(area[NET_SESSION_BUF_SIZE], 'C');
    EXPECT_NE(mark.since().find("[" + std::string(4096, 'x') + "]\r\n\r\n\r\n"), std::string::npos);

    std::memset(area, 0, NET_SESSION_BUF_SIZE);
    EXPECT_EQ(ipc_recv_cmd(sv[0], area), 904);

    // Nothing pending on a non-blocking socket: -1 and not a word in the log.
    ASSERT_EQ(fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK), 0);
    LogMark quiet;
    std::memset(area, 0, NET_SESSION_BUF_SIZE);
    EXPECT_EQ(ipc_recv_cmd(sv[0], area), -1);
    EXPECT_EQ(quiet.since(), "");

    // End of stream: 0, with the empty reply logged.
    close(sv[1]);
    LogMark eof;
    EXPECT_EQ(ipc_recv_cmd(sv[0], area), 0);
    EXPECT_EQ(eof.since(), "[]\r\n\r\n\r\n");
    close(sv[0]);

    // Another error: logged with errno, then the (empty) buffer all the same.
    LogMark bad;
    EXPECT_EQ(ipc_recv_cmd(-1, area), -1);
    EXPECT_EQ(bad.since(), "recv cmd fail, ret=-1, errno=9\r\n[]\r\n\r\n\r\n");
}

TEST(IpcWire, SendToAVanishedPeerFailsWithoutKillingTheProcess) {
    KT_REQUIRE_SD0();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const char* text = "{\"msg_id\":3,\"token\":1}";
    EXPECT_EQ(ipc_send_cmd(sv[0], text), static_cast<ssize_t>(std::strlen(text)));
    char got[64] = {0};
    EXPECT_EQ(read(sv[1], got, sizeof(got)), static_cast<ssize_t>(std::strlen(text)));
    EXPECT_STREQ(got, text);  // bare text: no prefix, no terminator
    close(sv[1]);
    LogMark mark;
    EXPECT_EQ(ipc_send_cmd(sv[0], text), -1);  // EPIPE, and no SIGPIPE
    EXPECT_NE(mark.since().find("send cmd fail, ret=-1, errno=32\r\n"), std::string::npos) << mark.since();
    close(sv[0]);
}

// ---- sessions against camera_ctl_sim ---------------------------------------

class Session : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_NET();
        dir_ = kt::make_temp_dir("ctl");
    }
    void TearDown() override {
        net_session_monitor_exit();
        net_session_close();
        sim_.stop();
    }
    std::string dir_;
    CtlSim sim_;
};

// Sets TZ so that the local time of day is about 07:04:05 now, so the clock
// message has single-digit hour, minute and second fields.
void aim_local_time_at_7_04_05() {
    time_t now = time(nullptr);
    long tod = static_cast<long>(now % 86400);
    long target = 7 * 3600 + 4 * 60 + 5;
    long off = ((tod - target) % 86400 + 86400) % 86400;  // local = UTC - off
    char tz[64];
    std::snprintf(tz, sizeof(tz), "KVT+%ld:%02ld:%02ld", off / 3600, off / 60 % 60, off % 60);
    setenv("TZ", tz, 1);
    tzset();
}

std::string clock_text(time_t t) {
    tm lt{};
    localtime_r(&t, &lt);
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%d-%d-%d %d:%d:%d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
                  lt.tm_min, lt.tm_sec);
    return buf;
}

TEST_F(Session, FullLifecycleWithExactRequestTexts) {
    ASSERT_TRUE(sim_.start(dir_, {"--token", "42", "--vf-after", "1", "--notify-ms", "300"}));
    aim_local_time_at_7_04_05();
    LogMark mark;
    time_t before = time(nullptr);
    ASSERT_EQ(net_session_start(), 0) << mark.since();
    time_t after = time(nullptr);

    // Notifications that arrive with a vf reply can hide its status (and a
    // reply read late can end the wait before the server saw the last poll),
    // so the number of polls may exceed two; every poll has the same text.
    auto req = sim_.requests();
    ASSERT_GE(req.size(), 5u) << kt::read_file(dir_ + "/requests.txt");
    EXPECT_EQ(req[0], "{\"msg_id\":257,\"token\":0,\"heartbeat\":0,\"param\":0}");
    EXPECT_EQ(req[1], "{\"msg_id\":3,\"token\":42}");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(req[2], m,
                                 std::regex("\\{\"msg_id\":2,\"token\":42,\"type\":\"camera_clock\",\"param\":\"(.*)\"\\}")))
        << req[2];
    std::string sent_clock = m[1];
    bool matches_window = false;
    for (time_t t = before; t <= after; t++) matches_window = matches_window || sent_clock == clock_text(t);
    EXPECT_TRUE(matches_window) << sent_clock;
    // Hour and minute without leading zeros (the second may have moved on).
    EXPECT_NE(sent_clock.find(" 7:4:"), std::string::npos) << sent_clock;
    EXPECT_EQ(req[3], "{\"msg_id\":259, \"token\":42, \"param\":\"none_force\"}");
    for (size_t i = 4; i < req.size(); i++) EXPECT_EQ(req[i], "{\"msg_id\":2050,\"token\":42}");
    unsetenv("TZ");
    tzset();

    std::string log = mark.since();
    EXPECT_EQ(log.rfind("we start to connect IPC server\r\nsocket ok\r\n"
                        "s_addr = 0x100007f ,port : 0xc61e\r\nserver connect ok\r\n",
                        0),
              0u)
        << log;
    EXPECT_NE(log.find("inter id=42\r\n"), std::string::npos);
    // The first poll's status 1 shows whenever its reply leads its read; a
    // notification read ahead of it in the same read hides it (see above),
    // which a slow machine (qemu) makes happen.
    if (log.find("[{\"rval\":0,\"msg_id\":2050,\"param\":1}") != std::string::npos)
        EXPECT_NE(log.find("vf status=1\r\n"), std::string::npos) << log;
    else
        EXPECT_NE(log.find("{\"rval\":0,\"msg_id\":2050,\"param\":1}"), std::string::npos) << log;
    EXPECT_NE(log.find("vf status=5\r\nvf start ok, we go on\r\n"), std::string::npos) << log;

    // Monitor: a second init starts no second thread.
    // A thread started once first brings up any helper thread of the runtime
    // (ThreadSanitizer has one), so the count below sees only the monitor.
    std::thread([] {}).join();
    int threads = steady_thread_count();
    ASSERT_EQ(net_session_monitor_init(), 0);
    EXPECT_EQ(thread_count(), threads + 1);
    EXPECT_EQ(net_session_monitor_init(), 0);
    EXPECT_EQ(thread_count(), threads + 1);
    net_session_wait_vf();  // may race the monitor for the FIFO message: either result is fine

    // The monitor drains both the FIFO-start message and the notifications.
    LogMark drained;
    ASSERT_TRUE(kt::wait_until([&] { return count(drained.since(), "\"type\":\"battery\"") >= 2; }, 4000))
        << drained.since();
    std::string all = mark.since();
    EXPECT_NE(all.find("vf_netfifo_start"), std::string::npos);
    EXPECT_NE(all.find("net session monitor init ok!\r\n"), std::string::npos);

    LogMark exiting;
    EXPECT_EQ(net_session_monitor_exit(), 0);
    EXPECT_EQ(steady_thread_count(), threads);
    EXPECT_NE(exiting.since().find("net session monitor exit ok!\r\n"), std::string::npos);

    // Blocking mode is back: this receive waits for the next notification
    // instead of failing at once with EAGAIN.
    EXPECT_GT(net_session_wait_vf(), 0);

    LogMark closing;
    EXPECT_EQ(net_session_close(), 0);
    req = sim_.requests();
    ASSERT_GE(req.size(), 7u);
    for (size_t i = 4; i + 1 < req.size(); i++) EXPECT_EQ(req[i], "{\"msg_id\":2050,\"token\":42}");
    EXPECT_EQ(req.back(), "{\"msg_id\":258,\"token\":42}");
    EXPECT_EQ(closing.since().find("net session is closed"), std::string::npos);

    // A second close finds no session: nothing is sent.
    EXPECT_EQ(net_session_close(), 0);
    EXPECT_NE(closing.since().find("net session is closed\r\n"), std::string::npos);
    EXPECT_EQ(sim_.requests().size(), req.size());
}

struct TokenCase {
    const char* name;
    std::vector<std::string> sim_args;
};

TEST_F(Session, NoValidTokenEndsStartUpAfterTheFirstMessage) {
    const TokenCase cases[] = {
        {"zero", {"--token", "0"}},
        {"negative", {"--token", "-3"}},
        {"missing", {"--reply", "257={\"rval\":0,\"msg_id\":257}"}},
        {"quoted", {"--reply", "257={\"rval\":0,\"msg_id\":257,\"param\":\"7\"}"}},
        {"server closes", {"--mode", "close"}},
    };
    for (const auto& c : cases) {
        CtlSim sim;
        std::string dir = kt::make_temp_dir("ctl");
        ASSERT_TRUE(sim.start(dir, c.sim_args)) << c.name;
        LogMark mark;
        EXPECT_EQ(net_session_start(), -1) << c.name;
        std::string log = mark.since();
        EXPECT_NE(log.find("###token error###\r\n"), std::string::npos) << c.name << ": " << log;
        auto req = sim.requests();
        if (std::string(c.name) == "server closes") {
            EXPECT_TRUE(req.empty()) << c.name;
        } else {
            ASSERT_EQ(req.size(), 1u) << c.name;
            EXPECT_EQ(req[0], "{\"msg_id\":257,\"token\":0,\"heartbeat\":0,\"param\":0}");
        }
        // No session: close sends nothing and says so.
        LogMark closing;
        EXPECT_EQ(net_session_close(), 0);
        EXPECT_NE(closing.since().find("net session is closed\r\n"), std::string::npos) << c.name;
        EXPECT_EQ(sim.requests().size(), req.size()) << c.name;
    }
}

TEST_F(Session, NoServerMeansConnectFailure) {
    LogMark mark;
    EXPECT_EQ(net_session_start(), -1);
    EXPECT_NE(mark.since().find("server connect fail\r\n"), std::string::npos) << mark.since();
    EXPECT_EQ(net_session_close(), 0);
    EXPECT_NE(mark.since().find("net session is closed\r\n"), std::string::npos);
}

TEST_F(Session, VfWaitGoesOnThroughQuotedAndNegativeStatusAndGarbage) {
    ASSERT_TRUE(sim_.start(dir_, {"--mode", "garbage", "--vf-after", "2", "--token", "9", "--notify-ms", "0"}));
    LogMark mark;
    ASSERT_EQ(net_session_start(), 0);
    std::string log = mark.since();
    // "5" in quotes and -5 both read as 0; only the bare 5 ends the wait.
    EXPECT_EQ(count(log, "vf status=0\r\n"), 2u) << log;
    EXPECT_EQ(count(log, "vf status=5\r\n"), 1u);
    EXPECT_NE(log.find("garbage<<not json>>"), std::string::npos);
    auto req = sim_.requests();
    ASSERT_EQ(req.size(), 7u);
    EXPECT_EQ(count(kt::read_file(dir_ + "/requests.txt"), "{\"msg_id\":2050,\"token\":9}"), 3u);
}

TEST_F(Session, ReplyOf4096BytesIsReadWholeAndTerminated) {
    ASSERT_TRUE(sim_.start(dir_, {"--vf-after", "0", "--reply-size", "3=4096", "--notify-ms", "0"}));
    LogMark mark;
    ASSERT_EQ(net_session_start(), 0);
    std::string body = "{\"rval\":0,\"msg_id\":3";
    std::string reply = body + std::string(4096 - body.size() - 1, ' ') + "}";
    std::string log = mark.since();
    // The whole reply, its zero byte right behind, then the next reply apart.
    EXPECT_NE(log.find("[" + reply + "]\r\n\r\n\r\n[{\"rval\":0,\"msg_id\":2,"), std::string::npos) << log.size();
}

TEST_F(Session, ReplySplitOverTwoReadsIsSeenAsTwoReplies) {
    ASSERT_TRUE(sim_.start(dir_, {"--mode", "split", "--vf-after", "0", "--token", "5", "--notify-ms", "0"}));
    LogMark mark;
    ASSERT_EQ(net_session_start(), 0);
    std::string log = mark.since();
    // The token came in the first part; the rest of the reply was taken as
    // the answer to the next request.
    EXPECT_NE(log.find("[{\"rval\":0,\"msg_id\":257,\"param\":5]\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("inter id=5\r\n"), std::string::npos);
    EXPECT_NE(log.find("\r\n[}"), std::string::npos) << log;
    EXPECT_EQ(sim_.requests()[1], "{\"msg_id\":3,\"token\":5}");
}

}  // namespace
