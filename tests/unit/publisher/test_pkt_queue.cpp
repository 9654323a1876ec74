// The reorder queue of the mux loop.
#include <gtest/gtest.h>

#include <vector>

#include "pkt_queue.h"

namespace {

AVPacket* packet(int64_t pts, int tag) {
    AVPacket* p = av_packet_alloc();
    p->pts = p->dts = pts;
    p->stream_index = tag;  // identifies the packet in the checks
    return p;
}

struct Out {
    int64_t pts;
    int tag;
    bool operator==(const Out& o) const { return pts == o.pts && tag == o.tag; }
};
std::ostream& operator<<(std::ostream& os, const Out& o) { return os << o.pts << "#" << o.tag; }

// Pushes every packet and collects what the queue lets out.
std::vector<Out> push_all(const std::vector<int64_t>& pts) {
    std::vector<Out> out;
    for (size_t i = 0; i < pts.size(); ++i) {
        AVPacket* p = pkt_queue_push(packet(pts[i], static_cast<int>(i)));
        if (p) {
            out.push_back({p->pts, p->stream_index});
            av_packet_free(&p);
        }
    }
    return out;
}

class PktQueue : public ::testing::Test {
protected:
    void TearDown() override { pkt_queue_release(); }
};

TEST_F(PktQueue, FirstPacketLeavesAtTheEleventhPush) {
    ASSERT_EQ(pkt_queue_init(10), 0);
    std::vector<int64_t> pts;
    for (int i = 0; i < 10; ++i) pts.push_back(i * 33);
    EXPECT_TRUE(push_all(pts).empty());
    EXPECT_EQ(pkt_queue_count(), 10);
    EXPECT_EQ(push_all({330}), (std::vector<Out>{{0, 0}}));
}

TEST_F(PktQueue, InterleavedStreamsLeaveInPtsOrderEqualPtsInArrivalOrder) {
    ASSERT_EQ(pkt_queue_init(4), 0);
    // video every 33 ms, audio every 21 ms, audio arriving a little late
    std::vector<int64_t> in = {0, 33, 0, 21, 66, 42, 100, 64, 85, 133, 106, 166, 128};
    std::vector<Out> out = push_all(in);
    ASSERT_EQ(out.size(), in.size() - 4);
    std::vector<Out> want = {{0, 0}, {0, 2}, {21, 3}, {33, 1}, {42, 5}, {64, 7}, {66, 4}, {85, 8}, {100, 6}};
    EXPECT_EQ(out, want);
}

TEST_F(PktQueue, ALateLowPacketLeavesOnlyAtTheNextPush) {
    ASSERT_EQ(pkt_queue_init(3), 0);
    std::vector<Out> out = push_all({10, 20, 30, 5, 40});
    // The full queue lets 10 out before 5 is placed; 5 leaves next, below 10.
    EXPECT_EQ(out, (std::vector<Out>{{10, 0}, {5, 3}}));
}

TEST_F(PktQueue, CapacityBelowTwoIsRefused) {
    for (int cap : {1, 0, -3}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(pkt_queue_init(cap), -1) << cap;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "we do not need fifo\r\n");
    }
}

TEST_F(PktQueue, ReleaseDropsHeldPacketsAndEmptiesTheQueue) {
    ASSERT_EQ(pkt_queue_init(10), 0);
    push_all({1, 2, 3});
    EXPECT_EQ(pkt_queue_release(), 0);
    EXPECT_EQ(pkt_queue_count(), 0);
    // A new queue starts empty (leak checkers see the freed packets).
    ASSERT_EQ(pkt_queue_init(2), 0);
    EXPECT_TRUE(push_all({7, 8}).empty());
}

}  // namespace
