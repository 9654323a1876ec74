// Status codes from live_streamer to the RTOS, through the SoC event notifier.
#pragma once

#include <cstdint>

constexpr uint32_t RTMP_STATUS_EVENT = 0x100000FA;

int rtos_notify_init(void);
// Sends `code` in the first word of a zeroed 512-byte block, length 4.
int rtos_notify(int code);
int rtos_notify_release(void);
