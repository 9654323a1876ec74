// Built only while streamer/youtube is not part of the tree.
#include <cstdio>

#include "youtube/live_setup.h"

int youtube_live_run(void) {
    std::fputs("live_streamer: YouTube mode is not available in this build\n", stderr);
    return 1;
}
