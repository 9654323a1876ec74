#include "rtos_notify.h"

#include <cstring>

#include "kivo_event_notify.h"
#include "live_log.h"

namespace {
constexpr size_t kParamBlockSize = 512;
}

int rtos_notify_init(void) {
    if (KivoEventNotify_Init() < 0) {
        live_log("@@ Fail to do KivoEventNotify_Init()\n");
        return -1;
    }
    return 0;
}

int rtos_notify(int code) {
    // Each call builds its own block, so any thread may send without a lock.
    unsigned char block[kParamBlockSize];
    std::memset(block, 0, sizeof(block));
    int32_t word = code;
    std::memcpy(block, &word, sizeof(word));
    return KivoEventNotify_Send(RTMP_STATUS_EVENT, block, 4);
}

int rtos_notify_release(void) {
    KivoEventNotify_Release();
    return 0;
}
