// Network monitor: checks the Wi-Fi gateway when the publisher asks for it.
#pragma once

enum {
    NETSTATUS_OK = 0,
    NETSTATUS_WIFI_ERROR = 1,
    NETSTATUS_WIFI_RECOVERED = 2,
    NETSTATUS_INTERNET_RECOVERED = 3,
};

// Set by the publisher when a send stalls; cleared by the monitor.
extern volatile int net_check_requested;

int netstatus_monitor_init(const char* rtmp_url);
int netstatus_monitor_exit(void);
int netstatus_get(void);
