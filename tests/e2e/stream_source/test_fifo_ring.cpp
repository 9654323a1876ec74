// The network FIFO library against a real rtos_sim, without the stream
// source: a consumer that holds entries while the encoder's ring fills, a
// FIFO deleted and created again on the same removal slot, a burst of queued
// messages read and dispatched in order, and stopping the event loop from
// another thread and from inside a callback. Every entry handed out must
// still hold the exact bytes of its frame when it is removed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "encoder_parse.h"
#include "kivo_netfifo.h"
#include "test_support.h"

namespace {

// What the callbacks saw, in order.
struct Seen {
    void* fifo;
    uint32_t event;  // FIFO event, or 0 for a control command
    uint32_t cmd;
};

struct CallbackLog {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Seen> seen;
    // Run by the event callback before it records (on the loop's thread).
    std::function<void(void*, uint32_t)> on_event;

    size_t count() {
        std::lock_guard<std::mutex> lk(mu);
        return seen.size();
    }
};
CallbackLog* g_log = nullptr;

int on_fifo_event(void* h, uint32_t ev) {
    if (g_log->on_event) g_log->on_event(h, ev);
    std::lock_guard<std::mutex> lk(g_log->mu);
    g_log->seen.push_back({h, ev, 0});
    g_log->cv.notify_all();
    return 0;
}
int on_control(uint32_t cmd) {
    std::lock_guard<std::mutex> lk(g_log->mu);
    g_log->seen.push_back({nullptr, 0, cmd});
    g_log->cv.notify_all();
    return 0;
}

class FifoReplay : public ::testing::Test {
protected:
    void SetUp() override {
        fx_ = std::string(KIVO_BUILD_DIR) + "/fixtures/video_640x360_30.h264";
        ASSERT_TRUE(kt::file_exists(fx_)) << "build the fixtures target";
        rtos_sim::VideoInfo vi;
        std::string err;
        ASSERT_TRUE(rtos_sim::load_h264(fx_, frames_, vi, err)) << err;
        ASSERT_GT(frames_.size(), 100u);
        int fd = open(fx_.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        bytes_.resize(frames_.size());
        for (size_t i = 0; i < frames_.size(); i++)
            ASSERT_TRUE(rtos_sim::read_frame(fd, frames_[i], bytes_[i])) << "frame " << i;
        close(fd);
        g_log = &log_;
    }
    void TearDown() override {
        finish();
        g_log = nullptr;
    }

    // Ends the library and the simulator; start() may follow.
    void finish() {
        KivoNetFifo_StopEventProcess();
        if (loop_.joinable()) loop_.join();
        for (void* f : open_)
            if (f) KivoNetFifo_Delete(f);
        open_.clear();
        KivoNetFifo_release();
        if (HasFailure()) std::cerr << "rtos_sim output:\n" << sim_.proc().out();
        sim_.stop();
        loop_ended_ = false;
    }

    void start(std::vector<std::string> opts) {
        opts.insert(opts.begin(), {"--video", fx_});
        ASSERT_TRUE(sim_.start(kt::make_temp_dir("fiforing"), opts));
        setenv("KIVO_RTOS_SOCKET", sim_.socket().c_str(), 1);
        uint32_t word = 0;
        ASSERT_EQ(KivoNetFifo_init(&word), 0);
        word_ = word;
        KivoNetFifo_Reg_cbFifoEvent(on_fifo_event, nullptr);
        KivoNetFifo_Reg_cbControlEvent(on_control, nullptr);
        loop_ = std::thread([this] {
            KivoNetFifo_ExecEventProcess(nullptr);
            loop_ended_ = true;
        });
    }

    // Creates the video FIFO of the current encoder session.
    void* open_video(uint32_t queue_len = 256) {
        KivoNetFifoIdList ids{};
        KivoNetFifoMediaInfo info{};
        KivoNetFifoCfg cfg{};
        if (KivoNetFifo_GetMediaStreamIDList(&ids) < 0 || ids.Count <= 0 ||
            KivoNetFifo_GetMediaInfo(ids.Id[0], &info) < 0 || KivoNetFifo_GetDefaultCFG(&cfg) < 0)
            return nullptr;
        for (int i = 0; i < info.TrackCount; i++) {
            const KivoNetFifoTrack& t = info.Track[i];
            if (t.TrackType != KIVO_NETFIFO_TRACK_VIDEO) continue;
            base_ = t.BufBase;
            limit_ = t.BufLimit;
            cfg.hCodec = t.hCodec;
            cfg.QueueLen = queue_len;
            cfg.InitWord = word_;
            void* f = KivoNetFifo_Create(&cfg);
            open_.push_back(f);
            return f;
        }
        return nullptr;
    }

    // The bytes of an entry, read around the ring end.
    std::vector<uint8_t> bytes_of(const KivoNetFifoEntry& e) const {
        std::vector<uint8_t> b(e.Size);
        size_t first = std::min<size_t>(e.Size, static_cast<size_t>(limit_ - e.Data));
        std::memcpy(b.data(), e.Data, first);
        std::memcpy(b.data() + first, base_, e.Size - first);
        return b;
    }

    // Index in the file of the frame an entry holds (the pts counts frames
    // produced, dropped ones included, at `per_frame` units each).
    size_t frame_index(const KivoNetFifoEntry& e, uint64_t per_frame) const {
        return static_cast<size_t>(e.pts / per_frame % frames_.size());
    }

    // Peeks the oldest entry, checks it byte for byte and removes it. False
    // when the FIFO is empty.
    bool take(void* fifo, uint64_t per_frame, KivoNetFifoEntry* out = nullptr) {
        KivoNetFifoRequest req{fifo, 0};
        KivoNetFifoEntry e{};
        if (KivoNetFifo_PeekEntry(&req, &e) != 0) return false;
        size_t i = frame_index(e, per_frame);
        if (e.Size != bytes_[i].size() || bytes_of(e) != bytes_[i]) mismatches_++;
        if (e.FrameType != frames_[i].type) mismatches_++;
        req.Op = 1;
        EXPECT_EQ(KivoNetFifo_RemoveEnrty(&req, 1), 0);
        taken_++;
        if (out) *out = e;
        return true;
    }

    std::string encoder_state() {
        std::string st;
        sim_.ctl({"encoder"}, &st);
        return st;
    }

    std::string fx_;
    std::vector<rtos_sim::EncodedFrame> frames_;
    std::vector<std::vector<uint8_t>> bytes_;  // of each frame, as the simulator reads them
    CallbackLog log_;
    kt::RtosSim sim_;
    std::thread loop_;
    std::atomic<bool> loop_ended_{false};
    std::vector<void*> open_;
    uint32_t word_ = 0;
    uint8_t* base_ = nullptr;
    uint8_t* limit_ = nullptr;
    size_t mismatches_ = 0, taken_ = 0;
};

// Real time at 240 frames/s into a 64 KiB ring: the consumer holds its
// entries for a while, then takes them a little slower than they come, so
// the ring stays full: the encoder drops frames (video until the next IDR
// frame) and says so, and no entry still queued is overwritten.
TEST_F(FifoReplay, HeldEntriesAreNeverOverwrittenWhenTheRingFills) {
    start({"--fps", "240", "--ring-size", "65536", "--loop"});
    void* v = open_video();
    ASSERT_NE(v, nullptr);
    const uint64_t per_frame = 90000 / 240;
    size_t last = SIZE_MAX, gaps = 0, bad_resume = 0;
    for (int round = 0; round < 4; round++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // hold: the ring fills
        KivoNetFifoEntry e{};
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < until) {  // then a little slower than the encoder
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (!take(v, per_frame, &e)) continue;
            size_t idx = frame_index(e, per_frame);
            if (last != SIZE_MAX && idx != (last + 1) % frames_.size()) {
                gaps++;
                if (e.FrameType != 1) bad_resume++;
            }
            last = idx;
        }
    }
    EXPECT_GT(taken_, 100u);
    EXPECT_EQ(mismatches_, 0u);
    EXPECT_GT(gaps, 0u);
    EXPECT_EQ(bad_resume, 0u) << "video resumes after a drop only at an IDR frame";
    std::string st = encoder_state();
    EXPECT_GT(kt::json_int(st, "video_dropped"), 0) << st;
    EXPECT_NE(sim_.proc().out().find("encoder: video ring full, frame"), std::string::npos);
}

// Fast replay waits for room instead of dropping. The first FIFO takes its
// entries and is deleted; after a session switch the next FIFO gets the
// same removal slot, whose count already stands at what the first one
// removed: only the new FIFO's own removals may free its entries, and a
// consumer that stalls now and then still gets every frame, byte-exact.
TEST_F(FifoReplay, RecreatedFifoCountsOnlyItsOwnRemovals) {
    start({"--fast", "--ring-size", "65536", "--loop"});
    const uint64_t per_frame = 90000 / 30;
    void* a = open_video();
    ASSERT_NE(a, nullptr);
    for (int n = 0; n < 50;)
        if (take(a, per_frame)) n++;
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(KivoNetFifo_Delete(a), 0);
    open_.clear();
    ASSERT_EQ(sim_.ctl({"switch"}), 0);
    void* b = open_video();
    ASSERT_NE(b, nullptr);
    size_t last = SIZE_MAX, skipped = 0;
    KivoNetFifoEntry e{};
    for (int n = 0; n < 200;) {
        if (n % 40 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(150));  // stall: ring full
        if (!take(b, per_frame, &e)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        size_t idx = frame_index(e, per_frame);
        if (last != SIZE_MAX && idx != (last + 1) % frames_.size()) skipped++;
        last = idx;
        n++;
    }
    EXPECT_EQ(mismatches_, 0u);
    EXPECT_EQ(skipped, 0u) << "fast replay never drops";
    std::string out = sim_.proc().out();
    EXPECT_EQ(out.find("removals reported"), std::string::npos) << "counts of the two FIFOs mixed";
    EXPECT_EQ(out.find("ring full"), std::string::npos);
}

// The event loop is held inside a callback while the encoder queues every
// frame of the file and then its end-of-stream event: the messages pile up
// (many per read, some split between reads) and are then dispatched in
// order, none lost, the end of stream last.
TEST_F(FifoReplay, QueuedMessagesAreDispatchedInOrder) {
    start({"--fast"});  // default 4 MiB ring: the whole file fits
    std::mutex hold_mu;
    std::condition_variable hold_cv;
    bool release = false;
    log_.on_event = [&](void*, uint32_t) {
        std::unique_lock<std::mutex> lk(hold_mu);
        hold_cv.wait(lk, [&] { return release; });
    };
    void* v = open_video(1000);
    ASSERT_NE(v, nullptr);
    const size_t n = frames_.size();
    ASSERT_TRUE(kt::wait_until([&] { return kt::json_int(encoder_state(), "video_sent") == long(n); }, 20000))
        << encoder_state();
    ASSERT_EQ(sim_.ctl({"stop"}), 0);  // a command behind the entries and the end of stream
    {
        std::lock_guard<std::mutex> lk(hold_mu);
        release = true;
    }
    hold_cv.notify_all();
    ASSERT_TRUE(kt::wait_until([&] { return log_.count() >= n + 2; }, 10000)) << log_.count();
    std::vector<Seen> seen;
    {
        std::lock_guard<std::mutex> lk(log_.mu);
        seen = log_.seen;
    }
    ASSERT_EQ(seen.size(), n + 2);
    for (size_t i = 0; i < n; i++) EXPECT_EQ(seen[i].event, KIVO_NETFIFO_EVENT_DATA_READY) << i;
    EXPECT_EQ(seen[n].event, KIVO_NETFIFO_EVENT_DATA_EOS);
    EXPECT_EQ(seen[n].fifo, v);
    EXPECT_EQ(seen[n + 1].cmd, KIVO_NETFIFO_CMD_STOPENC);
    KivoNetFifoEntry e{};
    uint32_t seq = 0;
    while (take(v, 90000 / 30, &e)) EXPECT_EQ(e.SeqNum, seq++);
    EXPECT_EQ(taken_, n);
    EXPECT_EQ(mismatches_, 0u);
}

// A peek must say op 0 and a removal op 1; a request with another op is
// refused and leaves the queue as it was. A FIFO of queue length 0 is
// refused. An encoder may end its stream with an entry of size 0xFFFFFF
// instead of the end-of-stream event: it comes through as an entry.
TEST_F(FifoReplay, RequestsNameTheirOperationAndTheEndMayComeAsAnEntry) {
    start({"--fast", "--eos-entry"});
    EXPECT_EQ(open_video(0), nullptr);
    EXPECT_NE(sim_.proc().out().find("create refused: queue length 0"), std::string::npos) << sim_.proc().out();
    open_.clear();
    void* v = open_video(1000);
    ASSERT_NE(v, nullptr);
    const size_t n = frames_.size();
    ASSERT_TRUE(kt::wait_until([&] { return log_.count() >= n + 1; }, 20000)) << encoder_state();

    struct Wrong {
        uint32_t peek_op, remove_op;
    };
    const Wrong wrong[] = {{1, 0}, {2, 2}, {0xFFFFFFFF, 0xFFFFFFFF}};
    KivoNetFifoEntry e{};
    for (const Wrong& w : wrong) {
        KivoNetFifoRequest peek{v, w.peek_op}, remove{v, w.remove_op};
        EXPECT_EQ(KivoNetFifo_PeekEntry(&peek, &e), -1) << w.peek_op;
        EXPECT_EQ(KivoNetFifo_RemoveEnrty(&remove, 1), -1) << w.remove_op;
    }
    // Nothing was removed: the first entry is still the oldest.
    uint32_t seq = 0;
    for (size_t i = 0; i < n; i++) {
        ASSERT_TRUE(take(v, 90000 / 30, &e));
        EXPECT_EQ(e.SeqNum, seq++);
    }
    EXPECT_EQ(mismatches_, 0u);
    KivoNetFifoRequest req{v, 0};
    ASSERT_EQ(KivoNetFifo_PeekEntry(&req, &e), 0);
    EXPECT_EQ(e.Size, KIVO_NETFIFO_SIZE_EOS);
    EXPECT_EQ(e.SeqNum, seq);
    req.Op = 1;
    EXPECT_EQ(KivoNetFifo_RemoveEnrty(&req, 1), 0);
    req.Op = 0;
    EXPECT_EQ(KivoNetFifo_PeekEntry(&req, &e), -1);
    std::lock_guard<std::mutex> lk(log_.mu);
    for (const Seen& s : log_.seen) EXPECT_NE(s.event, KIVO_NETFIFO_EVENT_DATA_EOS);
}

// StopEventProcess from another thread ends a loop that waits for input,
// and one busy in a callback only once that callback has returned; from
// inside a callback it returns at once. No callback runs after it.
TEST_F(FifoReplay, StopEndsTheLoopFromAnotherThreadAndFromACallback) {
    start({"--idle"});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the loop waits in its read
    ASSERT_FALSE(loop_ended_);
    ASSERT_EQ(KivoNetFifo_StopEventProcess(), 0);
    EXPECT_TRUE(kt::wait_until([&] { return loop_ended_.load(); }, 2000));
    finish();

    std::atomic<int> calls{0};
    std::atomic<bool> in_callback{false}, callback_done{false};
    log_.on_event = [&](void*, uint32_t) {
        if (calls++ == 0) {
            in_callback = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            callback_done = true;
        }
    };
    start({"--fast", "--loop"});
    ASSERT_NE(open_video(), nullptr);
    ASSERT_TRUE(kt::wait_until([&] { return in_callback.load(); }, 5000));
    ASSERT_EQ(KivoNetFifo_StopEventProcess(), 0);
    EXPECT_TRUE(callback_done) << "returned while a callback ran";
    int after_stop = calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(calls.load(), after_stop);
    EXPECT_EQ(after_stop, 1);
    finish();

    calls = 0;
    log_.on_event = [&](void*, uint32_t) {
        if (calls++ == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // more entries queue up
            KivoNetFifo_StopEventProcess();
        }
    };
    start({"--fast", "--loop"});
    ASSERT_NE(open_video(), nullptr);
    ASSERT_TRUE(kt::wait_until([&] { return loop_ended_.load(); }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_GT(kt::json_int(encoder_state(), "video_sent"), 1);
}

}  // namespace
