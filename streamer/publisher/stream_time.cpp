#include "stream_time.h"

#include <cerrno>
#include <cstdlib>

#include "live_log.h"

namespace {

struct stream_time_state {
    bool has_origin = false;
    int64_t origin_ms = 0;      // encoder time that stream time 0 stands for
    int64_t next_start_ms = 0;  // stream time the next origin is given
    bool fresh_output = false;  // nothing stamped yet on the output a reconnection opened
    int64_t last_ms = -1;
};
stream_time_state g_time;

}  // namespace

void stream_time_reset(int64_t start_ms) {
    g_time = stream_time_state{};
    g_time.next_start_ms = start_ms;
}

int64_t stream_time_start_setting(void) {
    const char* text = getenv(STREAM_TIME_START_ENV);
    if (!text) return 0;
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v >= STREAM_TIME_RENEW_MS) {
        live_log("%s=%s ignored: stream time starts at 0\n", STREAM_TIME_START_ENV, text);
        return 0;
    }
    live_log("stream time starts at %lld ms (%s)\n", v, STREAM_TIME_START_ENV);
    return v;
}

void stream_time_new_output(void) { g_time.fresh_output = true; }

stream_time_verdict stream_time_check(int64_t enc_ms, bool key) {
    if (!g_time.has_origin) return STREAM_TIME_SEND;
    int64_t t = enc_ms - g_time.origin_ms;
    if (g_time.fresh_output && t < 0) return STREAM_TIME_SEND;  // a new origin, not a renewal
    if (t >= STREAM_TIME_LIMIT_MS) return STREAM_TIME_RENEW;
    if (t >= STREAM_TIME_RENEW_MS && key) return STREAM_TIME_RENEW;
    return STREAM_TIME_SEND;
}

void stream_time_renewed(void) {
    g_time.has_origin = false;
    g_time.next_start_ms = 0;
    g_time.fresh_output = false;
}

int64_t stream_time_stamp(int64_t enc_ms) {
    // On a fresh output a stream time below 0 cannot go on from the old one
    // (the encoder restarted its clock): the new stream starts again at 0.
    if (g_time.has_origin && g_time.fresh_output && enc_ms < g_time.origin_ms) {
        g_time.has_origin = false;
        g_time.next_start_ms = 0;
    }
    if (!g_time.has_origin) {
        g_time.origin_ms = enc_ms - g_time.next_start_ms;
        g_time.has_origin = true;
    }
    g_time.fresh_output = false;
    g_time.last_ms = enc_ms - g_time.origin_ms;
    return g_time.last_ms;
}

int64_t stream_time_last(void) { return g_time.last_ms; }
