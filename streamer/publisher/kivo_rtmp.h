// The RTMP publisher: FFmpeg FLV output driven by one libev loop.
#pragma once

#include <cstddef>

enum {
    AUDIO_OFF = 0,
    AUDIO_ACTIVE = 1,
    AUDIO_SILENCE = 2,
};

enum {
    RTMP_STATUS_NONE = 0,
    RTMP_STATUS_ENDED = 1,
    RTMP_STATUS_RECONNECTING = 2,
    RTMP_STATUS_FAILED = 3,
};

// Publisher outcome, read by the entry after rtmpRun has returned.
extern volatile int rtmp_status;

int KivoRtmp_init(int video, int audio_mode);
int rtmpRun(const char* url, int unused);
void* rtmp_publish_thread(void* url);
int KivoRtmp_release(void);
int rtmp_format_label(char* buf, size_t size);
// True for the URLs the publisher opens: rtmp:// and rtmps:// ones. Any other
// is refused by rtmpRun and rtmp_publish_thread before anything is tried.
bool rtmp_url_supported(const char* url);
// False for an rtmps:// URL with a user name when the FFmpeg linked does not
// hand the TLS options to the rtmp protocol's own reconnection (which an
// authentication challenge of the server starts): that connection would be
// unverified and carry the credentials and the stream key. rtmpRun and
// rtmp_publish_thread refuse such a URL with one run log line.
bool rtmp_url_user_allowed(const char* url);
// Ends the event loop; ends the process with status 1 when the publisher is
// not initialised. Async-signal-safe.
void rtmp_wake_loop(void);
