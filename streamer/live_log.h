// Run log of live_streamer: printf-style messages into /tmp/SD0/rtmp_live_N.log,
// flushed per message, a new numbered file every 3000 messages.
#pragma once

int live_log_open(void);
int live_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
int live_log_close(void);
