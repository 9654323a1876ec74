// Built only while streamer/publisher is not part of the tree: the publisher
// cannot be initialised, so the entry takes its documented failure path.
#include <cstdio>
#include <unistd.h>

#include "live_log.h"
#include "publisher/kivo_rtmp.h"

volatile int rtmp_status = 0;

int KivoRtmp_init(int, int) {
    std::fputs("live_streamer: the RTMP publisher is not available in this build\n", stderr);
    return -1;
}
int rtmpRun(const char*, int) {
    live_log("KivoRtmp is not inited. Abort.\n");
    return -1;
}
void* rtmp_publish_thread(void*) { return nullptr; }
int KivoRtmp_release(void) { return 0; }
int rtmp_format_label(char* buf, size_t size) { return std::snprintf(buf, size, "%dp", 0); }
void rtmp_wake_loop(void) { _exit(1); }
