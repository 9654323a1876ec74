/* Event notifier of the SoC: small status events from Linux to the RTOS. */
#ifndef KIVO_EVENT_NOTIFY_H
#define KIVO_EVENT_NOTIFY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Negative on failure. */
int KivoEventNotify_Init(void);

/* `param` points to the 512-byte parameter block; `len` is the length of
   its meaningful part. */
int KivoEventNotify_Send(uint32_t event_id, void *param, uint32_t len);
int KivoEventNotify_Release(void);

#ifdef __cplusplus
}
#endif

#endif
