// Route dump walk of the network monitor: the bytes a netlink RTM_GETROUTE
// dump returned, walked for the default route of the main IPv4 table.
#include <arpa/inet.h>
#include <net/if.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "netstatus.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kfz::private_sd0(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return -1;  // one dump is read into 8 KiB
    std::vector<unsigned char> dump(data, data + size);  // exact size: an overread shows
    std::vector<char> gateway(16, 'G');
    std::vector<char> ifname(IF_NAMESIZE, 'I');
    int r = route_walk_gateway(dump.data(), dump.size(), gateway.data(), ifname.data());
    if (r == 0) {
        in_addr a;
        if (!std::memchr(gateway.data(), '\0', gateway.size()) || inet_pton(AF_INET, gateway.data(), &a) != 1)
            std::abort();
        if (!std::memchr(ifname.data(), '\0', ifname.size())) std::abort();
    } else if (r != -1 || gateway[0] != 'G') {
        std::abort();  // no default route: the caller's buffers stay as they were
    }
    return 0;
}
