// Test driver: the streaming-mode sequence of live_streamer with a chosen
// audio mode (live_streamer itself always takes the encoder's audio).
// Usage: publish_driver URL off|active|silence
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "camera_link/netstatus.h"
#include "kivo_rtmp.h"
#include "live_log.h"
#include "live_streamer.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s URL off|active|silence\n", argv[0]);
        return 2;
    }
    int mode = strcmp(argv[2], "silence") == 0 ? AUDIO_SILENCE : strcmp(argv[2], "off") == 0 ? AUDIO_OFF : AUDIO_ACTIVE;
    std::signal(SIGTERM, on_stop_signal);
    std::signal(SIGINT, on_stop_signal);
    live_log_open();
    netstatus_monitor_init(argv[1]);
    if (KivoRtmp_init(1, mode) != 0) live_log("KivoRtmp_init Failed!\n");
    if (rtmpRun(argv[1], 0) != 0) live_log("rtmpRun Failed!\n");
    while (stop_requested != 1) sleep(1);
    KivoRtmp_release();
    live_log_close();
    return 0;
}
