// Clock check before the YouTube set-up: a calendar date before April 2015
// means the clock was never set, so ntpd is run one-shot against the servers
// of the ntp_servers setting until the date is plausible.
#pragma once

#include <sys/time.h>

// 0 when the clock is (or has been made) plausible, -1 after seven attempts.
int sync_ntp_time(void);

// Seams for tests: the clock and the pause between attempts (null restores
// gettimeofday and sleep).
void ntp_sync_set_clock(int (*now)(struct timeval* tv));
void ntp_sync_set_sleep(unsigned (*pause)(unsigned seconds));
