// Built only while streamer/camera_link is not part of the tree.
#include "camera_link/netstatus.h"

volatile int net_check_requested = 0;

int netstatus_monitor_init(const char*) { return -1; }
int netstatus_monitor_exit(void) { return 0; }
int netstatus_get(void) { return NETSTATUS_OK; }
