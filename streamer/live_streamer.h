// Process-wide flags of live_streamer and its stop handler.
#pragma once

#include <atomic>

// Both only ever go from 0 to 1. stop_requested: the process has been asked
// to stop (its address is the I/O interrupt callback's opaque word).
// user_end: publishing is over; frames that still arrive are discarded.
extern std::atomic<int> stop_requested;
extern std::atomic<int> user_end;

// Installed for SIGTERM, SIGQUIT and SIGINT; async-signal-safe.
void on_stop_signal(int signo);

// Entry of live_streamer (argv as main receives it).
int live_streamer_main(int argc, char** argv);
