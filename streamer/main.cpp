/*
 * Sets up the process guard, then runs the streamer's entry.
 */
#include "live_streamer.h"
#include "process_guard.h"

int main(int argc, char** argv) {
    process_guard_init();
    return live_streamer_main(argc, argv);
}
