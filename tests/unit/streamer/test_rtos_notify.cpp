#include <gtest/gtest.h>

#include "rtos_notify.h"
#include "test_support.h"

namespace {

class RtosNotify : public ::testing::Test {
protected:
    void SetUp() override {
        KT_REQUIRE_SD0();
        dir_ = kt::make_temp_dir("notify");
        ASSERT_TRUE(sim_.start(dir_));
        setenv("KIVO_RTOS_SOCKET", sim_.socket().c_str(), 1);
    }
    void TearDown() override {
        rtos_notify_release();
        sim_.stop();
    }
    std::string dir_;
    kt::RtosSim sim_;
};

TEST_F(RtosNotify, CodeTravelsInAZeroed512ByteBlockWithLength4) {
    ASSERT_EQ(rtos_notify_init(), 0);
    rtos_notify(144);
    rtos_notify(5);
    auto lines = sim_.event_lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string& l = lines[0];
    EXPECT_EQ(kt::json_int(l, "event"), 0x100000FA);
    EXPECT_EQ(kt::json_int(l, "code"), 144);
    EXPECT_EQ(kt::json_int(l, "len"), 4);
    EXPECT_EQ(kt::json_int(l, "block"), 512);
    EXPECT_EQ(kt::json_int(l, "nonzero_tail"), 0);  // 508 zero bytes after the code
    EXPECT_NE(l.find("\"head\":\"90000000\""), std::string::npos) << l;
    EXPECT_EQ(kt::json_int(l, "pid"), getpid());
    EXPECT_EQ(sim_.codes(), (std::vector<int>{144, 5}));
}

TEST_F(RtosNotify, SendWithoutInitIsPassedToTheLibraryAndFails) {
    rtos_notify_release();
    EXPECT_LT(rtos_notify(33), 0);
    ASSERT_EQ(rtos_notify_init(), 0);
    rtos_notify(34);
    rtos_notify_release();
    EXPECT_LT(rtos_notify(36), 0);
    EXPECT_EQ(sim_.codes(), (std::vector<int>{34}));
}

TEST(RtosNotifyNoSimulator, InitFailsWhenNothingAnswers) {
    KT_REQUIRE_SD0();
    setenv("KIVO_RTOS_SOCKET", "/tmp/kivo_no_such_simulator.sock", 1);
    EXPECT_EQ(rtos_notify_init(), -1);
}

}  // namespace
