// The frame accounting the fault tests rely on: it must see every way a
// stream can go wrong (a frame altered, repeated, reordered, invented or lost
// where no fault was), and read the server's FLV as the streamer's Annex B.
#include <gtest/gtest.h>

#include <functional>

#include "frame_accounting.h"
#include "frame_digest.h"
#include "test_support.h"

namespace {

std::string digest_of(int n) {
    std::string d = std::to_string(n);
    return std::string(32 - d.size(), 'a') + d;
}

// Ten frames 33 ms apart, sent at 1000 + 33 n; frame 0 is a key frame.
std::vector<kt::SentFrame> ten_sent() {
    std::vector<kt::SentFrame> v;
    for (int n = 0; n < 10; n++) {
        kt::SentFrame f;
        f.n = n;
        f.t_ms = 1000 + 33 * n;
        f.pts_ms = 5000 + 33 * n;
        f.type = n == 0 ? 1 : 3;
        f.digest = digest_of(n);
        v.push_back(f);
    }
    return v;
}

std::vector<kt::RecordedFrame> as_recorded(const std::vector<kt::SentFrame>& sent) {
    std::vector<kt::RecordedFrame> v;
    for (const auto& s : sent) {
        kt::RecordedFrame r;
        r.pts_ms = s.pts_ms;
        r.digest = s.digest;
        v.push_back(r);
    }
    return v;
}

struct Case {
    const char* name;
    std::function<void(std::vector<kt::SentFrame>&, std::vector<kt::RecordedFrame>&, std::vector<kt::Outage>&)>
        change;
    long long matched;
    size_t out_of_order, duplicated, corrupted, unknown, lost_outside;
    long long lost_in_outage;  // of the single outage, when there is one
};

TEST(FrameAccounting, FindsEveryKindOfFaultAndChargesLossesToTheirOutage) {
    const Case cases[] = {
        {"all arrive", [](auto&, auto&, auto&) {}, 10, 0, 0, 0, 0, 0, 0},
        // An altered frame is also one that never arrived intact.
        {"one altered", [](auto&, auto& r, auto&) { r[4].digest = digest_of(40); }, 9, 0, 0, 1, 0, 1, 0},
        {"one repeated", [](auto&, auto& r, auto&) { r.insert(r.begin() + 6, r[5]); }, 10, 0, 1, 0, 0, 0, 0},
        {"two swapped", [](auto&, auto& r, auto&) { std::swap(r[3], r[4]); }, 10, 1, 0, 0, 0, 0, 0},
        {"one never sent",
         [](auto&, auto& r, auto&) {
             kt::RecordedFrame x = r[2];
             x.pts_ms += 16;
             r.insert(r.begin() + 3, x);
         },
         10, 0, 0, 0, 1, 0, 0},
        {"one lost, no outage", [](auto&, auto& r, auto&) { r.erase(r.begin() + 7); }, 9, 0, 0, 0, 0, 1, 0},
        {"two lost in an outage",
         [](auto&, auto& r, auto& o) {
             r.erase(r.begin() + 6, r.begin() + 8);
             o.push_back({"cut", 1000 + 33 * 6, 1000 + 33 * 6 + 10});
         },
         8, 0, 0, 0, 0, 0, 2},
        {"lost just outside the outage's margins",
         [](auto&, auto& r, auto& o) {
             r.erase(r.begin() + 9);
             o.push_back({"early", 1000, 1001});  // margins 100 ms: frame 9 is at 1297
         },
         9, 0, 0, 0, 0, 1, 0},
        {"dropped by the encoder, no outage",
         [](auto& s, auto&, auto&) {
             kt::SentFrame d;
             d.n = 10;
             d.t_ms = 1000 + 33 * 5 + 1;
             d.dropped = "ring full";
             s.insert(s.begin() + 6, d);
         },
         10, 0, 0, 0, 0, 1, 0},
        {"frames before the first key frame do not count",
         [](auto& s, auto& r, auto&) {
             s[0].type = 3;
             s[3].type = 1;
             r.erase(r.begin(), r.begin() + 3);
         },
         7, 0, 0, 0, 0, 0, 0},
        {"frames sent after the end do not count", [](auto&, auto& r, auto&) { r.pop_back(); }, 9, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sent = ten_sent();
        auto rec = as_recorded(sent);
        std::vector<kt::Outage> outages;
        c.change(sent, rec, outages);
        long long until = std::string(c.name) == "frames sent after the end do not count" ? 1000 + 33 * 8 : 99999;
        kt::Accounting a = kt::account_frames(sent, rec, outages, until, 100, 100);
        EXPECT_EQ(a.matched, c.matched) << a.report();
        EXPECT_EQ(a.out_of_order.size(), c.out_of_order) << a.report();
        EXPECT_EQ(a.duplicated.size(), c.duplicated) << a.report();
        EXPECT_EQ(a.corrupted.size(), c.corrupted) << a.report();
        EXPECT_EQ(a.unknown.size(), c.unknown) << a.report();
        EXPECT_EQ(a.lost_outside.size(), c.lost_outside) << a.report();
        EXPECT_EQ(a.ok(), c.out_of_order + c.duplicated + c.corrupted + c.unknown + c.lost_outside == 0);
        if (!outages.empty()) {
            EXPECT_EQ(a.per_outage[0].lost, c.lost_in_outage) << a.report();
        }
    }
}

// A server records stream time: each recording is placed on the encoder's
// clock by its own offset, even when a looping source repeats its frames.
TEST(FrameAccounting, RecordingsInStreamTimeArePlacedByTheirOwnOrigin) {
    // Forty frames of a source that loops every ten; frames 0 to 2 come
    // before the first key frame (never published).
    std::vector<kt::SentFrame> sent;
    for (int n = 0; n < 40; n++) {
        kt::SentFrame f;
        f.n = n;
        f.t_ms = 1000 + 33 * n;
        f.pts_ms = 86400000 + 33 * n;  // an encoder clock a day from boot
        f.type = n % 10 == 3 ? 1 : 3;
        f.digest = digest_of(n % 10);
        sent.push_back(f);
    }
    // Frames first..last of `sent`, in stream time from the origin `origin`.
    auto recording = [&](int first, int last, int origin, size_t index) {
        std::vector<kt::RecordedFrame> v;
        for (int n = first; n <= last; n++) {
            kt::RecordedFrame r;
            r.pts_ms = sent[n].pts_ms - sent[origin].pts_ms;
            r.digest = sent[n].digest;
            r.recording = index;
            v.push_back(r);
        }
        return v;
    };
    struct Case {
        const char* name;
        std::vector<std::vector<kt::RecordedFrame>> recordings;
        std::vector<kt::Outage> outages;
        long long matched;
        bool ok;
    } cases[] = {
        // Renewed at frame 13, ten frames (a loop) after the first origin:
        // the new recording's times match frames 3 to 12 as well as 13 to 22.
        {"renewal a loop after the origin", {recording(3, 12, 3, 0), recording(13, 39, 13, 1)}, {}, 37, true},
        {"renewal between loops", {recording(3, 17, 3, 0), recording(18, 39, 18, 1)}, {}, 37, true},
        // A reconnection goes on in the first stream's time after an outage.
        {"reconnection, then renewal",
         {recording(3, 15, 3, 0), recording(19, 27, 3, 1), recording(28, 39, 28, 2)},
         {{"cut", 1000 + 33 * 16, 1000 + 33 * 17}},
         34,
         true},
        // A reconnection whose recording repeats frames sent before it.
        {"repeated after a reconnection", {recording(3, 20, 3, 0), recording(18, 39, 3, 1)}, {}, 37, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<kt::RecordedFrame> rec;
        for (const auto& r : c.recordings) rec.insert(rec.end(), r.begin(), r.end());
        kt::Accounting a = kt::account_frames(sent, rec, c.outages, 99999, 100, 100);
        EXPECT_EQ(a.matched, c.matched) << a.report();
        EXPECT_EQ(a.ok(), c.ok) << a.report();
        EXPECT_TRUE(a.unknown.empty() && a.corrupted.empty() && a.out_of_order.empty()) << a.report();
        ASSERT_FALSE(a.arrived.empty());
        EXPECT_EQ(a.arrived.front().first, 3);
        EXPECT_EQ(a.arrived.back().first, 39);
    }
}

void put_be(std::string& s, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; i--) s.push_back(static_cast<char>(v >> (8 * i)));
}

void put_tag(std::string& flv, uint8_t type, uint32_t ts, const std::string& body) {
    flv.push_back(static_cast<char>(type));
    put_be(flv, static_cast<uint32_t>(body.size()), 3);
    put_be(flv, ts & 0xFFFFFF, 3);
    flv.push_back(static_cast<char>(ts >> 24));
    put_be(flv, 0, 3);
    flv += body;
    put_be(flv, static_cast<uint32_t>(body.size() + 11), 4);
}

TEST(FrameAccounting, AFrameReadFromFlvHasTheFingerprintOfTheAnnexBFrameSent) {
    // As sent: delimiter, SPS, PPS (3-byte start code), slice with trailing zeros.
    const std::string sps("\x67\x42\xc0\x1e\xda", 5), pps("\x68\xce\x3c\x80", 4), idr("\x65\x88\x84\x00\x21", 5);
    std::string annexb = std::string("\0\0\0\x01\x09\xf0", 6) + std::string("\0\0\0\x01", 4) + sps +
                         std::string("\0\0\x01", 3) + pps + std::string("\0\0\0\x01", 4) + idr + std::string(3, '\0');
    // As recorded: 4-byte lengths, no delimiter, no zeros after the slice.
    std::string avcc;
    for (const std::string* n : {&sps, &pps, &idr}) {
        put_be(avcc, static_cast<uint32_t>(n->size()), 4);
        avcc += *n;
    }
    std::string flv("FLV\x01\x01\0\0\0\x09\0\0\0\0", 13);
    put_tag(flv, 9, 0, std::string("\x17\x00\0\0\0\x01\x42\xc0\x1e\xff", 10));  // decoder configuration
    put_tag(flv, 8, 12, std::string("\xaf\x01\x21", 3));                           // audio: ignored
    put_tag(flv, 9, 0x01000010, std::string("\x17\x01\0\0\x02", 5) + avcc);      // pts 0x01000012
    std::string cut;
    put_tag(cut, 9, 0x01000031, std::string("\x27\x01\0\0\0", 5) + avcc);
    flv += cut.substr(0, cut.size() - 10);  // the server died while writing it
    std::string dir = kt::make_temp_dir("flvread");
    ASSERT_TRUE(kt::write_file(dir + "/a.flv", flv));

    std::vector<kt::RecordedFrame> got;
    ASSERT_TRUE(kt::read_flv_video(dir + "/a.flv", 3, got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].pts_ms, 0x01000012);
    EXPECT_TRUE(got[0].key);
    EXPECT_EQ(got[0].recording, 3u);
    auto* p = reinterpret_cast<const uint8_t*>(annexb.data());
    EXPECT_EQ(got[0].digest, frame_digest::digest_annexb(p, annexb.size()));
    // Any changed byte of the slice changes the fingerprint.
    std::string altered = annexb;
    altered[altered.size() - 4] ^= 1;
    EXPECT_NE(got[0].digest, frame_digest::digest_annexb(reinterpret_cast<const uint8_t*>(altered.data()),
                                                         altered.size()));
    EXPECT_FALSE(kt::read_flv_video(dir + "/missing.flv", 0, got));
    kt::run({"/bin/rm", "-rf", dir});
}

}  // namespace
