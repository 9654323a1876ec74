// A real rtos_sim replaying the generated fixtures into the stream source and
// the frame reader of this process: every frame arrives, in order, byte-exact.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "frame_reader.h"
#include "kivo_stream.h"
#include "live_log.h"
#include "test_support.h"

namespace {

std::vector<uint8_t> load(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

uint64_t fnv1a(const uint8_t* p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// What the publisher must receive for each video access unit of a file with
// delimiters: every NAL unit behind a 4-byte start code, the delimiter gone.
std::vector<uint64_t> expected_video(const std::vector<uint8_t>& d) {
    std::vector<std::pair<size_t, size_t>> nals;  // payload offset, length
    size_t start = SIZE_MAX;
    auto close_at = [&](size_t end) {
        if (start == SIZE_MAX) return;
        while (end > start && d[end - 1] == 0) end--;
        nals.push_back({start, end - start});
    };
    for (size_t i = 0; i + 2 < d.size();) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            close_at(i);
            start = i + 3;
            i += 3;
        } else {
            i++;
        }
    }
    close_at(d.size());
    std::vector<uint64_t> sums;
    std::vector<uint8_t> au;
    for (auto& n : nals) {
        if ((d[n.first] & 0x1F) == 9) {
            if (!au.empty()) sums.push_back(fnv1a(au.data(), au.size()));
            au.clear();
            continue;  // the reader strips the delimiter
        }
        static const uint8_t sc[4] = {0, 0, 0, 1};
        au.insert(au.end(), sc, sc + 4);
        au.insert(au.end(), d.begin() + n.first, d.begin() + n.first + n.second);
    }
    if (!au.empty()) sums.push_back(fnv1a(au.data(), au.size()));
    return sums;
}

std::vector<uint64_t> expected_audio(const std::vector<uint8_t>& d) {
    std::vector<uint64_t> sums;
    for (size_t i = 0; i + 7 <= d.size();) {
        size_t hlen = (d[i + 1] & 1) ? 7 : 9;
        size_t flen = ((d[i + 3] & 3u) << 11) | (size_t(d[i + 4]) << 3) | (d[i + 5] >> 5);
        if (flen <= hlen || i + flen > d.size()) break;
        sums.push_back(fnv1a(d.data() + i + hlen, flen - hlen));
        i += flen;
    }
    return sums;
}

// Counts the frames that straddle the ring end before handing them on. The
// encoder replays as fast as its entries are removed, so the callback also
// holds the FIFO event thread while this test's consumer (slow under the
// sanitizers) is more than kBacklog frames behind: the encoder then waits
// for ring space instead of the reader overflowing and dropping frames.
constexpr int kBacklog = 1000;
std::atomic<int> g_straddling{0};
std::atomic<int> g_calls{0};
std::atomic<int> g_taken{0};
std::atomic<bool> g_give_up{false};
int counting_callback(KivoStreamFrame* f, void* reader) {
    while (g_calls - g_taken > kBacklog && !g_give_up) usleep(1000);
    g_calls++;
    if (f->Size && f->Data + f->Size > f->BufLimit) g_straddling++;
    return frame_ready_callback(f, reader);
}

struct ReplayCase {
    const char* video;
    const char* audio;
    const char* ring;
};

class Replay : public ::testing::TestWithParam<ReplayCase> {
protected:
    void TearDown() override {
        g_give_up = true;  // a failed test stops reading: never hold the event thread
        if (reader_) frame_reader_release(reader_);
        KivoStream_release();
        if (HasFailure()) {  // the run log lives in this process's private /tmp/SD0
            std::string log;
            for (int n = 0; n < 64; n++) log += kt::read_file("/tmp/SD0/rtmp_live_" + std::to_string(n) + ".log");
            std::cerr << "run log tail:\n" << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
        }
        live_log_close();
    }
    frame_reader* reader_ = nullptr;
};

TEST_P(Replay, EveryFrameArrivesInOrderByteExact) {
    KT_REQUIRE_SD0();
    const ReplayCase& c = GetParam();
    const std::string fx = std::string(KIVO_BUILD_DIR) + "/fixtures/";
    ASSERT_TRUE(kt::file_exists(fx + c.video)) << "build the fixtures target";
    std::string dir = kt::make_temp_dir("replay");
    kt::RtosSim sim;
    ASSERT_TRUE(sim.start(dir, {"--video", fx + c.video, "--audio", fx + c.audio, "--fast",
                                "--ring-size", c.ring, "--idle"}));
    setenv("KIVO_RTOS_SOCKET", sim.socket().c_str(), 1);
    const auto want_v = expected_video(load(fx + c.video));
    const auto want_a = expected_audio(load(fx + c.audio));
    ASSERT_GT(want_v.size(), 100u);

    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    ASSERT_EQ(KivoStream_init(1, 1), 1);  // idle encoder: no stream yet
    frame_reader* r = reader_ = frame_reader_create(p[1], 0);
    ASSERT_NE(r, nullptr);
    g_straddling = 0;
    g_calls = 0;
    g_taken = 0;
    g_give_up = false;
    ASSERT_EQ(r->frame_reader_start(r), 0);
    ASSERT_EQ(KivoStream_reg_frameReady_callback(0, counting_callback, r), 0);
    ASSERT_EQ(KivoStream_reg_frameReady_callback(1, counting_callback, r), 0);
    // The encoder starts only now, so no frame goes by before the reader listens.
    ASSERT_EQ(sim.ctl({"start"}), 0);

    size_t nv = 0, na = 0, ends = 0, mismatches = 0;
    int64_t last_v = -1, last_a = -1;
    bool order_ok = true;
    while (ends < 2) {
        pollfd pf{p[0], POLLIN, 0};
        ASSERT_GT(poll(&pf, 1, 10000), 0) << "calls " << g_calls << " stalled after " << nv << " video, " << na << " audio";
        char b;
        if (read(p[0], &b, 1) != 1) continue;
        if (b == 'e') {
            ends++;
            continue;
        }
        ASSERT_EQ(b, 'd');
        frame_desc d{};
        ASSERT_EQ(r->frame_reader_read_frame(r, &d), 0);
        g_taken++;
        uint64_t sum = fnv1a(d.Data, d.Size);
        if (d.Type == KIVOSTREAM_FRAME_AUDIO) {
            if (na >= want_a.size() || want_a[na] != sum) mismatches++;
            order_ok = order_ok && d.Pts > last_a;
            last_a = d.Pts;
            na++;
        } else {
            if (nv >= want_v.size() || want_v[nv] != sum) mismatches++;
            order_ok = order_ok && d.Pts > last_v && (nv != 0 || d.Type == KIVOSTREAM_FRAME_IDR);
            last_v = d.Pts;
            nv++;
        }
    }
    EXPECT_EQ(nv, want_v.size());
    EXPECT_EQ(na, want_a.size());
    EXPECT_EQ(mismatches, 0u);
    EXPECT_TRUE(order_ok);
    EXPECT_GT(g_straddling.load(), 0);
    KivoStreamVideoConf vc;
    ASSERT_EQ(KivoStream_get_VideoConf(&vc), 0);
    EXPECT_EQ(vc.TimeScale, 90000u);
    EXPECT_EQ(vc.TimePerFrame, 3000u);
    EXPECT_EQ(last_v, int64_t(want_v.size() - 1) * 3000);  // 90 kHz
    frame_reader_release(r);
    reader_ = nullptr;
    KivoStream_release();
    std::string st;
    sim.ctl({"encoder"}, &st);
    EXPECT_EQ(kt::json_int(st, "video_dropped"), 0) << st;
    EXPECT_NE(st.find("\"statuses\":\"1,2\""), std::string::npos) << st;
    close(p[0]);
    close(p[1]);
    sim.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, Replay,
    ::testing::Values(ReplayCase{"video_640x360_30.h264", "audio_48k_stereo.aac", "65536"},
                      ReplayCase{"video_640x360_30.h264", "audio_16k_mono.aac", "100003"}));

}  // namespace
