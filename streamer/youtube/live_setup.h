// YouTube mode: creates or resumes a live broadcast and publishes to it.
#pragma once

// Runs the whole set-up and publishing; returns the exit status.
int youtube_live_run(void);
