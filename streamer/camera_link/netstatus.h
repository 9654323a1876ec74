// Network monitor: checks the Wi-Fi gateway when the publisher asks for it.
#pragma once

#include <atomic>
#include <cstddef>

enum {
    NETSTATUS_OK = 0,
    NETSTATUS_WIFI_ERROR = 1,
    NETSTATUS_WIFI_RECOVERED = 2,
    NETSTATUS_INTERNET_RECOVERED = 3,
};

// Set to 1 by the publisher when a send stalls; cleared by the monitor once
// the gateway answers. Read and written from two threads without a lock.
extern std::atomic<int> net_check_requested;

int netstatus_monitor_init(const char* rtmp_url);
int netstatus_monitor_exit(void);
int netstatus_get(void);

// Internals, exposed for tests.
struct netstatus_info_t {
    char gateway[16];  // dotted quad of the gateway last found
    int wifi_ok;
    int internet_ok;
    int host_ok;
    std::atomic<int> status;
};

// Finds the default route of the main IPv4 table through a netlink dump.
// `gateway` holds at least 16 bytes, `ifname` at least 16 (IF_NAMESIZE).
// 0 also when no default route exists (the gateway text then stays empty).
int get_gateway(char* gateway, char* ifname);
// The walk of get_gateway over the `len` received bytes of a route dump, apart
// from the socket: every default route (no destination) of the main IPv4
// table writes its gateway (16 bytes) and interface (IF_NAMESIZE bytes), so
// the last one wins. 0 when one was found, -1 when none.
int route_walk_gateway(const unsigned char* buf, size_t len, char* gateway, char* ifname);
// One ping of a dotted-quad address: 0 when it answered, -1 otherwise.
int ping_gateway(const char* address);
// Runs argv[0] (looked up in PATH) without a shell and reads at most `size`
// bytes of its standard output into `buf`, followed by a zero byte (buf holds
// size + 1 bytes). 0 when it could be run, -1 otherwise.
int run_cmd_read(const char* const argv[], char* buf, size_t size);
int check_wifi(netstatus_info_t* info);
