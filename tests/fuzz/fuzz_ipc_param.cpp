// Reply reader of the control session: the digits after "param" in a reply
// of the camera control server, in the zeroed receive buffer the session uses.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "net_session.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kfz::private_sd0(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A receive reads at most one byte less than the buffer holds.
    size_t n = size < NET_SESSION_BUF_SIZE - 1 ? size : NET_SESSION_BUF_SIZE - 1;
    std::vector<char> reply(NET_SESSION_BUF_SIZE, '\0');
    std::memcpy(reply.data(), data, n);
    int value = -7;
    int r = ipc_get_param(reply.data(), &value);
    if (r != 0 && value != 0) std::abort();   // a refusal leaves 0
    if (r == 0 && value < 0) std::abort();    // only digits are read
    return 0;
}
