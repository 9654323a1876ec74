// Run log of live_streamer: printf-style messages into /tmp/SD0/rtmp_live_N.log,
// flushed per message, a new numbered file every 3000 messages.
#pragma once

int live_log_open(void);
int live_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
int live_log_close(void);

#include <string>

#include "url_mask.h"

// The URL with its stream key replaced by "****", for every message that
// shows an RTMP URL (the masking shared with the QR programs).
inline std::string live_log_mask_url(const char* url) { return url_mask_key(url); }
