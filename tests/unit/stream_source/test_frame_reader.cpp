// The frame reader fed directly through its frame-ready callback from a
// synthetic encoder ring: key-frame wait, delimiter stripping across the ring
// end, overflow and dropping, end-of-stream bytes, and a producer and a
// consumer thread (run under ThreadSanitizer in CI).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame_reader.h"
#include "kivo_stream.h"
#include "live_log.h"
#include "log_helper.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Frame bytes whose fifth byte is never a delimiter's NAL header.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 7);
    if (n > 4) v[4] = 0x41;
    return v;
}

class FrameReader : public ::testing::Test {
protected:
    static constexpr uint32_t kRing = 1 << 16;

    void SetUp() override {
        KT_REQUIRE_SD0();
        live_log_close();
        ring_.assign(kRing, 0xEE);
        ASSERT_EQ(pipe2(p_, O_NONBLOCK), 0);
        r_ = frame_reader_create(p_[1], 0);
        ASSERT_NE(r_, nullptr);
        ASSERT_EQ(r_->frame_reader_start(r_), 0);
    }
    void TearDown() override {
        if (r_) frame_reader_release(r_);
        if (p_[0] >= 0) close(p_[0]);
        if (p_[1] >= 0) close(p_[1]);
        live_log_close();
    }
    // Places `bytes` at ring offset `off` (wrapping) and hands the frame to the reader.
    void send(uint32_t type, const Bytes& bytes, uint32_t off = 0, uint32_t seq = 0, uint64_t pts = 0) {
        for (size_t i = 0; i < bytes.size(); i++) ring_[(off + i) % kRing] = bytes[i];
        KivoStreamFrame f{};
        f.SeqNum = seq;
        f.Pts = pts;
        f.Type = type;
        f.Data = ring_.data() + off;
        f.Size = static_cast<uint32_t>(bytes.size());
        f.BufBase = ring_.data();
        f.BufLimit = ring_.data() + kRing;
        frame_ready_callback(&f, r_);
    }
    void send_eos(uint32_t type = KIVOSTREAM_FRAME_EOS) {
        KivoStreamFrame f{};
        f.Type = type;
        f.BufBase = ring_.data();
        f.BufLimit = ring_.data() + kRing;
        frame_ready_callback(&f, r_);
    }
    std::string pipe_bytes() {
        std::string s;
        char b[4096];
        ssize_t n;
        while ((n = read(p_[0], b, sizeof(b))) > 0) s.append(b, size_t(n));
        return s;
    }
    Bytes take(frame_desc& d) {
        EXPECT_EQ(r_->frame_reader_read_frame(r_, &d), 0);
        return Bytes(d.Data, d.Data + d.Size);
    }
    Bytes ring_;
    int p_[2] = {-1, -1};
    frame_reader* r_ = nullptr;
};

TEST_F(FrameReader, FramesBeforeTheFirstIdrAreDroppedAudioIncluded) {
    for (uint32_t t : {8u, 2u, 3u, 4u}) send(t, pattern(100, uint8_t(t)));
    EXPECT_EQ(pipe_bytes(), "");
    frame_desc d{};
    EXPECT_EQ(r_->frame_reader_read_frame(r_, &d), -11);
    const Bytes idr = pattern(300, 1), aac = pattern(50, 2);
    send(KIVOSTREAM_FRAME_IDR, idr, 0, 10, 9000);
    send(KIVOSTREAM_FRAME_AUDIO, aac, 1000, 11, 9100);
    send(KIVOSTREAM_FRAME_P, pattern(80, 3), 2000, 12, 12000);
    EXPECT_EQ(pipe_bytes(), "ddd");
    EXPECT_EQ(take(d), idr);
    EXPECT_EQ(d.Type, KIVOSTREAM_FRAME_IDR);
    EXPECT_EQ(d.SeqNum, 10u);
    EXPECT_EQ(d.Pts, 9000);
    EXPECT_EQ(d.Reserve, 0u);
    EXPECT_EQ(take(d), aac);
    EXPECT_EQ(d.Type, KIVOSTREAM_FRAME_AUDIO);
    EXPECT_EQ(d.Pts, 9100);
    take(d);
    // Nothing queued: -11, and the frame taken last is still there.
    const uint8_t* last = d.Data;
    frame_desc e{};
    EXPECT_EQ(r_->frame_reader_read_frame(r_, &e), -11);
    EXPECT_EQ(Bytes(last, last + 80), pattern(80, 3));
}

struct StripCase {
    const char* name;
    uint32_t type;
    Bytes frame;
    uint32_t offset;
    size_t skip;  // bytes the reader must drop in front
};

TEST_F(FrameReader, DelimiterStrippedAcrossTheRingEndAndStraddlingFramesJoined) {
    const Bytes aud = {0, 0, 0, 1, 0x09, 0xF0};
    Bytes au = aud;
    const Bytes rest = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xA0, 0x11, 0x22, 0x33, 0x44, 0x55};
    au.insert(au.end(), rest.begin(), rest.end());
    Bytes no_aud = rest;
    Bytes audio_like_aud = au;  // an audio frame is never stripped
    const Bytes big = pattern(5000, 9);
    const StripCase cases[] = {
        {"delimiter inside the ring", KIVOSTREAM_FRAME_IDR, au, 100, 6},
        {"delimiter header byte at the ring end", KIVOSTREAM_FRAME_P, au, kRing - 5, 6},
        {"delimiter header byte after the ring end", KIVOSTREAM_FRAME_P, au, kRing - 4, 6},
        {"delimiter split after its first byte", KIVOSTREAM_FRAME_I, au, kRing - 1, 6},
        {"delimiter ends exactly at the ring end", KIVOSTREAM_FRAME_B, au, kRing - 6, 6},
        {"delimiter whole, frame straddles by 10", KIVOSTREAM_FRAME_P, au, kRing - 10, 6},
        {"no delimiter", KIVOSTREAM_FRAME_P, no_aud, 300, 0},
        {"audio kept whole", KIVOSTREAM_FRAME_AUDIO, audio_like_aud, kRing - 3, 0},
        {"large frame past the ring end by 10", KIVOSTREAM_FRAME_P, big, kRing - 4990, 0},
    };
    uint32_t seq = 0;
    for (const StripCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(r_->frame_reader_clear_buffer(r_), 0);
        pipe_bytes();
        send(KIVOSTREAM_FRAME_IDR, pattern(40, 1), 20000);  // the key frame the reader waits for
        ++seq;
        send(c.type, c.frame, c.offset, seq, seq * 100);
        ASSERT_EQ(pipe_bytes(), "dd");
        frame_desc d{};
        take(d);
        Bytes got = take(d);
        EXPECT_EQ(got, Bytes(c.frame.begin() + c.skip, c.frame.end()));
        EXPECT_EQ(d.Size, c.frame.size() - c.skip);
        EXPECT_EQ(d.Type, c.type);
        EXPECT_EQ(d.SeqNum, seq);
        EXPECT_EQ(d.Pts, int64_t(seq) * 100);
    }
}

TEST_F(FrameReader, OverflowDropsUntilAKeyFrameIsStored) {
    const std::string full = "framed buffer is full\n";
    size_t fulls = count_of(run_log_text(), full);
    // 2048 frame records: the 2049th frame does not fit.
    send(KIVOSTREAM_FRAME_IDR, pattern(64, 0), 0, 0);
    for (uint32_t i = 1; i < 2048; i++) send(KIVOSTREAM_FRAME_P, pattern(64, uint8_t(i)), i * 64 % kRing, i);
    EXPECT_EQ(pipe_bytes(), std::string(2048, 'd'));
    send(KIVOSTREAM_FRAME_P, pattern(64, 1), 0, 5000);
    EXPECT_EQ(pipe_bytes(), "");
    EXPECT_EQ(count_of(run_log_text(), full), fulls + 1);
    // Dropping: audio and other pictures go silently, even once there is room.
    frame_desc d{};
    for (int i = 0; i < 5; i++) take(d);
    send(KIVOSTREAM_FRAME_AUDIO, pattern(64, 2), 0, 5001);
    send(KIVOSTREAM_FRAME_P, pattern(64, 3), 0, 5002);
    send(KIVOSTREAM_FRAME_B, pattern(64, 4), 0, 5003);
    EXPECT_EQ(pipe_bytes(), "");
    EXPECT_EQ(count_of(run_log_text(), full), fulls + 1);
    // An end of stream still gets through.
    send_eos();
    EXPECT_EQ(pipe_bytes(), "e");
    // A key frame ends the dropping and is stored; what follows is stored again.
    send(KIVOSTREAM_FRAME_I, pattern(64, 5), 0, 5004);
    send(KIVOSTREAM_FRAME_P, pattern(64, 6), 64, 5005);
    send(KIVOSTREAM_FRAME_AUDIO, pattern(64, 7), 128, 5006);
    EXPECT_EQ(pipe_bytes(), "ddd");
    std::vector<uint32_t> seqs;
    while (r_->frame_reader_read_frame(r_, &d) == 0) seqs.push_back(d.SeqNum);
    ASSERT_EQ(seqs.size(), 2043u + 3u);
    EXPECT_EQ(seqs[0], 5u);
    EXPECT_EQ(seqs[2042], 2047u);
    EXPECT_EQ(std::vector<uint32_t>(seqs.end() - 3, seqs.end()), (std::vector<uint32_t>{5004, 5005, 5006}));
}

TEST_F(FrameReader, KeyFrameThatDoesNotFitKeepsDropping) {
    send(KIVOSTREAM_FRAME_IDR, pattern(64, 0));
    for (uint32_t i = 1; i < 2049; i++) send(KIVOSTREAM_FRAME_P, pattern(64, uint8_t(i)));
    pipe_bytes();
    const std::string full = "framed buffer is full\n";
    size_t fulls = count_of(run_log_text(), full);
    send(KIVOSTREAM_FRAME_I, pattern(64, 1));  // still no record free
    EXPECT_EQ(count_of(run_log_text(), full), fulls + 1);
    frame_desc d{};
    take(d);
    send(KIVOSTREAM_FRAME_P, pattern(64, 2));  // room now, but still dropping
    EXPECT_EQ(pipe_bytes(), "");
    send(KIVOSTREAM_FRAME_IDR, pattern(64, 3));
    EXPECT_EQ(pipe_bytes(), "d");
}

TEST_F(FrameReader, EndOfStreamBytesWhateverTheState) {
    size_t eos = count_of(run_log_text(), "frame_ready_callback: Got EOS. type=255\n");
    send_eos();  // before any key frame
    send_eos();  // a second stream ending
    EXPECT_EQ(pipe_bytes(), "ee");
    EXPECT_EQ(count_of(run_log_text(), "frame_ready_callback: Got EOS. type=255\n"), eos + 2);
    frame_desc d{};
    EXPECT_EQ(r_->frame_reader_read_frame(r_, &d), -11);
}

TEST_F(FrameReader, StartStopAndMissingReader) {
    EXPECT_EQ(r_->frame_reader_start(r_), 0);  // already started: only logs
    EXPECT_EQ(r_->frame_reader_stop(r_), 0);
    EXPECT_EQ(r_->frame_reader_stop(r_), 0);
    frame_desc d{};
    EXPECT_EQ(frame_reader_start(nullptr), -22);
    EXPECT_EQ(frame_reader_stop(nullptr), -22);
    EXPECT_EQ(frame_reader_clear_buffer(nullptr), -22);
    EXPECT_EQ(frame_reader_read_frame(nullptr, &d), -22);
    EXPECT_EQ(frame_reader_wait_frame(nullptr, &d), -22);
    std::string log = run_log_text();
    EXPECT_GE(count_of(log, ">>> frame_reader_start\n"), 2u);
    EXPECT_GE(count_of(log, ">>> frame_reader_stop\n"), 2u);
}

// The FIFO event thread feeds frames while the publisher's thread takes them
// with frame_reader_wait_frame and keeps the last ten in a queue: every kept
// frame must still read back unchanged when the queue lets it out.
TEST_F(FrameReader, ProducerAndWaitingConsumerThreads) {
    const uint32_t frames = 3000;
    auto size_of = [](uint32_t i) { return i % 30 == 0 ? 40000u : 700u + (i * 131) % 9000; };
    std::atomic<uint32_t> taken{0};
    std::thread producer([&] {
        uint32_t off = 0;
        for (uint32_t i = 0; i < frames; i++) {
            // Stay well inside the buffer so that nothing is dropped.
            while (i > taken.load() + 100) std::this_thread::yield();
            Bytes b = pattern(size_of(i), uint8_t(i));
            send(i % 30 == 0 ? KIVOSTREAM_FRAME_IDR : KIVOSTREAM_FRAME_P, b, off, i, uint64_t(i) * 3000);
            off = (off + size_of(i)) % kRing;
        }
    });
    struct Kept {
        const uint8_t* data;
        uint32_t size, seq;
    };
    std::vector<Kept> queue;
    uint32_t bad = 0;
    for (uint32_t n = 0; n < frames; n++) {
        frame_desc d{};
        ASSERT_EQ(r_->frame_reader_wait_frame(r_, &d), 0);
        taken = n + 1;
        if (d.SeqNum != n || d.Size != size_of(n)) bad++;
        queue.push_back({d.Data, d.Size, d.SeqNum});
        if (queue.size() > FRAME_READER_HELD_FRAMES) {
            const Kept& k = queue.front();
            if (Bytes(k.data, k.data + k.size) != pattern(size_of(k.seq), uint8_t(k.seq))) bad++;
            queue.erase(queue.begin());
        }
    }
    producer.join();
    EXPECT_EQ(bad, 0u);
}

}  // namespace
