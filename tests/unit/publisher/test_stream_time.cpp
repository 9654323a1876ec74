// Stream time: what the server sees, from the encoder's timestamps of the
// packets sent, through reconnections, a clock that steps back and the
// renewal before FLV's 2^31 ms.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "live_log.h"
#include "stream_time.h"
#include "test_support.h"

namespace {

// One step of a run: a packet sent (encoder ms, key frame of the first
// stream?), or an event of the publisher.
struct Step {
    enum Kind { PACKET, NEW_OUTPUT } kind;
    int64_t enc_ms;
    bool key;
    stream_time_verdict verdict;  // expected from stream_time_check
    int64_t stream_ms;            // expected stream time of the packet
};
Step pkt(int64_t enc, bool key, stream_time_verdict v, int64_t t) { return {Step::PACKET, enc, key, v, t}; }
Step reconnected() { return {Step::NEW_OUTPUT, 0, false, STREAM_TIME_SEND, 0}; }

// Plays the steps as the mux loop does: check, renew when told, stamp.
void play(int64_t start_ms, const std::vector<Step>& steps) {
    stream_time_reset(start_ms);
    EXPECT_EQ(stream_time_last(), -1);
    for (size_t i = 0; i < steps.size(); i++) {
        const Step& s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (s.kind == Step::NEW_OUTPUT) {
            stream_time_new_output();
            continue;
        }
        stream_time_verdict v = stream_time_check(s.enc_ms, s.key);
        EXPECT_EQ(v, s.verdict);
        if (v == STREAM_TIME_RENEW) stream_time_renewed();
        EXPECT_EQ(stream_time_stamp(s.enc_ms), s.stream_ms);
        EXPECT_EQ(stream_time_last(), s.stream_ms);
    }
}

constexpr int64_t kBoot = 9 * 86400 * 1000LL;  // an encoder clock nine days from boot
constexpr int64_t kRenew = STREAM_TIME_RENEW_MS, kLimit = STREAM_TIME_LIMIT_MS;
constexpr stream_time_verdict SEND = STREAM_TIME_SEND, RENEW = STREAM_TIME_RENEW;

TEST(StreamTime, LimitsLieJustBelowWhatAnFlvTimestampCarries) {
    EXPECT_LT(STREAM_TIME_LIMIT_MS, 2147483647LL);
    EXPECT_GT(STREAM_TIME_LIMIT_MS, 2147483647LL - 60000);
    // Room for more than a few seconds of key frame interval before the limit.
    EXPECT_GE(STREAM_TIME_LIMIT_MS - STREAM_TIME_RENEW_MS, 30000);
}

TEST(StreamTime, StartsAtTheFirstPacketAndGoesOnAcrossReconnections) {
    play(0, {
                pkt(kBoot + 40, false, SEND, 0),  // audio first: it is the origin
                pkt(kBoot + 33, true, SEND, -7),  // video keeps its offset
                pkt(kBoot + 1040, false, SEND, 1000),
                reconnected(),
                pkt(kBoot + 5040, true, SEND, 5000),  // goes on from the same origin
                pkt(kBoot + 5073, false, SEND, 5033),
            });
}

TEST(StreamTime, AClockSteppingBackBelowTheOriginStartsTheNextOutputAtZero) {
    play(0, {
                pkt(kBoot + 9000, true, SEND, 0),
                pkt(kBoot + 12000, false, SEND, 3000),
                // The encoder restarts its clock: the mux loop still sends
                // the packet (the muxer refuses it), then reconnects.
                pkt(kBoot + 100, false, SEND, -8900),
                reconnected(),
                pkt(kBoot + 133, false, SEND, 0),
                pkt(kBoot + 1133, true, SEND, 1000),
                // A smaller step back stays above the origin: time goes on.
                reconnected(),
                pkt(kBoot + 500, false, SEND, 367),
            });
}

TEST(StreamTime, RenewsAtTheFirstKeyFrameFromTheRenewalPointAndStartsAgainAtZero) {
    const int64_t o = kBoot;
    play(0, {
                pkt(o, true, SEND, 0),
                pkt(o + kRenew - 1, true, SEND, kRenew - 1),   // a key frame, but not yet
                pkt(o + kRenew, false, SEND, kRenew),          // due, but no key frame
                pkt(o + kRenew + 500, false, SEND, kRenew + 500),
                pkt(o + kRenew + 1000, true, RENEW, 0),        // the new stream's first picture
                pkt(o + kRenew + 1010, false, SEND, 10),       // audio keeps its offset
                pkt(o + kRenew + 2000, true, SEND, 1000),      // and no second renewal
                reconnected(),
                pkt(o + kRenew + 3000, false, SEND, 2000),
            });
}

TEST(StreamTime, WithoutAKeyFrameTheLimitItselfRenews) {
    const int64_t o = kBoot;
    play(0, {
                pkt(o, true, SEND, 0),
                pkt(o + kRenew + 10, false, SEND, kRenew + 10),
                pkt(o + kLimit - 1, false, SEND, kLimit - 1),
                pkt(o + kLimit, false, RENEW, 0),
                pkt(o + kLimit + 33, false, SEND, 33),
            });
}

TEST(StreamTime, TheTestSettingPlacesTheFirstOriginOnly) {
    const int64_t start = (1LL << 24) - 3000;
    play(start, {
                    pkt(kBoot, true, SEND, start),
                    pkt(kBoot + 3000, false, SEND, 1LL << 24),
                    reconnected(),
                    pkt(kBoot + 4000, false, SEND, (1LL << 24) + 1000),
                });
    // Placed just before the renewal point, the next key frame renews and
    // the new stream starts at 0.
    play(kRenew - 2000, {
                            pkt(kBoot, true, SEND, kRenew - 2000),
                            pkt(kBoot + 1000, true, SEND, kRenew - 1000),
                            pkt(kBoot + 2000, true, RENEW, 0),
                            pkt(kBoot + 3000, true, SEND, 1000),
                        });
}

TEST(StreamTime, TheSettingIsReadOnlyWhenSetAndOnlyWhenSane) {
    KT_REQUIRE_SD0();
    ASSERT_EQ(live_log_open(), 0);
    struct Case {
        const char* value;  // nullptr: unset
        int64_t start;
    } cases[] = {
        {nullptr, 0},
        {"16774216", 16774216},
        {"0", 0},
        {"2147423647", 2147423647},  // just below the renewal point
        {"2147423648", 0},           // at it: refused
        {"-5", 0},
        {"12abc", 0},
        {"", 0},
        {"99999999999999999999", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            setenv(STREAM_TIME_START_ENV, c.value, 1);
        else
            unsetenv(STREAM_TIME_START_ENV);
        EXPECT_EQ(stream_time_start_setting(), c.start);
    }
    unsetenv(STREAM_TIME_START_ENV);
    std::string log = kt::read_file("/tmp/SD0/rtmp_live_0.log");
    EXPECT_NE(log.find("LIVE_STREAMER_TEST_STREAM_TIME_MS=12abc ignored: stream time starts at 0\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("stream time starts at 16774216 ms (LIVE_STREAMER_TEST_STREAM_TIME_MS)\n"), std::string::npos)
        << log;
    live_log_close();
}

}  // namespace
