#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "framed_buf.h"
#include "live_log.h"
#include "log_helper.h"
#include "rtos_notify.h"
#include "test_support.h"

namespace {

struct Extra {
    uint32_t seq;
    uint32_t pad[9];
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

int put(framed_buf* b, const std::vector<uint8_t>& bytes, uint32_t seq = 0) {
    framed_buf_piece p{bytes.data(), static_cast<uint32_t>(bytes.size())};
    Extra e{seq, {}};
    return framed_buf_write(b, 0, &p, 1, &e);
}

struct BufDeleter {
    void operator()(framed_buf* b) const { framed_buf_destroy(b); }
};
using BufPtr = std::unique_ptr<framed_buf, BufDeleter>;

class FramedBuf : public ::testing::Test {
protected:
    void SetUp() override {
        KT_REQUIRE_SD0();
        live_log_close();
    }
    void TearDown() override { live_log_close(); }
};

TEST_F(FramedBuf, CreateRoundsToPowersOfTwoAndRefusesZeroSizes) {
    BufPtr b(framed_buf_create(6000000, 40, 2000));
    ASSERT_TRUE(b);
    EXPECT_EQ(framed_buf_size(b.get()), 8388608u);
    Extra e{};
    std::vector<uint8_t> one(1);
    for (int i = 0; i < 2048; i++) ASSERT_EQ(put(b.get(), one), 1) << i;
    EXPECT_EQ(put(b.get(), one), -12);  // 2048 records, not 2000

    EXPECT_EQ(framed_buf_create(0, 40, 2048), nullptr);
    EXPECT_EQ(framed_buf_create(4096, 0, 2048), nullptr);
    EXPECT_EQ(framed_buf_create(4096, 40, 0), nullptr);
    std::string log = run_log_text();
    EXPECT_EQ(count_of(log, "framed_buf_create: buffer_size<=0\n"), 1u);
    EXPECT_EQ(count_of(log, "framed_buf_create: thiz->frame_info_list is NULL\n"), 2u);
    EXPECT_EQ(count_of(log, "no space to store frame info\n"), 1u);
    (void)e;
}

TEST_F(FramedBuf, MissingArgumentsAndEmptyQueue) {
    BufPtr b(framed_buf_create(4096, sizeof(Extra), 16));
    std::vector<uint8_t> d(10);
    framed_buf_piece p{d.data(), 10};
    Extra e{};
    EXPECT_EQ(framed_buf_write(nullptr, 0, &p, 1, &e), -22);
    EXPECT_EQ(framed_buf_write(b.get(), 0, nullptr, 1, &e), -22);
    EXPECT_EQ(framed_buf_write(b.get(), 0, &p, 0, &e), -22);
    EXPECT_EQ(framed_buf_write(b.get(), 0, &p, 1, nullptr), -22);
    EXPECT_EQ(framed_buf_next_frame(nullptr), -22);
    EXPECT_EQ(framed_buf_next_frame(b.get()), -11);
    framed_buf_frame f;
    EXPECT_EQ(framed_buf_get_frame(b.get(), nullptr), -22);
    EXPECT_EQ(framed_buf_get_frame(nullptr, &f), -22);
}

// Space rules. rd and wr are placed by a frame taken and skipped (rd) and a
// queued filler frame (wr).
struct SpaceCase {
    const char* name;
    uint32_t wr_off, rd_off;  // ring offsets before the write (size 8192)
    uint32_t frame;           // payload bytes
    int result;
    uint32_t wr_advance;      // wr growth, tail skip included
    bool full_message;
};

TEST_F(FramedBuf, SpaceRules) {
    const uint32_t size = 8192;
    const SpaceCase cases[] = {
        {"fits in the tail", 1000, 1000, 500, 500, 500, false},
        {"tail too short: stored at offset 0", size - 100, 5000, 300, 300, 400, false},
        {"tail too short and rd too close to 0", size - 100, 200, 300, -12, 0, false},
        {"empty ring at half refuses half + 1 silently", size / 2, size / 2, size / 2 + 1, -12, 0, false},
        {"exact fit of the free space", 0, 0, size, static_cast<int>(size), size, false},
        {"one byte more than free", 0, 0, size + 1, -12, 0, true},
    };
    for (const SpaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        live_log_close();
        size_t msgs_before = count_of(run_log_text(), "< total_length (");
        BufPtr b(framed_buf_create(size, sizeof(Extra), 64));
        if (c.rd_off) {
            ASSERT_EQ(put(b.get(), std::vector<uint8_t>(c.rd_off)), int(c.rd_off));
            ASSERT_EQ(framed_buf_next_frame(b.get()), 0);
            ASSERT_EQ(framed_buf_skip(b.get(), c.rd_off), int(c.rd_off));
        }
        if (c.wr_off > c.rd_off) {
            ASSERT_EQ(put(b.get(), std::vector<uint8_t>(c.wr_off - c.rd_off)), int(c.wr_off - c.rd_off));
        }
        ASSERT_EQ(framed_buf_used(b.get()), c.wr_off - c.rd_off);
        uint32_t used_before = framed_buf_used(b.get());
        auto bytes = pattern(c.frame, 3);
        EXPECT_EQ(put(b.get(), bytes, 77), c.result);
        EXPECT_EQ(framed_buf_used(b.get()) - used_before, c.wr_advance);
        if (c.result > 0) {
            while (framed_buf_frame_count(b.get()) > 0) ASSERT_EQ(framed_buf_next_frame(b.get()), 0);
            framed_buf_frame f;
            ASSERT_EQ(framed_buf_get_frame(b.get(), &f), 0);
            EXPECT_EQ(f.len, c.frame);
            EXPECT_EQ(0, std::memcmp(f.data, bytes.data(), bytes.size()));
            EXPECT_EQ(static_cast<const Extra*>(framed_buf_get_extra_info(b.get()))->seq, 77u);
        }
        EXPECT_EQ(count_of(run_log_text(), "< total_length (") - msgs_before, c.full_message ? 1u : 0u);
    }
}

TEST_F(FramedBuf, TakingAFrameReleasesThePreviousOneAndAnEmptyListKeepsIt) {
    BufPtr b(framed_buf_create(4096, sizeof(Extra), 16));
    auto a = pattern(1000, 1), c = pattern(1000, 2);
    ASSERT_EQ(put(b.get(), a, 1), 1000);
    ASSERT_EQ(put(b.get(), c, 2), 1000);
    ASSERT_EQ(framed_buf_next_frame(b.get()), 0);
    EXPECT_EQ(framed_buf_used(b.get()), 2000u);  // current frame still held
    ASSERT_EQ(framed_buf_next_frame(b.get()), 0);
    EXPECT_EQ(framed_buf_used(b.get()), 1000u);
    framed_buf_frame f;
    ASSERT_EQ(framed_buf_get_frame(b.get(), &f), 0);
    EXPECT_EQ(framed_buf_next_frame(b.get()), -11);
    framed_buf_frame g;
    ASSERT_EQ(framed_buf_get_frame(b.get(), &g), 0);
    EXPECT_EQ(g.data, f.data);
    EXPECT_EQ(0, std::memcmp(g.data, c.data(), c.size()));
}

TEST_F(FramedBuf, HeldFramesStayIntactUntilReleased) {
    const uint32_t hold = 10;
    BufPtr b(framed_buf_create(32768, sizeof(Extra), 64));
    ASSERT_EQ(framed_buf_set_hold(b.get(), hold), 0);
    std::vector<std::vector<uint8_t>> sent;
    std::vector<std::pair<const uint8_t*, size_t>> taken;
    // Fill, take one, write one more, many times round the ring: every frame
    // taken in the last `hold` reads must still read back unchanged.
    for (uint32_t i = 0; i < 400; i++) {
        sent.push_back(pattern(700 + (i * 37) % 900, static_cast<uint8_t>(i)));
        int w = put(b.get(), sent.back(), i);
        ASSERT_GT(w, 0) << "frame " << i;  // 11 held frames of at most 1600 bytes fit
        ASSERT_EQ(framed_buf_next_frame(b.get()), 0);
        framed_buf_frame f;
        ASSERT_EQ(framed_buf_get_frame(b.get(), &f), 0);
        taken.push_back({f.data, f.len});
        size_t first = taken.size() > hold + 1 ? taken.size() - hold - 1 : 0;
        for (size_t k = first; k < taken.size(); k++)
            ASSERT_EQ(0, std::memcmp(taken[k].first, sent[k].data(), sent[k].size()))
                << "frame " << k << " overwritten at read " << i;
    }
    // Held bytes are accounted as used: the last 11 frames.
    size_t held = 0;
    for (size_t k = sent.size() - hold - 1; k < sent.size(); k++) held += sent[k].size();
    EXPECT_GE(framed_buf_used(b.get()), held);
    EXPECT_EQ(framed_buf_set_hold(b.get(), 16), -22);
}

// The copy-out operations and skip read the current frame in parts and hand
// its bytes back as they go; with earlier frames held they are refused and
// change nothing.
TEST_F(FramedBuf, CopyOutAndSkipServeTheCurrentFrameAndAreRefusedWhileFramesAreHeld) {
    struct op {
        const char* name;
        // Consumes up to 100 bytes of the current frame into `dst` (skip copies nothing).
        int (*run)(framed_buf*, uint8_t* dst, uint32_t* remaining);
        bool copies;
    };
    const op ops[] = {
        {"read", [](framed_buf* b, uint8_t* d, uint32_t* r) { return framed_buf_read(b, d, 100, r, 1); }, true},
        {"read_wrap", [](framed_buf* b, uint8_t* d, uint32_t* r) { return framed_buf_read_wrap(b, d, 100, r, 1); }, true},
        {"skip", [](framed_buf* b, uint8_t*, uint32_t* r) {
             int n = framed_buf_skip(b, 100);
             *r = static_cast<uint32_t>(framed_buf_remaining(b));
             return n;
         }, false},
    };
    for (const op& o : ops) {
        for (uint32_t hold : {0u, 2u}) {
            SCOPED_TRACE(std::string(o.name) + " hold " + std::to_string(hold));
            BufPtr b(framed_buf_create(8192, sizeof(Extra), 16));
            ASSERT_EQ(framed_buf_set_hold(b.get(), hold), 0);
            std::vector<std::vector<uint8_t>> frames;
            for (uint8_t i = 0; i < 3; i++) {
                frames.push_back(pattern(1000, static_cast<uint8_t>(10 * (i + 1))));
                ASSERT_EQ(put(b.get(), frames.back(), i), 1000);
            }
            for (int i = 0; i < 3; i++) ASSERT_EQ(framed_buf_next_frame(b.get()), 0);
            const uint32_t used = framed_buf_used(b.get());
            EXPECT_EQ(used, hold ? 3000u : 1000u);

            std::vector<uint8_t> dst(100, 0xEE);
            uint32_t remaining = 12345;
            int n = o.run(b.get(), dst.data(), &remaining);
            if (hold == 0) {
                ASSERT_EQ(n, 100);
                EXPECT_EQ(remaining, 900u);
                EXPECT_EQ(framed_buf_used(b.get()), 900u) << "consumed bytes go back to the producer";
                if (o.copies) {
                    EXPECT_EQ(0, std::memcmp(dst.data(), frames[2].data(), 100)) << "not the current frame";
                }
            } else {
                EXPECT_EQ(n, -22);
                EXPECT_EQ(framed_buf_remaining(b.get()), 1000);
                EXPECT_EQ(framed_buf_used(b.get()), used) << "held bytes handed back";
                EXPECT_EQ(std::count(dst.begin(), dst.end(), 0xEE), 100) << "held bytes copied out";
            }
        }
    }
}

TEST_F(FramedBuf, StatisticsLineEvery250thAttemptCountingFailures) {
    BufPtr b(framed_buf_create(4096, sizeof(Extra), 16));
    std::vector<uint8_t> big(5000);
    // A fresh first log file holds only this test's lines, whatever ran
    // before in this process (the first message after a close would open
    // the next numbered file "w+" and wipe lines counted by a baseline).
    ASSERT_EQ(live_log_open(), 0);
    // The attempt counter is process-wide: any 500 consecutive attempts,
    // here all refused, hold exactly two multiples of 250.
    for (int i = 0; i < 500; i++) ASSERT_EQ(put(b.get(), big), -12);
    std::string log = kt::read_file("/tmp/SD0/rtmp_live_0.log");
    EXPECT_EQ(count_of(log, "unused(4096) < total_length (5000)\n"), 500u) << "one refusal per attempt in this file";
    EXPECT_EQ(count_of(log, "Fifo Stat : "), 2u);
    EXPECT_NE(log.find("Fifo Stat : 4096 / 4096 [Bytes], 100\r\n"), std::string::npos);
}

}  // namespace

namespace {

// The live bit-rate steps with the frame reader's sizes, codes checked at
// the RTOS side.
class FramedBufRate : public ::testing::Test {
protected:
    void SetUp() override {
        KT_REQUIRE_SD0();
        live_log_close();
        dir_ = kt::make_temp_dir("fbrate");
        ASSERT_TRUE(sim_.start(dir_));
        setenv("KIVO_RTOS_SOCKET", sim_.socket().c_str(), 1);
        ASSERT_EQ(rtos_notify_init(), 0);
        b_.reset(framed_buf_create(0x600000, sizeof(Extra), 2048));
        ASSERT_TRUE(b_);
    }
    void TearDown() override {
        rtos_notify_release();
        sim_.stop();
    }
    uint32_t free_bytes() { return framed_buf_size(b_.get()) - framed_buf_used(b_.get()); }
    std::string dir_;
    kt::RtosSim sim_;
    BufPtr b_;
};

TEST_F(FramedBufRate, FillingAndDrainingByBytesSteps49Then50Then49Then48) {
    std::vector<uint8_t> chunk(100000), probe(1);
    // Fill to about 3,000,000 free bytes: one step per write at most.
    while (free_bytes() > 3000000) ASSERT_GT(put(b_.get(), chunk), 0);
    // 49 when a write finds fewer than 5,033,160 free bytes, 50 on a later
    // write that finds fewer than 3,355,440.
    EXPECT_EQ(sim_.codes(), (std::vector<int>{49, 50}));
    EXPECT_EQ(framed_buf_rate_step(b_.get()), 2);
    // Drain to 6,000,000 free: back to step 1 only.
    while (free_bytes() < 6000000) ASSERT_EQ(framed_buf_next_frame(b_.get()), 0);
    ASSERT_GT(put(b_.get(), probe), 0);
    ASSERT_GT(put(b_.get(), probe), 0);
    EXPECT_EQ(sim_.codes(), (std::vector<int>{49, 50, 49}));
    while (free_bytes() < 7000000) ASSERT_EQ(framed_buf_next_frame(b_.get()), 0);
    ASSERT_GT(put(b_.get(), probe), 0);
    EXPECT_EQ(sim_.codes(), (std::vector<int>{49, 50, 49, 48}));
    std::string log = run_log_text();
    EXPECT_EQ(count_of(log, "Rtmp Live : 1.2Mbps Stream Setting\r\n"), 2u);
    EXPECT_EQ(count_of(log, "Rtmp Live : 800Kbps Stream Setting\r\n"), 1u);
    EXPECT_EQ(count_of(log, "Rtmp Live : 2Mbps Stream Setting\r\n"), 1u);
}

TEST_F(FramedBufRate, FrameRecordsAloneDriveTheStepsAndResetSendsNothing) {
    std::vector<uint8_t> one(1);
    // 825 queued records leave 1223 free (< 1224): step 1 at the next write.
    for (int i = 0; i < 826; i++) ASSERT_GT(put(b_.get(), one), 0);
    EXPECT_EQ(sim_.codes(), (std::vector<int>{49}));
    for (int i = 0; i < 1300 - 826; i++) ASSERT_GT(put(b_.get(), one), 0);  // < 816 free
    EXPECT_EQ(sim_.codes(), (std::vector<int>{49, 50}));
    framed_buf_reset(b_.get());
    EXPECT_EQ(framed_buf_rate_step(b_.get()), 0);
    ASSERT_GT(put(b_.get(), one), 0);
    EXPECT_EQ(sim_.codes(), (std::vector<int>{49, 50}));
}

// One producer and one consumer thread; run under ThreadSanitizer in CI
// (KIVO_SANITIZE=thread) to check the release/acquire pairs.
TEST(FramedBufThreads, ProducerAndConsumerSeeWholeFramesInOrder) {
    BufPtr b(framed_buf_create(1 << 16, sizeof(Extra), 64));
    ASSERT_EQ(framed_buf_set_hold(b.get(), 3), 0);
    const uint32_t frames = 20000;
    std::thread producer([&] {
        for (uint32_t i = 0; i < frames;) {
            auto bytes = pattern(100 + (i * 131) % 3000, static_cast<uint8_t>(i));
            if (put(b.get(), bytes, i) > 0)
                i++;
            else
                std::this_thread::yield();
        }
    });
    uint32_t next = 0;
    bool ok = true;
    while (next < frames && ok) {
        if (framed_buf_next_frame(b.get()) != 0) {  // -11: nothing queued yet
            std::this_thread::yield();
            continue;
        }
        framed_buf_frame f;
        framed_buf_get_frame(b.get(), &f);
        auto want = pattern(100 + (next * 131) % 3000, static_cast<uint8_t>(next));
        uint32_t seq = static_cast<const Extra*>(framed_buf_get_extra_info(b.get()))->seq;
        ok = seq == next && f.len == want.size() && std::memcmp(f.data, want.data(), f.len) == 0;
        EXPECT_TRUE(ok) << "frame " << next << " seq " << seq;
        next++;
    }
    producer.join();
    EXPECT_EQ(next, frames);
}

}  // namespace
