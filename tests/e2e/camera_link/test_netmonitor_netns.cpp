// The network monitor on a real routing table with a real ping: the test
// builds a camera namespace joined by a veth pair to a gateway namespace and
// runs the monitor inside the camera one. Codes are read from rtos_sim.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <net/if.h>

#include "cl_test_util.h"
#include "netns.h"
#include "netstatus.h"
#include "rtos_notify.h"

namespace {

using cltest::count;
using cltest::LogMark;

class NetMonitor : public ::testing::Test {
protected:
    void SetUp() override {
        // Needs root for a private /tmp/SD0 and for the namespaces; the simulator's socket path
        // goes into the environment before rtos_notify_init runs.
        KT_REQUIRE_SD0();  // root: private /tmp/SD0, and root for the namespaces
        dir_ = kt::make_temp_dir("netmon");
        ASSERT_TRUE(sim_.start(dir_));
        setenv("KIVO_RTOS_SOCKET", sim_.socket().c_str(), 1);
        ASSERT_EQ(rtos_notify_init(), 0);
    }
    // Undoes SetUp and build in reverse order: the monitor stops first, then this thread leaves
    // the camera namespace (guard_) before lab_ tears the namespaces down.
    void TearDown() override {
        netstatus_monitor_exit();
        guard_.reset();
        rtos_notify_release();
        sim_.stop();
        lab_.reset();
    }
    // Builds the namespaces and moves this thread into the camera's.
    void build(const kt::NetLab::Config& cfg = kt::NetLab::Config{}) {
        lab_.reset(new kt::NetLab(cfg));
        std::string err;
        ASSERT_TRUE(lab_->create(&err)) << err;
        guard_.reset(new kt::NetnsGuard(lab_->client_ns()));
        ASSERT_TRUE(guard_->ok());
    }
    void start_monitor() {
        // Cleared before init so the monitor starts idle. A test sets it to 1 to ask for checks,
        // and the monitor sets it back to 0 once a check passes.
        net_check_requested = 0;
        ASSERT_EQ(netstatus_monitor_init("rtmp://127.0.0.1/live/key"), 0);
    }

    std::string dir_;
    kt::RtosSim sim_;
    std::unique_ptr<kt::NetLab> lab_;
    std::unique_ptr<kt::NetnsGuard> guard_;
};

// The exact output of a pass in which every stage recovers, ending in status 0; the mixed "\r\n"
// and "\n" endings are matched byte for byte.
const char* const kRecoveryPass =
    "=====>wifi recover\r\n====>wifi ok\r\n=====>internet recover\n====>internet ok\r\n"
    "=====>host recover\n====>host ok\r\n======>Set Net Status 0!\n";

TEST_F(NetMonitor, IdleUntilRequestedThenAHealthyCheckSendsNoCode) {
    build();
    LogMark mark;
    start_monitor();
    // A 2.2 s idle window: with no request, no ping line may appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_EQ(mark.since().find("=====>>>ip:"), std::string::npos) << "nothing is pinged while idle";

    net_check_requested = 1;
    ASSERT_TRUE(kt::wait_until([] { return net_check_requested.load() == 0; }, 5000)) << mark.since();
    EXPECT_EQ(netstatus_get(), NETSTATUS_OK);
    EXPECT_TRUE(sim_.codes().empty());
    std::string log = mark.since();
    EXPECT_NE(log.find("interface:" + lab_->client_if() + "\ngetway: " + lab_->gateway_addr() + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("=====>>>ip:" + lab_->gateway_addr() + "\n"), std::string::npos);
    // The loss line as the monitor prints it, split across lines.
    EXPECT_NE(log.find("pkt [, 0%\n] loss\n"), std::string::npos) << log;
    EXPECT_NE(log.find("====>host ok\r\n======>Set Net Status 0!\n"), std::string::npos);
    EXPECT_EQ(log.find("recover"), std::string::npos);
}

// Samples the status while passes go by: it must stay at Wi-Fi error.
// The first pass logs "wifi error" before it sets the status, so sampling
// starts once the second pass has logged its failure: by then the first pass
// has finished.
void watch_outage(const LogMark& mark, const std::string& failure_line, size_t passes) {
    // The timeout scales with the pass count, e.g. 4 passes give 16000 ms.
    bool always_error = true;
    ASSERT_TRUE(kt::wait_until(
        [&] {
            std::string log = mark.since();
            if (count(log, failure_line) >= 2) {
                always_error = always_error && netstatus_get() == NETSTATUS_WIFI_ERROR;
                // While the outage lasts the request stays pending: a failing pass never clears
                // the flag.
                always_error = always_error && net_check_requested.load() == 1;
            }
            return count(log, failure_line) >= passes;
        },
        static_cast<int>(passes) * 4000))
        << mark.since();
    EXPECT_TRUE(always_error);
    EXPECT_EQ(netstatus_get(), NETSTATUS_WIFI_ERROR);
    EXPECT_EQ(net_check_requested.load(), 1);
}

void expect_recovery_in_one_pass(const std::string& log) {
    // The recovery block must appear whole; after it no "=====>>>ip:" line may follow.
    size_t start = log.find(kRecoveryPass);
    ASSERT_NE(start, std::string::npos) << log;
    // The ping that found the gateway again is the last one: no further pass ran.
    EXPECT_EQ(log.find("=====>>>ip:", start), std::string::npos) << log;
}

TEST_F(NetMonitor, GatewaySilentForManyPassesThenBack) {
    build();
    // With only the carrier lost, the gateway is still found but the ping fails, giving the "<<3"
    // line and 100% loss.
    ASSERT_TRUE(lab_->gateway_link(false));  // carrier lost; the default route stays
    LogMark mark;
    start_monitor();
    net_check_requested = 1;
    watch_outage(mark, "<<3: gateway ping fail, wifi error\n", 4);
    EXPECT_NE(mark.since().find("pkt [100%\n] loss\n"), std::string::npos) << mark.since();
    // One code for the whole outage, not one per failing pass.
    EXPECT_EQ(sim_.codes(), (std::vector<int>{33}));

    LogMark back;
    ASSERT_TRUE(lab_->gateway_link(true));
    ASSERT_TRUE(kt::wait_until([] { return net_check_requested.load() == 0; }, 8000)) << back.since();
    EXPECT_EQ(netstatus_get(), NETSTATUS_OK);
    // Recovery appends exactly three codes after the outage's 33, in this order.
    EXPECT_EQ(sim_.codes(), (std::vector<int>{33, 32, 34, 36}));
    expect_recovery_in_one_pass(back.since());
}

TEST_F(NetMonitor, InterfaceDownForTenPassesThenUp) {
    build();
    LogMark mark;
    start_monitor();
    // With the routes gone no gateway is found, so each pass fails with the "<<2" length error,
    // here 10 times within 40000 ms.
    ASSERT_TRUE(lab_->client_link(false));  // the kernel drops the routes with the link
    net_check_requested = 1;
    watch_outage(mark, "<<2: gateway ip len error!\n", 10);
    EXPECT_EQ(sim_.codes(), (std::vector<int>{33}));

    LogMark back;
    ASSERT_TRUE(lab_->client_link(true));
    ASSERT_TRUE(kt::wait_until([] { return net_check_requested.load() == 0; }, 8000)) << back.since();
    EXPECT_EQ(netstatus_get(), NETSTATUS_OK);
    EXPECT_EQ(sim_.codes(), (std::vector<int>{33, 32, 34, 36}));
    expect_recovery_in_one_pass(back.since());

    // A new request with the gateway answering adds no code.
    net_check_requested = 1;
    ASSERT_TRUE(kt::wait_until([] { return net_check_requested.load() == 0; }, 5000));
    EXPECT_EQ(sim_.codes(), (std::vector<int>{33, 32, 34, 36}));
}

// ret is what get_gateway must return. An empty gateway means no route was taken; the interface
// name is then not checked.
struct TableCase {
    const char* name;
    bool default_route;
    std::vector<std::vector<std::string>> extra_routes;  // %IF% = the client interface
    int ret;
    const char* gateway;  // "%GW%" = the lab's gateway address
};

TEST_F(NetMonitor, GatewayComesOnlyFromTheDefaultRouteOfTheMainTable) {
    const TableCase cases[] = {
        {"default beside 10.0.0.0/8", true, {{"10.0.0.0/8", "via", "198.18.0.3"}}, 0, "%GW%"},
        {"10.0.0.0/8 added first", false,
         {{"10.0.0.0/8", "via", "198.18.0.3"}, {"default", "via", "198.18.0.1"}}, 0, "%GW%"},
        {"default of another table only", false,
         {{"default", "via", "198.18.0.1", "table", "100"}}, 0, ""},
        {"no default route", false, {}, 0, ""},
        {"default without a gateway", false, {{"default", "dev", "%IF%"}}, 0, "0.0.0.0"},
    };
    for (const auto& c : cases) {
        // Leaves the previous case's namespace before build replaces lab_.
        guard_.reset();
        kt::NetLab::Config cfg;
        cfg.default_route = c.default_route;
        build(cfg);
        // Taken by copy so "%IF%" can be replaced without touching the case table.
        for (auto r : c.extra_routes) {
            for (auto& a : r)
                if (a == "%IF%") a = lab_->client_if();
            ASSERT_TRUE(lab_->add_client_route(r)) << c.name;
        }
        // get_gateway writes into these; ifname is sized IF_NAMESIZE as for a kernel interface
        // name.
        char gateway[256] = {0};
        char ifname[IF_NAMESIZE] = {0};
        EXPECT_EQ(get_gateway(gateway, ifname), c.ret) << c.name;
        std::string want = c.gateway == std::string("%GW%") ? lab_->gateway_addr() : c.gateway;
        EXPECT_EQ(std::string(gateway), want) << c.name;
        if (!want.empty()) {
            EXPECT_EQ(std::string(ifname), lab_->client_if()) << c.name;
        }
    }
}

// Calls check_wifi directly, with no monitor thread. wifi_ok starts at 1 to show the failure
// clears it; without a gateway no ping is tried.
TEST_F(NetMonitor, NoDefaultRouteFailsTheCheckWithALengthError) {
    kt::NetLab::Config cfg;
    cfg.default_route = false;
    build(cfg);
    netstatus_info_t info{};
    info.wifi_ok = 1;
    LogMark mark;
    EXPECT_EQ(check_wifi(&info), -1);
    EXPECT_EQ(info.wifi_ok, 0);
    EXPECT_NE(mark.since().find("<<2: gateway ip len error!\n"), std::string::npos) << mark.since();
    EXPECT_EQ(mark.since().find("=====>>>ip:"), std::string::npos);
}

TEST_F(NetMonitor, RouteDumpLargerThanTheBufferFailsInsteadOfHanging) {
    build();
    std::string batch;
    for (int i = 0; i < 400; i++)
        batch += "route add 10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200) + "/32 via " +
                 lab_->gateway_addr() + "\n";
    std::string path = dir_ + "/routes.batch";
    ASSERT_TRUE(kt::write_file(path, batch));
    std::string out;
    ASSERT_TRUE(lab_->ip(lab_->client_ns(), {"-batch", path}, &out)) << out;
    char gateway[256] = {0};
    char ifname[IF_NAMESIZE] = {0};
    LogMark mark;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(get_gateway(gateway, ifname), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_NE(mark.since().find("Read From Socket Failed\xA1\xAD\n"), std::string::npos) << mark.since();
}

}  // namespace
