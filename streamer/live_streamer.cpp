/*
 * Starts the streamer: installs the stop handler, opens the run log, then publishes to a
 * command-line RTMP URL or runs YouTube mode. Streaming mode starts the network monitor and the
 * publisher, reports a failure to the RTOS, then waits for a stop before releasing.
 */
#include "live_streamer.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "camera_link/netstatus.h"
#include "live_log.h"
#include "url_mask.h"
#include "publisher/kivo_rtmp.h"
#include "rtos_notify.h"
#include "youtube/live_setup.h"

std::atomic<int> stop_requested{0};
std::atomic<int> user_end{0};

// Wakes the publisher's loop so that it breaks; before the publisher is initialised, that call
// ends the process with _exit.
void on_stop_signal(int signo) {
    stop_requested = 1;
    user_end = 1;
    rtmp_wake_loop();
}

namespace {

int run_streaming_mode(const char* url, const char* cmd) {
    live_log("Muxing stream into %s\nrtmp cmd:%s\n", url_mask_key(url).c_str(), cmd);
    if (netstatus_monitor_init(url) != 0) std::fputs("netstatus_monitor_init fail\r\n", stderr);
    if (KivoRtmp_init(1, AUDIO_ACTIVE) != 0) live_log("KivoRtmp_init Failed!\n");
    if (rtmpRun(url, 0) != 0) live_log("rtmpRun Failed!\n");
    // A stop that was asked for is no failure, so no RTOS code is sent then.
    if (stop_requested != 1 && rtmp_status == RTMP_STATUS_FAILED) {
        live_log("send rtmp failed to rtos!\n");
        rtos_notify(6);
    }
    // After a failure the streamer does not end by itself: it waits to be told.
    while (stop_requested != 1) {
        live_log("wait rtmp retry stop sig!\n");
        sleep(1);
    }
    KivoRtmp_release();
    live_log_close();
    return 0;
}

}  // namespace

int live_streamer_main(int argc, char** argv) {
    std::signal(SIGTERM, on_stop_signal);
    std::signal(SIGQUIT, on_stop_signal);
    std::signal(SIGINT, on_stop_signal);
    live_log_open();  // the log reopens by itself when this fails
    // Exactly two arguments, the URL and then the command, select streaming mode.
    if (argc - 1 == 2) return run_streaming_mode(argv[1], argv[2]);
    return youtube_live_run();
}
