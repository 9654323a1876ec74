// Stream time: the timestamps a server sees. The first packet published in a
// run is the origin, stream time 0; every later packet carries the encoder's
// time minus the origin, so audio and video keep their offsets and the
// encoder's own clock (which may count from boot) never reaches the wire.
// Stream time goes on across reconnections.
//
// An FLV timestamp is a signed 32-bit count of milliseconds, so one
// connection never carries more than about 24.8 days. From
// STREAM_TIME_RENEW_MS on, the next key frame starts a new stream on a new
// connection at stream time 0; a packet that would reach STREAM_TIME_LIMIT_MS
// starts one whatever it is.
//
// All times here are milliseconds. Event loop thread only.
#pragma once

#include <cstdint>

constexpr int64_t STREAM_TIME_LIMIT_MS = (int64_t{1} << 31) - 1000;
constexpr int64_t STREAM_TIME_RENEW_MS = (int64_t{1} << 31) - 60000;

// Test-only: the stream time the first packet of a run is given, instead of
// 0, so tests reach the FLV limits in seconds. Read only when set.
constexpr const char* STREAM_TIME_START_ENV = "LIVE_STREAMER_TEST_STREAM_TIME_MS";

enum stream_time_verdict {
    STREAM_TIME_SEND = 0,   // stamp the packet and send it on the current output
    STREAM_TIME_RENEW = 1,  // renew the output first; the packet starts the new stream
};

// A new run: no origin yet; the first packet stamped gets stream time
// `start_ms` (0 but in tests).
void stream_time_reset(int64_t start_ms);
// The start of stream_time_reset from STREAM_TIME_START_ENV: 0 when unset,
// when not a whole number or when not below STREAM_TIME_RENEW_MS (logged).
int64_t stream_time_start_setting(void);
// A reconnection opened a fresh output. Stream time goes on, unless the
// encoder's clock went back below the origin: then the first packet on the
// new output becomes the origin, at 0.
void stream_time_new_output(void);
// What to do before sending the packet whose encoder time is `enc_ms`;
// `key` is true when a new stream may start with it (a key frame of the
// first stream).
stream_time_verdict stream_time_check(int64_t enc_ms, bool key);
// The output was renewed: the next packet stamped is the origin, at 0.
void stream_time_renewed(void);
// The stream time of the packet sent with encoder time `enc_ms`; sets the
// origin when there is none.
int64_t stream_time_stamp(int64_t enc_ms);
// Stream time of the last packet stamped (-1 before the first).
int64_t stream_time_last(void);
